// Relabelling the pooled sorted rows of a chunk into groups for a
// permutation test: a given relabelling, or a uniformly random one for each
// covariate from a counter-based generator; and, for the null statistics,
// relabelling and scoring in one call (tavi_null_max(), at the end), where the
// engine scores the relabelled rows as taviccore() would.
//
// Every entry point checks all its arguments before it allocates its result;
// scratch memory comes from R_alloc() and no C++ object with a destructor is
// ever alive here, so an R error can jump out at any point without leaking.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "engine.h"
#include "stream.h"

// The checked group sizes of a relabelling: k counts of 0 or more that add up
// to the columns of `pooled`.
static int check_sizes(SEXP sizes, int ncol) {
  check_type(sizes, INTSXP, "sizes");
  const R_xlen_t k = XLENGTH(sizes);
  if (k < 1) Rf_error("`sizes` has no elements, but at least one group is needed");
  if (k > INT_MAX)
    Rf_error("`sizes` has %lld elements, but there can be at most %d groups",
             static_cast<long long>(k), INT_MAX);
  const int* sz = INTEGER(sizes);
  std::int64_t sum = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    char buf[16];
    if (sz[g] == NA_INTEGER || sz[g] < 0)
      Rf_error("`sizes[%lld]` is %s, but a group size must be a count of 0 or more",
               static_cast<long long>(g + 1), describe_int(sz[g], buf, sizeof buf));
    sum += sz[g];  // below 2^62
  }
  if (sum != ncol)
    Rf_error("`sizes` adds up to %lld, but `pooled` has %d columns",
             static_cast<long long>(sum), ncol);
  return static_cast<int>(k);
}

// The shape of a relabelling's input: `pooled`, a double matrix of sorted
// rows (ncov x N), and the group sizes that split its N columns. A plain
// struct, so an R error raised by the checks strands nothing.
struct pooled_shape {
  int ncov, N, k;
  const int* sz;
};

static pooled_shape check_pooled(SEXP pooled, SEXP sizes) {
  check_type(pooled, REALSXP, "pooled");
  SEXP dim = matrix_dim(pooled, "pooled");
  pooled_shape shape;
  shape.ncov = INTEGER(dim)[0];
  shape.N = INTEGER(dim)[1];
  (void)REAL(pooled);  // expand a compact vector now, before any allocation
  shape.k = check_sizes(sizes, shape.N);
  shape.sz = INTEGER(sizes);
  return shape;
}

// The k result matrices, ncov x sizes[g], in a protected list; their data
// pointers go to `out`.
static SEXP alloc_groups(int k, const int* sz, int ncov, double** out) {
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, k));
  for (int g = 0; g < k; ++g) {
    SET_VECTOR_ELT(result, g, Rf_allocMatrix(REALSXP, ncov, sz[g]));
    out[g] = REAL(VECTOR_ELT(result, g));
  }
  return result;
}

// Writes covariate c's pooled row to the groups: sorted position j goes to
// group group_of[j] (0-based), after the positions of that group before it. Rows
// that ascend in `pooled` ascend in every group.
static inline void scatter_row(const double* pooled, R_xlen_t ncov, R_xlen_t N,
                               R_xlen_t c, const int* group_of, int k, double* const* out,
                               R_xlen_t* fill) {
  for (int g = 0; g < k; ++g) fill[g] = c;
  for (R_xlen_t j = 0; j < N; ++j) {
    const int g = group_of[j];
    out[g][fill[g]] = pooled[c + j * ncov];
    fill[g] += ncov;
  }
}

