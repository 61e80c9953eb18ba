// The null statistics of a permutation test, relabelled and scored in one
// call: for every draw, every covariate's best score over the orderings,
// log zero as -Inf, which is what max_score() in R gives for the group
// matrices of tavi_relabel() or tavi_relabel_random(). The relabelled rows of
// a few covariates at a time go to a small buffer that stays in the nearest
// cache while the engine scores them, and the maximum is folded there, so
// neither the relabelled matrices of a whole chunk nor a result vector per
// ordering are ever made.
//
// tavi_null_max() runs in the entry points' four steps: check_null_args()
// checks every argument, take_null_memory() takes the work memory,
// build_null_problem() fills it (the interval tables, the buffer's group
// matrices) and run_null() relabels, scores and folds. The work memory
// comes from R_alloc() and no C++ object with a destructor is ever alive
// here, so an R error can jump out at any point without leaking.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "engine.h"
#include "log_zero.h"
#include "relabel.h"
#include "stream.h"

// Where the values of one covariate's relabelled row go in a block: a slot
// per value, taken group by group from the last slot of the group to its
// first (take(g) gives the next one of group g). Two ways of counting:

// The next slot of each group held in memory, fill[g], stepping back by
// `stride`.
struct slots_in_memory {
  R_xlen_t* fill;
  R_xlen_t stride;
  R_xlen_t take(int g) {
    const R_xlen_t at = fill[g];
    fill[g] -= stride;
    return at;
  }
};

// The slots left in each group packed into one register, BITS bits a
// group: counting there does not wait on a store to memory and a load back,
// as slots_in_memory does whenever two values in a row go to one group.
// For up to 64 / BITS groups; each group takes its own count of slots, so no
// field goes below zero into the next. With SCALED a field holds the slots
// left times `stride` (which must stay below 2^BITS for every group), so
// that a slot costs no multiplication; else the count itself (below 2^BITS).
template <int BITS, bool SCALED>
struct slots_packed {
  std::uint64_t left;      // group g's field at bit g * BITS (never below 0)
  const R_xlen_t* first;   // the first slot of each group
  R_xlen_t stride;
  static constexpr std::uint64_t MASK = (std::uint64_t{1} << BITS) - 1;
  static std::uint64_t full(int k, const int* sz, R_xlen_t stride) {
    std::uint64_t v = 0;
    for (int g = 0; g < k; ++g)
      v |= static_cast<std::uint64_t>(sz[g]) * (SCALED ? stride : 1) << (g * BITS);
    return v;
  }
  R_xlen_t take(int g) {
    const int shift = g * BITS;
    const R_xlen_t f = static_cast<R_xlen_t>((left >> shift) & MASK);
    if (SCALED) {
      left -= static_cast<std::uint64_t>(stride) << shift;
      return first[g] + f - stride;
    }
    left -= std::uint64_t{1} << shift;
    return first[g] + (f - 1) * stride;
  }
};

