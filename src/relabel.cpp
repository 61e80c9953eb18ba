// Relabelling the pooled sorted rows of a chunk into groups for a
// permutation test: a given relabelling, or a uniformly random one for each
// covariate from a counter-based generator; and the rank sums of
// order_support(). The null statistics, relabelled and scored in one call,
// are in null_max.cpp, on the checks shared here (relabel.h).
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
#include "relabel.h"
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

pooled_shape check_pooled(SEXP pooled, SEXP sizes) {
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

// See relabel.h.
const int* check_order(SEXP order, int ncov, int N) {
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

covariate_numbers check_covariates(SEXP first_cov, int ncov) {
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


void* alloc_scratch(std::int64_t count, std::int64_t bytes) {
  std::int64_t len;
  if (count < 0 || __builtin_mul_overflow(count, bytes, &len) || len > PTRDIFF_MAX - 64)
    Rf_error("Tavi could not allocate work memory for the null statistics");
  return R_alloc(static_cast<size_t>(len > 0 ? len : 1), 1);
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