// The index matrix `order` of tavi_pool_sorted() for an ncov x N `pooled`:
// each row names every pooled column once, or the groups would not get their
// sizes. Returns its data.
static const int* check_order(SEXP order, int ncov, int N) {
  check_type(order, INTSXP, "order");
  SEXP odim = matrix_dim(order, "order");
  if (INTEGER(odim)[0] != ncov || INTEGER(odim)[1] != N)
    Rf_error("`order` is a %d x %d matrix, but `pooled` is %d x %d", INTEGER(odim)[0],
             INTEGER(odim)[1], ncov, N);
  const int* ord = INTEGER(order);
  // seen[i] holds the last row that named column i.
  int* seen = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(N) + 1, sizeof(int)));
  for (R_xlen_t i = 0; i < N; ++i) seen[i] = 0;
  for (R_xlen_t c = 0; c < ncov; ++c)
    for (R_xlen_t j = 0; j < N; ++j) {
      const int v = ord[c + j * static_cast<R_xlen_t>(ncov)];
      if (v == NA_INTEGER)
        Rf_error("`order` row %lld has NA at column %lld", static_cast<long long>(c + 1),
                 static_cast<long long>(j + 1));
      if (v < 1 || v > N)
        Rf_error("`order` row %lld holds %d at column %lld, but `pooled` has %d columns",
                 static_cast<long long>(c + 1), v, static_cast<long long>(j + 1), N);
      if (seen[v - 1] == c + 1)
        Rf_error("`order` row %lld holds %d twice, but each row must hold each of "
                 "1..%d once",
                 static_cast<long long>(c + 1), v, N);
      seen[v - 1] = static_cast<int>(c + 1);
    }
  return ord;
}

// The k sorted group matrices of a relabelling of `pooled`, given as
// `group_of` (1-based group numbers).
// Without `order`, group_of[j] is the group of sorted position j, for every
// covariate. With `order` (the index matrix of tavi_pool_sorted()),
// group_of[i] is the group of pooled column i, so the same columns go to the
// same group at every covariate, wherever each covariate's sort put them.
extern "C" SEXP tavi_relabel(SEXP pooled, SEXP sizes, SEXP group_of_arg, SEXP order) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;

  check_type(group_of_arg, INTSXP, "group_of");
  if (XLENGTH(group_of_arg) != N)
    Rf_error("`group_of` has %lld entries, but `pooled` has %d columns",
             static_cast<long long>(XLENGTH(group_of_arg)), N);
  const int* group_of = INTEGER(group_of_arg);
  R_xlen_t* count = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  for (int g = 0; g < k; ++g) count[g] = 0;
  for (R_xlen_t j = 0; j < N; ++j) {
    if (group_of[j] == NA_INTEGER)
      Rf_error("`group_of[%lld]` is NA", static_cast<long long>(j + 1));
    if (group_of[j] < 1 || group_of[j] > k)
      Rf_error("`group_of[%lld]` names group %d, but there are %d groups",
               static_cast<long long>(j + 1), group_of[j], k);
    ++count[group_of[j] - 1];
  }
  for (int g = 0; g < k; ++g)
    if (count[g] != sz[g])
      Rf_error("`group_of` names group %d %lld times, but `sizes[%d]` is %d", g + 1,
               static_cast<long long>(count[g]), g + 1, sz[g]);

  const bool by_column = order != R_NilValue;
  const int* ord = by_column ? check_order(order, ncov, N) : nullptr;

  double** out = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  SEXP result = alloc_groups(k, sz, ncov, out);
  const double* p = REAL(pooled);
  if (!by_column) {
    // The same positions for every covariate: whole columns move.
    for (int g = 0; g < k; ++g) count[g] = 0;
    for (R_xlen_t j = 0; j < N; ++j) {
      const int g = group_of[j] - 1;
      std::memcpy(out[g] + count[g] * ncov, p + j * ncov,
                  static_cast<size_t>(ncov) * sizeof(double));
      ++count[g];
    }
  } else {
    int* row_group_of = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(N) + 1, sizeof(int)));
    for (R_xlen_t c = 0; c < ncov; ++c) {
      for (R_xlen_t j = 0; j < N; ++j)
        row_group_of[j] = group_of[ord[c + j * ncov] - 1] - 1;
      scatter_row(p, ncov, N, c, row_group_of, k, out, count);
    }
  }
  Rf_unprotect(1);
  return result;
}