// The relabelling of tavi_relabel_random() for one covariate, written
// straight to the groups: the same Fisher-Yates shuffle of `start` (in
// `group_of`, N entries, overwritten) from the same stream. Position i is
// settled by step i, which takes from the top down, so its value (at
// row[i * row_step]) goes to its group's slot there (slots.take()), each
// group filled from its last slot to its first: the slots of
// tavi_relabel_random() in the other direction. The stream's outputs are made ahead in `ahead` (N entries) so
// that they do not wait on the swaps; a rejected draw of bounded() takes the
// next value, as there, and past the values made ahead the stream goes on
// where they end.
template <class Slots>
static void shuffle_to_groups(std::uint64_t key, std::uint64_t covariate, std::uint32_t draw,
                              const int* start, int N, int* group_of, std::uint32_t* ahead,
                              const double* row, R_xlen_t row_step, double* out,
                              Slots& slots) {
  std::memcpy(group_of, start, static_cast<size_t>(N) * sizeof(int));
  random_stream s = stream_start(key, covariate, draw);
  const int pairs = N / 2;  // N - 1 draws without rejections, in `pairs` outputs
  std::uint64_t state = s.state;
  for (int t = 0; t < pairs; ++t) {
    state += WEYL_STEP;
    const std::uint64_t z = mix64(state);
    ahead[2 * t] = static_cast<std::uint32_t>(z >> 32);
    ahead[2 * t + 1] = static_cast<std::uint32_t>(z);
  }
  // Step i takes draw N - 1 - i while no draw is rejected; a draw whose low
  // product falls below the bound may be, and from there on the steps take
  // their draws one by one, as bounded() does.
  int i = N - 1;
  for (; i > 0; --i) {
    const std::uint32_t bound = static_cast<std::uint32_t>(i) + 1;
    const std::uint64_t m = static_cast<std::uint64_t>(ahead[N - 1 - i]) * bound;
    if (static_cast<std::uint32_t>(m) < bound) break;
    // The swap of positions i and j, of which only j is read again.
    const std::uint32_t j = static_cast<std::uint32_t>(m >> 32);
    const int g = group_of[j];
    group_of[j] = group_of[i];
    out[slots.take(g)] = row[i * row_step];
  }
  random_stream rest{state, 0, false};
  const int made = 2 * pairs;
  int used = N - 1 - i;
  for (; i > 0; --i) {
    const std::uint32_t bound = static_cast<std::uint32_t>(i) + 1;
    std::uint64_t m =
        static_cast<std::uint64_t>(used < made ? ahead[used++] : next32(&rest)) * bound;
    std::uint32_t low = static_cast<std::uint32_t>(m);
    if (low < bound) {
      const std::uint32_t floor = static_cast<std::uint32_t>(-bound) % bound;
      while (low < floor) {
        m = static_cast<std::uint64_t>(used < made ? ahead[used++] : next32(&rest)) * bound;
        low = static_cast<std::uint32_t>(m);
      }
    }
    const std::uint32_t j = static_cast<std::uint32_t>(m >> 32);
    const int g = group_of[j];
    group_of[j] = group_of[i];
    out[slots.take(g)] = row[i * row_step];
  }
  out[slots.take(group_of[0])] = row[0];
}

// max_score()'s fold, pmax(..., na.rm = TRUE) taken in argument order: a
// value replaces the one held when that is NaN (NA included) or when it is
// strictly greater. [bits] The same rule in the same order keeps which of
// equal values (0 and -0) and which NaN payload comes out.
static inline double fold_max(double held, double v) {
  return (std::isnan(held) || v > held) ? v : held;
}

// Relabelled values held in one block's buffer (16 KiB; it and the pooled
// rows it comes from then stay in L1 while the engine reads them). On
// 19/36/23/12 this is one block of the engine, 16 covariates; larger spans
// measured slower (bench/README.md, "Measured reasons in code comments").
constexpr std::int64_t SPAN_DOUBLES = 2048;

// The checked arguments.
struct null_args {
  pooled_shape shape;       // ncov x N sorted rows, k groups of sz (each at least 1)
  int maxsize;
  const double* pooled;
  int ndraw;
  const int* draws;
  bool random;              // relabelled at random, else by rows of `relabellings`
  std::uint64_t key;        // random: the streams' key
  covariate_numbers fc;     // random: the covariate numbers of the streams
  const int* lab;           // else: the relabellings (lab_rows x N, 1-based groups)
  int lab_rows;
  const int* ord;           // and, relabelled by pooled column, `order`
  tables_arg tables;        // k-row lpr and upr
  orderings_arg perms;
  int rbatch;               // orderings per fold batch
  const double* thr;        // counting: one threshold per covariate, else null
  bool strict;              // the tie rule of the rank counts
};

