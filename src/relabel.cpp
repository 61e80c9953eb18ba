// Relabelling the pooled sorted rows of a chunk into groups for a
// permutation test: a given relabelling, or a uniformly random one for each
// covariate from a counter-based generator. Nothing here scores; every
// result is input for taviccore().
//
// Every entry point checks all its arguments before it allocates its result;
// scratch memory comes from R_alloc() and no C++ object with a destructor is
// ever alive here, so an R error can jump out at any point without leaking.
#include <cstdint>
#include <cstring>
#include <utility>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"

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

// The k sorted group matrices of a relabelling of `pooled`, given as
// `labels` (the R wrapper's argument; here group_of, 1-based group numbers).
// Without `order`, group_of[j] is the group of sorted position j, for every
// covariate. With `order` (the index matrix of tavi_pool_sorted()),
// group_of[i] is the group of pooled column i, so the same columns go to the
// same group at every covariate, wherever each covariate's sort put them.
extern "C" SEXP tavi_relabel(SEXP pooled, SEXP sizes, SEXP labels, SEXP order) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;

  check_type(labels, INTSXP, "labels");
  if (XLENGTH(labels) != N)
    Rf_error("`labels` has %lld entries, but `pooled` has %d columns",
             static_cast<long long>(XLENGTH(labels)), N);
  const int* group_of = INTEGER(labels);
  R_xlen_t* count = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  for (int g = 0; g < k; ++g) count[g] = 0;
  for (R_xlen_t j = 0; j < N; ++j) {
    if (group_of[j] == NA_INTEGER)
      Rf_error("`labels[%lld]` is NA", static_cast<long long>(j + 1));
    if (group_of[j] < 1 || group_of[j] > k)
      Rf_error("`labels[%lld]` names group %d, but there are %d groups",
               static_cast<long long>(j + 1), group_of[j], k);
    ++count[group_of[j] - 1];
  }
  for (int g = 0; g < k; ++g)
    if (count[g] != sz[g])
      Rf_error("`labels` names group %d %lld times, but `sizes[%d]` is %d", g + 1,
               static_cast<long long>(count[g]), g + 1, sz[g]);

  const bool by_column = order != R_NilValue;
  const int* ord = nullptr;
  if (by_column) {
    check_type(order, INTSXP, "order");
    SEXP odim = matrix_dim(order, "order");
    if (INTEGER(odim)[0] != ncov || INTEGER(odim)[1] != N)
      Rf_error("`order` is a %d x %d matrix, but `pooled` is %d x %d", INTEGER(odim)[0],
               INTEGER(odim)[1], ncov, N);
    ord = INTEGER(order);
    // Each row must name every column once, or the groups would not
    // get their sizes. seen[i] holds the last row that named column i.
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
  }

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

// A counter-based random stream: the splitmix64 output function applied to a
// Weyl sequence whose start is a bijective hash of (seed, covariate, draw).
// Any covariate's relabelling of any draw can be made on its own, so the
// result does not depend on how covariates are cut into chunks or which
// process makes them.
constexpr std::uint64_t WEYL_STEP = 0x9e3779b97f4a7c15ULL;

static inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each 64-bit output gives two 32-bit draws, the high half first.
struct random_stream {
  std::uint64_t state;
  std::uint32_t spare;
  bool has_spare;
};

// Covariate and draw numbers are below 2^32, so (covariate, draw) packs into
// one word without collisions, and distinct words give distinct starts.
static inline random_stream stream_start(std::uint64_t key, std::uint64_t covariate,
                                         std::uint32_t draw) {
  return random_stream{mix64(key ^ mix64((covariate << 32) | draw)), 0, false};
}

static inline std::uint32_t next32(random_stream* s) {
  if (s->has_spare) {
    s->has_spare = false;
    return s->spare;
  }
  s->state += WEYL_STEP;
  const std::uint64_t z = mix64(s->state);
  s->spare = static_cast<std::uint32_t>(z);
  s->has_spare = true;
  return static_cast<std::uint32_t>(z >> 32);
}

// A uniform integer in 0..bound-1 (bound >= 1): Lemire's multiply-shift with
// rejection of the few low products that would favour some values.
static inline std::uint32_t bounded(random_stream* s, std::uint32_t bound) {
  std::uint64_t m = static_cast<std::uint64_t>(next32(s)) * bound;
  std::uint32_t low = static_cast<std::uint32_t>(m);
  if (low < bound) {
    const std::uint32_t floor = static_cast<std::uint32_t>(-bound) % bound;
    while (low < floor) {
      m = static_cast<std::uint64_t>(next32(s)) * bound;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// Every covariate of `pooled` gets its own uniformly random relabelling of
// its sorted positions, group sizes kept: a Fisher-Yates shuffle of the
// multiset of group numbers, drawn from the stream of (seed, first_cov + c, draw).
extern "C" SEXP tavi_relabel_random(SEXP pooled, SEXP sizes, SEXP seed, SEXP first_cov,
                                    SEXP draw) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;
  check_type(seed, INTSXP, "seed");
  if (XLENGTH(seed) != 2)
    Rf_error("`seed` has %lld elements, but it must hold 2 integers",
             static_cast<long long>(XLENGTH(seed)));
  const int* sd = INTEGER(seed);
  if (sd[0] == NA_INTEGER || sd[1] == NA_INTEGER)
    Rf_error("`seed[%d]` is NA", sd[0] == NA_INTEGER ? 1 : 2);
  const int fc = int_scalar(first_cov, "first_cov");
  const int d = int_scalar(draw, "draw");
  if (fc < 1) Rf_error("`first_cov` is %d, but covariates are numbered from 1", fc);
  if (d < 1) Rf_error("`draw` is %d, but draws are numbered from 1", d);

  double** out = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  R_xlen_t* fill = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  int* start = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(N) + 1, 2 * sizeof(int)));
  int* group_of = start + N + 1;
  SEXP result = alloc_groups(k, sz, ncov, out);

  for (int g = 0, j = 0; g < k; ++g)
    for (int i = 0; i < sz[g]; ++i) start[j++] = g;
  const std::uint64_t key =
      mix64((static_cast<std::uint64_t>(static_cast<std::uint32_t>(sd[0])) << 32 |
             static_cast<std::uint32_t>(sd[1])) ^ WEYL_STEP);
  const double* p = REAL(pooled);
  for (R_xlen_t c = 0; c < ncov; ++c) {
    random_stream s = stream_start(key, static_cast<std::uint64_t>(fc) + c,
                                   static_cast<std::uint32_t>(d));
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