// The covariate numbers of the streams of `pooled`'s rows: one number, the
// first row's, the others following it (a chunk's rows), or one number per
// row (the rows still drawing when a covariate's relabellings stop early,
// which keep their own streams wherever they sit). Checked; a plain struct.
struct covariate_numbers {
  int first;
  const int* each;  // one per row, or null
  std::uint64_t of(R_xlen_t c) const {
    return static_cast<std::uint64_t>(each ? each[c] : first + c);
  }
};

static covariate_numbers check_covariates(SEXP first_cov, int ncov) {
  covariate_numbers cn{1, nullptr};
  check_type(first_cov, INTSXP, "first_cov");
  const R_xlen_t n = XLENGTH(first_cov);
  if (n != 1 && n != ncov)
    Rf_error("`first_cov` has %lld elements, but it must hold one number or one per row of "
             "`pooled` (%d)",
             static_cast<long long>(n), ncov);
  const int* v = INTEGER(first_cov);
  for (R_xlen_t c = 0; c < n; ++c) {
    if (v[c] == NA_INTEGER) {
      if (n == 1) Rf_error("`first_cov` is NA");
      Rf_error("`first_cov[%lld]` is NA", static_cast<long long>(c + 1));
    }
    if (v[c] < 1) {
      if (n == 1) Rf_error("`first_cov` is %d, but covariates are numbered from 1", v[c]);
      Rf_error("`first_cov[%lld]` is %d, but covariates are numbered from 1",
               static_cast<long long>(c + 1), v[c]);
    }
  }
  if (n == 1) {
    cn.first = v[0];
  } else {
    cn.each = v;
  }
  return cn;
}

// Every covariate of `pooled` gets its own uniformly random relabelling of
// its sorted positions, group sizes kept: a Fisher-Yates shuffle of the
// multiset of group numbers, drawn from the stream of (seed, covariate number of
// row c (see check_covariates()), draw).
extern "C" SEXP tavi_relabel_random(SEXP pooled, SEXP sizes, SEXP seed, SEXP first_cov,
                                    SEXP draw) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;
  const std::uint64_t key = stream_key(seed);
  const covariate_numbers fc = check_covariates(first_cov, ncov);
  const int d = int_scalar(draw, "draw");
  if (d < 1) Rf_error("`draw` is %d, but draws are numbered from 1", d);

  double** out = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  R_xlen_t* fill = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  int* start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(N) + 1, 2 * sizeof(int)));
  int* group_of = start + N + 1;
  SEXP result = alloc_groups(k, sz, ncov, out);

  for (int g = 0, j = 0; g < k; ++g)
    for (int i = 0; i < sz[g]; ++i) start[j++] = g;
  const double* p = REAL(pooled);
  for (R_xlen_t c = 0; c < ncov; ++c) {
    random_stream s = stream_start(key, fc.of(c), static_cast<std::uint32_t>(d));
    std::memcpy(group_of, start, static_cast<size_t>(N) * sizeof(int));
    for (int i = N - 1; i > 0; --i) {
      const std::uint32_t j = bounded(&s, static_cast<std::uint32_t>(i) + 1);
      std::swap(group_of[i], group_of[j]);
    }
    scatter_row(p, ncov, N, c, group_of, k, out, fill);
  }
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// The null statistics of a permutation test, relabelled and scored in one
// call: for every draw, every covariate's best score over the orderings,
// log zero as -Inf, which is what max_score() in R gives for the group
// matrices of tavi_relabel() or tavi_relabel_random(). The relabelled rows of
// a few covariates at a time go to a small buffer that stays in the nearest
// cache while the engine scores them, and the maximum is folded there, so
// neither the relabelled matrices of a whole chunk nor a result vector per
// ordering are ever made.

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