static null_args check_null_args(SEXP pooled, SEXP sizes, SEXP relabellings, SEXP order,
                                 SEXP seed, SEXP first_cov, SEXP draws, SEXP lpr, SEXP upr,
                                 SEXP perms, SEXP batch, SEXP threshold, SEXP strict) {
  null_args a;
  a.shape = check_pooled(pooled, sizes);
  const int ncov = a.shape.ncov, N = a.shape.N, k = a.shape.k;
  const int* sz = a.shape.sz;
  a.pooled = REAL(pooled);
  if (k < 2) Rf_error("`sizes` has %d element, but at least 2 groups are needed", k);
  a.maxsize = 0;
  for (int g = 0; g < k; ++g) {
    if (sz[g] < 1)
      Rf_error("`sizes[%d]` is %d, but every group needs an observation to be scored", g + 1,
               sz[g]);
    if (sz[g] > a.maxsize) a.maxsize = sz[g];
  }

  check_type(draws, INTSXP, "draws");
  if (XLENGTH(draws) > INT_MAX)
    Rf_error("`draws` has %lld entries, but at most %d draws can be made at once",
             static_cast<long long>(XLENGTH(draws)), INT_MAX);
  const int ndraw = static_cast<int>(XLENGTH(draws));
  const int* dr = INTEGER(draws);
  a.ndraw = ndraw;
  a.draws = dr;
  a.random = relabellings == R_NilValue;
  a.key = 0;
  a.fc = covariate_numbers{1, nullptr};
  a.lab = nullptr;
  a.lab_rows = 0;
  a.ord = nullptr;
  if (a.random) {
    if (order != R_NilValue)
      Rf_error("`order` is given, but it is only used with `relabellings`");
    a.key = stream_key(seed);
    a.fc = check_covariates(first_cov, ncov);
    for (int i = 0; i < ndraw; ++i)
      if (dr[i] == NA_INTEGER || dr[i] < 1) {
        char buf[16];
        Rf_error("`draws[%d]` is %s, but draws are numbered from 1", i + 1,
                 describe_int(dr[i], buf, sizeof buf));
      }
  } else {
    if (seed != R_NilValue) Rf_error("`seed` is given, but `relabellings` are used instead");
    if (first_cov != R_NilValue)
      Rf_error("`first_cov` is given, but `relabellings` are used instead");
    check_type(relabellings, INTSXP, "relabellings");
    SEXP ldim = matrix_dim(relabellings, "relabellings");
    const int lab_rows = INTEGER(ldim)[0];
    if (INTEGER(ldim)[1] != N)
      Rf_error("`relabellings` has %d columns, but `pooled` has %d", INTEGER(ldim)[1], N);
    const int* lab = INTEGER(relabellings);
    int* count = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
    for (int i = 0; i < ndraw; ++i) {
      const int d = dr[i];
      if (d == NA_INTEGER || d < 1 || d > lab_rows) {
        char buf[16];
        Rf_error("`draws[%d]` is %s, but `relabellings` has %d rows", i + 1,
                 describe_int(d, buf, sizeof buf), lab_rows);
      }
      // The rows used must give every group its size.
      for (int g = 0; g < k; ++g) count[g] = 0;
      for (R_xlen_t j = 0; j < N; ++j) {
        const int v = lab[(d - 1) + j * static_cast<R_xlen_t>(lab_rows)];
        if (v == NA_INTEGER)
          Rf_error("`relabellings` row %d has NA at column %lld", d, static_cast<long long>(j + 1));
        if (v < 1 || v > k)
          Rf_error("`relabellings` row %d names group %d at column %lld, but there are %d groups",
                   d, v, static_cast<long long>(j + 1), k);
        ++count[v - 1];
      }
      for (int g = 0; g < k; ++g)
        if (count[g] != sz[g])
          Rf_error("`relabellings` row %d names group %d %d times, but `sizes[%d]` is %d", d,
                   g + 1, count[g], g + 1, sz[g]);
    }
    a.lab = lab;
    a.lab_rows = lab_rows;
    if (order != R_NilValue) a.ord = check_order(order, ncov, N);
  }

  a.tables = check_tables(lpr, upr, k, a.maxsize);
  a.perms = check_perms(perms, k, PERMS_EXACTLY_K);
  if (a.perms.n < 1) Rf_error("`perms` has no rows, but the maximum needs an ordering");
  a.rbatch = int_scalar(batch, "batch");
  if (a.rbatch < 1) Rf_error("`batch` is %d, but it must be at least 1", a.rbatch);
  a.thr = nullptr;
  if (threshold != R_NilValue) {
    check_type(threshold, REALSXP, "threshold");
    if (XLENGTH(threshold) != ncov)
      Rf_error("`threshold` has %lld elements, but `pooled` has %d rows",
               static_cast<long long>(XLENGTH(threshold)), ncov);
    a.thr = REAL(threshold);
  }
  a.strict = flag_scalar(strict, "strict");
  R_xlen_t cells;
  if (__builtin_mul_overflow(static_cast<R_xlen_t>(ncov), static_cast<R_xlen_t>(ndraw),
                             &cells) ||
      cells > R_XLEN_T_MAX)
    Rf_error("`draws` has %d entries for %d covariates, more than a matrix can hold", ndraw,
             ncov);
  return a;
}