// Checks of a table argument: a double matrix with one row per group and at
// least `need` columns (the largest group's entries).
static const double* check_null_table(SEXP x, const char* name, int k, int need) {
  check_type(x, REALSXP, name);
  SEXP dim = matrix_dim(x, name);
  if (INTEGER(dim)[0] != k)
    Rf_error("`%s` has %d rows, but there are %d groups", name, INTEGER(dim)[0], k);
  if (INTEGER(dim)[1] < need)
    Rf_error("`%s` has %d columns, but the largest group needs %d", name, INTEGER(dim)[1],
             need);
  return REAL(x);
}

// Relabelled values held in one block's buffer (16 KiB; it and the pooled
// rows it comes from then stay in L1 while the engine reads them). On
// 19/36/23/12 this is one block of the engine, 16 covariates; larger spans
// measured slower (bench/README.md, "Measured reasons in code comments").
constexpr std::int64_t SPAN_DOUBLES = 2048;

// R_alloc() of `count` elements of `bytes` each, with the product checked.
static void* alloc_scratch(std::int64_t count, std::int64_t bytes) {
  std::int64_t len;
  if (count < 0 || __builtin_mul_overflow(count, bytes, &len) || len > PTRDIFF_MAX - 64)
    Rf_error("Tavi could not allocate work memory for the null statistics");
  return R_alloc(static_cast<size_t>(len > 0 ? len : 1), 1);
}

// The null statistics of the covariates of `pooled` (sorted rows, groups of
// `sizes`, every size at least 1) for the draws `draws`: an ncov x
// length(draws) double matrix. With `relabellings` NULL, draw i relabels every
// covariate c at random from the stream of (seed, its covariate number as
// check_covariates() reads `first_cov`, draws[i]), as tavi_relabel_random(); else it relabels them by row draws[i]
// of the matrix `relabellings`, by sorted position, or with `order` by pooled
// column, as tavi_relabel() (seed and first_cov are NULL then). Each
// relabelling is scored for the orderings `perms` (rows of 1-based groups)
// with the tables `lpr` and `upr` as taviccore() scores it, and the maximum
// folded over the orderings in batches of `batch` rows as max_score() folds
// it: within a batch in ordering order, then the batches before it. With
// `threshold` (one double per covariate) the statistics are only counted,
// and the result is the ncov x 2 matrix of the two tallies described at its
// allocation, which is all the covariate null needs: no matrix of
// statistics is made, and R makes no comparisons over one. `strict` (TRUE or
// FALSE) is the tie rule of the rank counts, as for tavi_score_into().
extern "C" SEXP tavi_null_max(SEXP pooled, SEXP sizes, SEXP relabellings, SEXP order, SEXP seed,
                              SEXP first_cov, SEXP draws, SEXP lpr, SEXP upr, SEXP perms,
                              SEXP batch, SEXP threshold, SEXP strict) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;
  if (k < 2) Rf_error("`sizes` has %d element, but at least 2 groups are needed", k);
  int maxsize = 0;
  for (int g = 0; g < k; ++g) {
    if (sz[g] < 1)
      Rf_error("`sizes[%d]` is %d, but every group needs an observation to be scored", g + 1,
               sz[g]);
    if (sz[g] > maxsize) maxsize = sz[g];
  }

  check_type(draws, INTSXP, "draws");
  if (XLENGTH(draws) > INT_MAX)
    Rf_error("`draws` has %lld entries, but at most %d draws can be made at once",
             static_cast<long long>(XLENGTH(draws)), INT_MAX);
  const int ndraw = static_cast<int>(XLENGTH(draws));
  const int* dr = INTEGER(draws);
  const bool random = relabellings == R_NilValue;
  const int* lab = nullptr;
  int lab_rows = 0;
  const int* ord = nullptr;
  std::uint64_t key = 0;
  covariate_numbers fc{1, nullptr};
  if (random) {
    if (order != R_NilValue)
      Rf_error("`order` is given, but it is only used with `relabellings`");
    key = stream_key(seed);
    fc = check_covariates(first_cov, ncov);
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
    lab_rows = INTEGER(ldim)[0];
    if (INTEGER(ldim)[1] != N)
      Rf_error("`relabellings` has %d columns, but `pooled` has %d", INTEGER(ldim)[1], N);
    lab = INTEGER(relabellings);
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
    if (order != R_NilValue) ord = check_order(order, ncov, N);
  }

  const double* lp = check_null_table(lpr, "lpr", k, maxsize);
  const double* up = check_null_table(upr, "upr", k, maxsize + 1);
  check_type(perms, INTSXP, "perms");
  SEXP pdim = matrix_dim(perms, "perms");
  const int nperm = INTEGER(pdim)[0];
  if (nperm < 1) Rf_error("`perms` has no rows, but the maximum needs an ordering");
  if (INTEGER(pdim)[1] != k)
    Rf_error("`perms` has %d columns, but there are %d groups", INTEGER(pdim)[1], k);
  const int* pp = INTEGER(perms);
  for (int p = 0; p < nperm; ++p)
    for (int t = 0; t < k; ++t) {
      const int v = pp[p + static_cast<R_xlen_t>(t) * nperm];
      if (v == NA_INTEGER)
        Rf_error("`perms` row %d has NA at position %d", p + 1, t + 1);
      if (v < 1 || v > k)
        Rf_error("`perms` row %d names group %d, but there are %d groups", p + 1, v, k);
    }
  const int rbatch = int_scalar(batch, "batch");
  if (rbatch < 1) Rf_error("`batch` is %d, but it must be at least 1", rbatch);
  const bool counting = threshold != R_NilValue;
  const double* thr = nullptr;
  if (counting) {
    check_type(threshold, REALSXP, "threshold");
    if (XLENGTH(threshold) != ncov)
      Rf_error("`threshold` has %lld elements, but `pooled` has %d rows",
               static_cast<long long>(XLENGTH(threshold)), ncov);
    thr = REAL(threshold);
  }
  const bool strict_counts = flag_scalar(strict, "strict");
  R_xlen_t cells;
  if (__builtin_mul_overflow(static_cast<R_xlen_t>(ncov), static_cast<R_xlen_t>(ndraw),
                             &cells) ||
      cells > R_XLEN_T_MAX)
    Rf_error("`draws` has %d entries for %d covariates, more than a matrix can hold", ndraw,
             ncov);

  // Everything is checked: the work memory, all of it from R_alloc().
  tavi_problem pb;
  pb.k = k;
  pb.size = sz;
  pb.lpr = lp;
  pb.lpr_nrow = k;
  pb.upr = up;
  pb.upr_nrow = k;
  double** table = static_cast<double**>(alloc_scratch(k, sizeof(double*)));
  pb.table = nullptr;
  pb.strict = strict_counts;
  if (k > 2) {
    for (int g = 0; g < k; ++g) {
      const tavi_index cells_g = interval_table_doubles(sz[g]);
      if (cells_g < 0) Rf_error("Tavi could not allocate work memory for the null statistics");
      table[g] = static_cast<double*>(alloc_scratch(cells_g, sizeof(double)));
      build_interval_table(lp + g, k, sz[g], table[g]);
    }
    pb.table = table;
  }
  const tavi_index scratch_bytes = tavi_scratch_bytes(k, maxsize);
  if (scratch_bytes < 0) Rf_error("Tavi could not allocate work memory for the null statistics");
  tavi_scratch s;
  // tavi_scratch_init() only reads the tables and sizes of pb, set above.
  tavi_scratch_init(&s, alloc_scratch(scratch_bytes, 1), pb, maxsize);

  // Covariates relabelled at a time: whole blocks of the engine, as many as
  // keep the buffer within SPAN_DOUBLES (at least one block).
  const int eb = s.block_covariates;
  int span = eb * static_cast<int>(std::max<std::int64_t>(
                      1, std::min<std::int64_t>(8, SPAN_DOUBLES / (static_cast<std::int64_t>(N) * eb))));
  if (span > ncov) span = ncov > 0 ? ncov : 1;
  double* buf = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(span) * N, sizeof(double)));
  double* rowbuf = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(span) * N, sizeof(double)));
  group_matrix* data = static_cast<group_matrix*>(alloc_scratch(k, sizeof(group_matrix)));
  R_xlen_t* offset = static_cast<R_xlen_t*>(alloc_scratch(k, sizeof(R_xlen_t)));
  for (int g = 0, at = 0; g < k; at += sz[g], ++g) {
    data[g].x = buf + static_cast<R_xlen_t>(at) * span;
    data[g].nrow = span;
    offset[g] = static_cast<R_xlen_t>(at) * span;
  }
  pb.data = data;
  // The orderings of one engine batch: all of them, when they fit in one.
  const int per_batch = std::min(nperm, s.max_orderings);
  double* values = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(per_batch) * span, sizeof(double)));
  double* held = static_cast<double*>(alloc_scratch(span, sizeof(double)));
  double* best = static_cast<double*>(alloc_scratch(span, sizeof(double)));
  int* ordering = static_cast<int*>(alloc_scratch(k, sizeof(int)));
  int* start = static_cast<int*>(alloc_scratch(N + 1, sizeof(int)));
  int* group_of = static_cast<int*>(alloc_scratch(N + 1, sizeof(int)));
  std::uint32_t* ahead = static_cast<std::uint32_t*>(alloc_scratch(N + 1, sizeof(std::uint32_t)));
  R_xlen_t* fill = static_cast<R_xlen_t*>(alloc_scratch(k, sizeof(R_xlen_t)));
  for (int g = 0, j = 0; g < k; ++g)
    for (int i = 0; i < sz[g]; ++i) start[j++] = g;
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
  const double* px = REAL(pooled);
  // The random shuffles read each covariate's pooled row value by value.
  // Down a column of `pooled` those values lie a column apart, each on a
  // page of its own, so the rows are laid side by side once for all draws.
  double* by_row = nullptr;
  if (random) {
    by_row = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(ncov) * N, sizeof(double)));
    for (R_xlen_t j = 0; j < N; ++j) {
      const double* col = px + j * static_cast<R_xlen_t>(ncov);
      for (R_xlen_t c = 0; c < ncov; ++c) by_row[c * N + j] = col[c];
    }
  }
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
          const double v = best[q] < LOG_ZERO_LIMIT ? R_NegInf : best[q];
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
        for (int q = 0; q < nb; ++q) o[q] = best[q] < LOG_ZERO_LIMIT ? R_NegInf : best[q];
      }
    }
    R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Rank sums for the rank statistics of order_support(): its screen (the
// Kruskal-Wallis statistic) and its pair test (the rank sum of a pair's first
// group, and that sum under random relabellings of the pair).

// The midranks of one sorted row (`row[j * step]`, j = 0..N-1): tied values
// share the mean of their 1-based positions. Adds sum(t^3 - t) over the runs
// of t tied values to *ties (the tie correction of the Kruskal-Wallis
// statistic). Returns false, writing nothing more, at the first missing
// value. Every rank is a multiple of 1/2 and every sum of them below 2^52, so
// sums of ranks are exact in any order.
static bool midranks(const double* row, R_xlen_t step, int N, double* rank, double* ties) {
  double t3 = 0;
  for (int j = 0; j < N;) {
    const double v = row[j * step];
    if (std::isnan(v)) return false;
    int e = j + 1;
    while (e < N && row[e * step] == v) ++e;
    const double mid = 0.5 * (static_cast<double>(j) + 1 + static_cast<double>(e));
    for (int i = j; i < e; ++i) rank[i] = mid;
    const double t = static_cast<double>(e - j);
    t3 += t * t * t - t;
    j = e;
  }
  *ties += t3;
  return true;
}

// The rank sums of the groups of `pooled` (sorted rows, ncov x N, as
// tavi_pool_sorted() gives them with `order`, the pooled column of every
// sorted position; the columns are the groups' of `sizes`, one after the
// other): an ncov x (k + 1) double matrix whose column g is the sum of the
// midranks of group g's values and whose last column is sum(t^3 - t) over
// the runs of tied values. A row with a missing value is NA throughout.
extern "C" SEXP tavi_rank_sums(SEXP pooled, SEXP order, SEXP sizes) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;
  const int* ord = check_order(order, ncov, N);
  R_xlen_t cells;
  if (__builtin_mul_overflow(static_cast<R_xlen_t>(ncov), static_cast<R_xlen_t>(k) + 1,
                             &cells) || cells > R_XLEN_T_MAX)
    Rf_error("`sizes` has %d groups for %d covariates, more than a matrix can hold", k, ncov);
  // group[i]: the group of pooled column i.
  int* group = static_cast<int*>(alloc_scratch(static_cast<std::int64_t>(N) + 1, sizeof(int)));
  for (int g = 0, i = 0; g < k; ++g)
    for (int n = 0; n < sz[g]; ++n) group[i++] = g;
  double* rank = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(N) + 1, sizeof(double)));
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, ncov, k + 1));
  double* out = REAL(result);
  const double* p = REAL(pooled);
  for (R_xlen_t c = 0; c < ncov; ++c) {
    for (int g = 0; g <= k; ++g) out[c + g * static_cast<R_xlen_t>(ncov)] = 0;
    double ties = 0;
    if (!midranks(p + c, ncov, N, rank, &ties)) {
      for (int g = 0; g <= k; ++g) out[c + g * static_cast<R_xlen_t>(ncov)] = NA_REAL;
      continue;
    }
    for (R_xlen_t j = 0; j < N; ++j) {
      const int g = group[ord[c + j * static_cast<R_xlen_t>(ncov)] - 1];
      out[c + g * static_cast<R_xlen_t>(ncov)] += rank[j];
    }
    out[c + static_cast<R_xlen_t>(k) * ncov] = ties;
  }
  Rf_unprotect(1);
  return result;
}