// The work memory, every part of it from alloc_scratch().
struct null_memory {
  double** table;           // k interval tables (k > 2), in `cells`
  double* cells;
  tavi_scratch s;           // the engine's scratch, laid out as it is taken
  int span;                 // covariates relabelled at a time
  int per_batch;            // orderings of one engine batch
  double* buf;              // span x N: the block's relabelled rows, group by group
  double* rowbuf;           // span x N: the block's pooled rows, row by row
  double* by_row;           // ncov x N (random only): the pooled rows side by side
  group_matrix* data;       // per group: its rows in `buf`
  R_xlen_t* offset;         // per group: where they start
  double* values;           // per_batch x span: the engine's scores of one batch
  double* held;             // span: the fold of the current fold batch
  double* best;             // span: the fold of the batches before
  int* ordering;            // k
  int* start;               // N: the group numbers in size order
  int* group_of;            // N: a relabelling of one covariate
  std::uint32_t* ahead;     // N: the stream's draws made ahead
  R_xlen_t* fill;           // per group: its next slot
};

// Takes the work memory. The engine's scratch is laid out as it is taken,
// since its layout fixes the block of covariates the buffers are sized by;
// tavi_scratch_init() reads only the sizes and the lpr and upr tables of
// the problem, which the checks have given.
static void take_null_memory(const null_args& a, tavi_problem* pb, null_memory* m) {
  const int k = a.shape.k, N = a.shape.N, ncov = a.shape.ncov;
  pb->k = k;
  pb->size = a.shape.sz;
  pb->lpr = a.tables.lpr;
  pb->lpr_nrow = k;
  pb->upr = a.tables.upr;
  pb->upr_nrow = k;
  pb->table = nullptr;
  pb->data = nullptr;
  pb->strict = a.strict;
  m->table = static_cast<double**>(alloc_scratch(k, sizeof(double*)));
  m->cells = nullptr;
  if (k > 2) {  // two groups need no tables: their one pair closes at once
    const tavi_index cells = interval_tables_doubles(k, a.shape.sz);
    if (cells < 0) Rf_error("Tavi could not allocate work memory for the null statistics");
    m->cells = static_cast<double*>(alloc_scratch(cells, sizeof(double)));
  }
  const tavi_index scratch_bytes = tavi_scratch_bytes(k, a.maxsize);
  if (scratch_bytes < 0) Rf_error("Tavi could not allocate work memory for the null statistics");
  tavi_scratch_init(&m->s, alloc_scratch(scratch_bytes, 1), *pb, a.maxsize);

  // Covariates relabelled at a time: whole blocks of the engine, as many as
  // keep the buffer within SPAN_DOUBLES (at least one block).
  const int eb = m->s.block_covariates;
  int span = eb * static_cast<int>(std::max<std::int64_t>(
                      1, std::min<std::int64_t>(8, SPAN_DOUBLES / (static_cast<std::int64_t>(N) * eb))));
  if (span > ncov) span = ncov > 0 ? ncov : 1;
  m->span = span;
  m->buf = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(span) * N, sizeof(double)));
  m->rowbuf = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(span) * N, sizeof(double)));
  m->data = static_cast<group_matrix*>(alloc_scratch(k, sizeof(group_matrix)));
  m->offset = static_cast<R_xlen_t*>(alloc_scratch(k, sizeof(R_xlen_t)));
  // The orderings of one engine batch: all of them, when they fit in one.
  m->per_batch = static_cast<int>(std::min<R_xlen_t>(a.perms.n, m->s.max_orderings));
  m->values = static_cast<double*>(
      alloc_scratch(static_cast<std::int64_t>(m->per_batch) * span, sizeof(double)));
  m->held = static_cast<double*>(alloc_scratch(span, sizeof(double)));
  m->best = static_cast<double*>(alloc_scratch(span, sizeof(double)));
  m->ordering = static_cast<int*>(alloc_scratch(k, sizeof(int)));
  m->start = static_cast<int*>(alloc_scratch(N + 1, sizeof(int)));
  m->group_of = static_cast<int*>(alloc_scratch(N + 1, sizeof(int)));
  m->ahead = static_cast<std::uint32_t*>(alloc_scratch(N + 1, sizeof(std::uint32_t)));
  m->fill = static_cast<R_xlen_t*>(alloc_scratch(k, sizeof(R_xlen_t)));
  m->by_row = a.random ? static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(ncov) * N,
                                                            sizeof(double)))
                       : nullptr;
}

// Fills the work memory: the interval tables, the group matrices of the
// buffer that the engine reads, the group numbers in size order that every
// shuffle starts from, and the pooled rows side by side.
static void build_null_problem(const null_args& a, tavi_problem* pb, null_memory* m) {
  const int k = a.shape.k, N = a.shape.N, ncov = a.shape.ncov;
  const int* sz = a.shape.sz;
  if (k > 2) {
    build_interval_tables(a.tables.lpr, k, k, sz, m->cells, m->table);
    pb->table = m->table;
  }
  for (int g = 0, at = 0; g < k; at += sz[g], ++g) {
    m->data[g].x = m->buf + static_cast<R_xlen_t>(at) * m->span;
    m->data[g].nrow = m->span;
    m->offset[g] = static_cast<R_xlen_t>(at) * m->span;
  }
  pb->data = m->data;
  for (int g = 0, j = 0; g < k; ++g)
    for (int i = 0; i < sz[g]; ++i) m->start[j++] = g;
  // The random shuffles read each covariate's pooled row value by value.
  // Down a column of `pooled` those values lie a column apart, each on a
  // page of its own, so the rows are laid side by side once for all draws.
  if (a.random) {
    for (R_xlen_t j = 0; j < N; ++j) {
      const double* col = a.pooled + j * static_cast<R_xlen_t>(ncov);
      for (R_xlen_t c = 0; c < ncov; ++c) m->by_row[c * N + j] = col[c];
    }
  }
}