// The null of a pair's score sum: for every covariate c of `pooled` (one
// score per sorted position of two groups of `sizes`, such as the normal
// scores of the pooled ranks) and every draw d of `draws`, the sum of the
// scores the first group takes under a uniformly random relabelling of the
// pair from the stream of (seed, covariates[c], d): the smaller group takes
// the scores that a Fisher-Yates shuffle of the row from the top down leaves
// in its last places after as many steps as it has values (a uniform random
// subset of them), summed in that order, and the first group's sum is that
// or the row's total less it. An ncov x length(draws) double matrix; a row
// with a missing score is NA. The caller names each covariate's stream, so
// its relabellings are the same whichever rows share the call, and every
// draw starts from the row as given, so a draw does not depend on the draws
// before it.
extern "C" SEXP tavi_score_sum_null(SEXP pooled, SEXP sizes, SEXP seed, SEXP covariates,
                                    SEXP draws) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  if (k != 2) Rf_error("`sizes` has %d elements, but a pair has 2 groups", k);
  const std::uint64_t key = stream_key(seed);
  check_type(covariates, INTSXP, "covariates");
  if (XLENGTH(covariates) != ncov)
    Rf_error("`covariates` has %lld elements, but `pooled` has %d rows",
             static_cast<long long>(XLENGTH(covariates)), ncov);
  const int* cv = INTEGER(covariates);
  for (int c = 0; c < ncov; ++c)
    if (cv[c] == NA_INTEGER || cv[c] < 1) {
      char buf[16];
      Rf_error("`covariates[%d]` is %s, but covariates are numbered from 1", c + 1,
               describe_int(cv[c], buf, sizeof buf));
    }
  check_type(draws, INTSXP, "draws");
  const R_xlen_t ndraw = XLENGTH(draws);
  const int* dr = INTEGER(draws);
  for (R_xlen_t i = 0; i < ndraw; ++i)
    if (dr[i] == NA_INTEGER || dr[i] < 1) {
      char buf[16];
      Rf_error("`draws[%lld]` is %s, but draws are numbered from 1",
               static_cast<long long>(i + 1), describe_int(dr[i], buf, sizeof buf));
    }
  R_xlen_t cells;
  if (ndraw > INT_MAX ||
      __builtin_mul_overflow(static_cast<R_xlen_t>(ncov), ndraw, &cells) ||
      cells > R_XLEN_T_MAX)
    Rf_error("`draws` has %lld entries for %d covariates, more than a matrix can hold",
             static_cast<long long>(ndraw), ncov);

  const int n1 = shape.sz[0];
  const bool first_small = n1 <= N - n1;
  const int small = first_small ? n1 : N - n1;
  double* row = static_cast<double*>(alloc_scratch(static_cast<std::int64_t>(N) + 1, 2 * sizeof(double)));
  double* work = row + N + 1;
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, ncov, static_cast<int>(ndraw)));
  double* out = REAL(result);
  const double* v = REAL(pooled);
  // Up to 2^16 values a step's bound fits in 16 bits, and each output of the
  // stream gives four draws (Lemire's multiply-shift on 16 bits, with its
  // rejection); beyond, draws of 32 bits as bounded() makes them.
  const bool narrow = N <= 65536;
  for (R_xlen_t c = 0; c < ncov; ++c) {
    bool complete = true;
    double total = 0;
    for (int j = 0; j < N; ++j) {
      row[j] = v[c + static_cast<R_xlen_t>(j) * ncov];
      if (std::isnan(row[j])) complete = false;
      total += row[j];
    }
    for (R_xlen_t i = 0; i < ndraw; ++i) {
      double* o = out + c + i * static_cast<R_xlen_t>(ncov);
      if (!complete) {
        *o = NA_REAL;
        continue;
      }
      random_stream s = stream_start(key, static_cast<std::uint64_t>(cv[c]),
                                     static_cast<std::uint32_t>(dr[i]));
      std::memcpy(work, row, static_cast<size_t>(N) * sizeof(double));
      double sum = 0;
      if (narrow) {
        std::uint64_t state = s.state, bits = 0;
        int left = 0;
        for (int t = N - 1; t >= N - small; --t) {
          const std::uint32_t bound = static_cast<std::uint32_t>(t) + 1;
          std::uint32_t m, low;
          do {
            if (left == 0) {
              state += WEYL_STEP;
              bits = mix64(state);
              left = 4;
            }
            m = static_cast<std::uint32_t>(bits & 0xFFFFu) * bound;
            bits >>= 16;
            --left;
            low = m & 0xFFFFu;
            // Lemire's rejection: only products whose low half falls below
            // 2^16 mod bound are drawn again.
          } while (low < bound && low < (0x10000u - bound) % bound);
          const std::uint32_t j = m >> 16;
          sum += work[j];
          work[j] = work[t];
        }
      } else {
        for (int t = N - 1; t >= N - small; --t) {
          const std::uint32_t j = bounded(&s, static_cast<std::uint32_t>(t) + 1);
          sum += work[j];
          work[j] = work[t];
        }
      }
      *o = first_small ? sum : total - sum;
    }
    if (c % 256 == 255) R_CheckUserInterrupt();
  }
  Rf_unprotect(1);
  return result;
}