// Relabels, scores and folds every draw; returns the result matrix.
static SEXP run_null(const null_args& a, const tavi_problem& pb, null_memory* m) {
  const int ncov = a.shape.ncov, N = a.shape.N, k = a.shape.k;
  const int* sz = a.shape.sz;
  const int maxsize = a.maxsize;
  const int nperm = static_cast<int>(a.perms.n);
  const int* pp = a.perms.perm;
  const int span = m->span, rbatch = a.rbatch, ndraw = a.ndraw;
  const int* dr = a.draws;
  const bool random = a.random, counting = a.thr != nullptr;
  const int* lab = a.lab;
  const int lab_rows = a.lab_rows;
  const int* ord = a.ord;
  const double* thr = a.thr;
  const std::uint64_t key = a.key;
  const covariate_numbers fc = a.fc;
  tavi_scratch& s = m->s;
  double* buf = m->buf;
  double* rowbuf = m->rowbuf;
  double* values = m->values;
  double* held = m->held;
  double* best = m->best;
  int* ordering = m->ordering;
  const int* start = m->start;
  int* group_of = m->group_of;
  std::uint32_t* ahead = m->ahead;
  R_xlen_t* fill = m->fill;
  const R_xlen_t* offset = m->offset;
  const double* by_row = m->by_row;
  // Slots counted in one register when the groups fit (slots_packed), in
  // fields of 16 bits for up to 4 groups, of 8 for up to 8, scaled by the
  // buffer's stride where that fits too.
  const int packed_bits = k <= 4 ? 16 : k <= 8 ? 8 : 0;
  const bool packed = packed_bits > 0 && maxsize < (1 << packed_bits);
  const bool scaled = packed && static_cast<std::int64_t>(maxsize) * span < (1 << packed_bits);

  // Fills the engine batch with orderings from p on; returns the first left out.
  auto fill_batch = [&](int p) {
    batch_clear(&s);
    int q = p;
    for (; q < nperm; ++q) {
      for (int t = 0; t < k; ++t) ordering[t] = pp[q + static_cast<R_xlen_t>(t) * nperm] - 1;
      if (!batch_add(&s, ordering, values + static_cast<R_xlen_t>(q - p) * span)) break;
    }
    return q;
  };
  const int first_end = fill_batch(0);
  const bool one_batch = first_end == nperm;

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, ncov, counting ? 2 : ndraw));
  double* out = REAL(result);
  // Counting, column 1 tallies the draws whose statistic is missing or at
  // least the covariate's threshold, column 2 those whose statistic is
  // missing or above -Inf: rowSums(is.na(t) | t >= threshold) and
  // rowSums(is.na(t) | t > -Inf) of the statistics t. A missing threshold
  // makes the first NA once a statistic is not missing, as in R.
  if (counting)
    for (R_xlen_t c = 0; c < 2 * static_cast<R_xlen_t>(ncov); ++c) out[c] = 0;
  const double* px = a.pooled;
  for (int i = 0; i < ndraw; ++i) {
    const int d = dr[i];
    for (int c0 = 0; c0 < ncov; c0 += span) {
      const int nb = std::min(span, ncov - c0);
      // The block's relabelled rows, group g's at buf + offset[g], span rows.
      if (!random && !ord) {
        // The same positions for every covariate: runs of whole columns move.
        for (int g = 0; g < k; ++g) fill[g] = offset[g];
        for (R_xlen_t j = 0; j < N; ++j) {
          const int g = lab[(d - 1) + j * static_cast<R_xlen_t>(lab_rows)] - 1;
          std::memcpy(buf + fill[g], px + c0 + j * static_cast<R_xlen_t>(ncov),
                      static_cast<size_t>(nb) * sizeof(double));
          fill[g] += span;
        }
      } else {
        // Relabelled by pooled column, the block's pooled rows first go row
        // by row into `rowbuf`, the reads running down each column in one
        // burst. The random shuffles read the pooled rows where they are
        // (a chunk's rows stay in L2): copying them first measured slower
        // (bench/README.md, "Measured reasons in code comments").
        if (!random) {
          for (R_xlen_t j = 0; j < N; ++j) {
            const double* col = px + c0 + j * static_cast<R_xlen_t>(ncov);
            for (int q = 0; q < nb; ++q) rowbuf[static_cast<R_xlen_t>(q) * N + j] = col[q];
          }
        }
        for (int q = 0; q < nb; ++q) {
          const R_xlen_t c = c0 + q;
          const double* row = rowbuf + static_cast<R_xlen_t>(q) * N;
          if (random) {
            const std::uint64_t covariate = fc.of(c);
            const double* row_c = by_row + c * N;
            auto shuffle_packed = [&](auto slots) {
              for (int g = 0; g < k; ++g) fill[g] = offset[g] + q;
              slots.left = slots.full(k, sz, span);
              slots.first = fill;
              slots.stride = span;
              shuffle_to_groups(key, covariate, static_cast<std::uint32_t>(d), start, N,
                                group_of, ahead, row_c, 1, buf, slots);
            };
            if (scaled && packed_bits == 16) {
              shuffle_packed(slots_packed<16, true>{});
            } else if (scaled) {
              shuffle_packed(slots_packed<8, true>{});
            } else if (packed && packed_bits == 16) {
              shuffle_packed(slots_packed<16, false>{});
            } else if (packed) {
              shuffle_packed(slots_packed<8, false>{});
            } else {
              for (int g = 0; g < k; ++g)
                fill[g] = offset[g] + q + static_cast<R_xlen_t>(sz[g] - 1) * span;
              slots_in_memory slots{fill, span};
              shuffle_to_groups(key, covariate, static_cast<std::uint32_t>(d), start, N,
                                group_of, ahead, row_c, 1, buf, slots);
            }
            continue;
          }
          for (R_xlen_t j = 0; j < N; ++j)
            group_of[j] = lab[(d - 1) + (ord[c + j * static_cast<R_xlen_t>(ncov)] - 1) *
                                            static_cast<R_xlen_t>(lab_rows)] - 1;
          for (int g = 0; g < k; ++g) fill[g] = offset[g] + q;
          for (R_xlen_t j = 0; j < N; ++j) {
            const int g = group_of[j];
            buf[fill[g]] = row[j];
            fill[g] += span;
          }
        }
      }
      // Score and fold, batch of the engine by batch.
      for (int p0 = 0; p0 < nperm;) {
        const int p1 = one_batch ? nperm : fill_batch(p0);
        score_covariates(pb, &s, 0, nb);
        for (int p = p0; p < p1; ++p) {
          const double* v = values + static_cast<R_xlen_t>(p - p0) * span;
          if (p % rbatch == 0) {
            for (int q = 0; q < nb; ++q) held[q] = v[q];
          } else {
            for (int q = 0; q < nb; ++q) held[q] = fold_max(held[q], v[q]);
          }
          if (p % rbatch == rbatch - 1 || p == nperm - 1) {
            // The batch ends: pmax(batch values..., best so far).
            if (p < rbatch) {
              for (int q = 0; q < nb; ++q) best[q] = held[q];
            } else {
              for (int q = 0; q < nb; ++q) best[q] = fold_max(held[q], best[q]);
            }
          }
        }
        p0 = p1;
      }
      if (counting) {
        double* exceed = out + c0;
        double* valid = out + ncov + c0;
        for (int q = 0; q < nb; ++q) {
          const double v = log_zero_as_inf(best[q]);
          const double t = thr[c0 + q];
          if (std::isnan(v)) {
            exceed[q] += 1;
            valid[q] += 1;
            continue;
          }
          // [bits] NA plus anything stays NA, as rowSums() gives it.
          exceed[q] += std::isnan(t) ? NA_REAL : (v >= t ? 1 : 0);
          valid[q] += v > R_NegInf ? 1 : 0;
        }
      } else {
        double* o = out + c0 + static_cast<R_xlen_t>(i) * ncov;
        for (int q = 0; q < nb; ++q) o[q] = log_zero_as_inf(best[q]);
      }
    }
    R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}

// The null statistics of the covariates of `pooled` (sorted rows, groups of
// `sizes`, every size at least 1) for the draws `draws`: an ncov x
// length(draws) double matrix. With `relabellings` NULL, draw i relabels
// every covariate c at random from the stream of (seed, its covariate number
// as check_covariates() reads `first_cov`, draws[i]), as
// tavi_relabel_random(); else it relabels them by row draws[i] of the matrix
// `relabellings`, by sorted position, or with `order` by pooled column, as
// tavi_relabel() (seed and first_cov are NULL then). Each relabelling is
// scored for the orderings `perms` (rows of 1-based groups) with the tables
// `lpr` and `upr` as taviccore() scores it, and the maximum folded over the
// orderings in batches of `batch` rows as max_score() folds it: within a
// batch in ordering order, then the batches before it. With `threshold` (one
// double per covariate) the statistics are only counted, and the result is
// the ncov x 2 matrix of the two tallies described at its allocation, which
// is all the covariate null needs: no matrix of statistics is made, and R
// makes no comparisons over one. `strict` (TRUE or FALSE) is the tie rule of
// the rank counts, as for tavi_score_into().
extern "C" SEXP tavi_null_max(SEXP pooled, SEXP sizes, SEXP relabellings, SEXP order, SEXP seed,
                              SEXP first_cov, SEXP draws, SEXP lpr, SEXP upr, SEXP perms,
                              SEXP batch, SEXP threshold, SEXP strict) {
  const null_args a = check_null_args(pooled, sizes, relabellings, order, seed, first_cov,
                                      draws, lpr, upr, perms, batch, threshold, strict);
  tavi_problem pb;
  null_memory m;
  take_null_memory(a, &pb, &m);
  build_null_problem(a, &pb, &m);
  return run_null(a, pb, &m);
}
