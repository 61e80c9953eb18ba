// Gathering a chunk of covariates for the core: each group's rows sorted
// into a group matrix, or all groups pooled side by side for a permutation
// test, each row sorted and every value's column kept. Nothing here scores;
// every result is input for taviccore().
//
// The contract is plain R's sort, bit for bit: a group matrix from
// tavi_gather_sorted() is identical() to m = x[first:last, cols[[g]],
// drop = FALSE], integer values turned into doubles, with its rows sorted by
//   matrix(m[order(row(m), m, method = "radix")], nrow(m), byrow = TRUE)
// in the order sort.h states (tests/testthat/test-prepare.R).
//
// Every entry point checks all its arguments before it allocates its result.
// Scratch memory, the checks' own included, comes from R_alloc(), which R
// reclaims when the .Call returns, also after an error, and no C++ object
// with a destructor is ever alive here: an R error can jump out at any point
// without leaking.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "sort.h"
#include "stream.h"

// ---------------------------------------------------------------------------
// Where a group's observations come from.

// One source matrix and the columns of it that form a group, read as
// doubles; integer NA becomes NA_real_, as storage.mode<- makes it.
struct group_source {
  const double* dx;  // the matrix, when it is double
  const int* ix;     // the matrix, when it is integer
  R_xlen_t nrow;
  const int* col;    // 1-based columns, or null for all columns 1..n
  R_xlen_t n;
};

static inline double int_value(int v) {
  return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
}

static inline R_xlen_t source_offset(const group_source& s, R_xlen_t row, R_xlen_t j) {
  const R_xlen_t c = s.col ? s.col[j] - 1 : j;
  return row + c * s.nrow;
}

static inline double source_value(const group_source& s, R_xlen_t row, R_xlen_t j) {
  const R_xlen_t at = source_offset(s, row, j);
  return s.dx ? s.dx[at] : int_value(s.ix[at]);
}

// Scratch of the row sorts: n + 1 doubles each for the scalar one, and for
// long rows sorted two at a time 2 * (segments * LONG_SEGMENT + 1) doubles each
// in `pair` and `pair_tmp` (null where the build has no paired rows).
struct row_buffers {
  double* row;
  double* nan_buf;
  double* zero_buf;
  double* tmp;
  double* pair;
  double* pair_tmp;
};

// Row `row` of a group, sorted into row `out_row` of its nr-row result.
static void gather_row(const group_source& s, R_xlen_t row, double* out, R_xlen_t out_row,
                       R_xlen_t nr, const row_buffers& b) {
  for (R_xlen_t j = 0; j < s.n; ++j) b.row[j] = source_value(s, row, j);
  sort_row(b.row, s.n, b.nan_buf, b.zero_buf, b.tmp);
  for (R_xlen_t j = 0; j < s.n; ++j) out[out_row + j * nr] = b.row[j];
}

#if TAVI_PAIRED_ROWS
// Columns j0..j1-1 of rows `row` and `row` + 1 of a group, one vector per
// column and +Inf up to P vectors. The sign bit of *nan_mask and
// *neg_zero_mask gets set (and stays set from earlier calls) in a lane that
// holds a NaN (all ones) or a -0 (zero, sign kept) respectively.
static inline void load_pair_columns(const group_source& s, R_xlen_t row, R_xlen_t j0,
                                     R_xlen_t j1, __m128d* w, int P, __m128d* nan_mask,
                                     __m128d* neg_zero_mask) {
  const __m128d zero = _mm_setzero_pd();
  __m128d nan = *nan_mask, neg_zero = *neg_zero_mask;
  for (R_xlen_t j = j0; j < j1; ++j) {
    const R_xlen_t at = source_offset(s, row, j);
    const __m128d v = s.dx ? _mm_loadu_pd(s.dx + at)
                           : _mm_set_pd(int_value(s.ix[at + 1]), int_value(s.ix[at]));
    nan = _mm_or_pd(nan, _mm_cmpunord_pd(v, v));
    neg_zero = _mm_or_pd(neg_zero, _mm_and_pd(_mm_cmpeq_pd(v, zero), v));
    w[j - j0] = v;
  }
  for (R_xlen_t j = j1 - j0; j < P; ++j) w[j] = _mm_set1_pd(R_PosInf);
  *nan_mask = nan;
  *neg_zero_mask = neg_zero;
}

// Rows `row` and `row` + 1 of a group, the whole row in one network of P.
// False when either row holds a NaN or a -0: those rows take the scalar path.
static inline bool load_row_pair(const group_source& s, R_xlen_t row, __m128d* w, int P) {
  __m128d nan = _mm_setzero_pd(), neg_zero = _mm_setzero_pd();
  load_pair_columns(s, row, 0, s.n, w, P, &nan, &neg_zero);
  return _mm_movemask_pd(_mm_or_pd(nan, neg_zero)) == 0;
}

// Restores the order in which the zeros of one row came: the network and
// the merges tie -0 with 0 and may swap them. `v` is the sorted row of n
// values at stride `stride`.
static void restore_zeros(const group_source& s, R_xlen_t row, double* v, R_xlen_t n,
                          R_xlen_t stride) {
  R_xlen_t lo = 0, hi = n;
  while (lo < hi) {
    const R_xlen_t m = lo + (hi - lo) / 2;
    if (v[m * stride] < 0)
      lo = m + 1;
    else
      hi = m;
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    const double a = source_value(s, row, j);
    if (a == 0) v[lo++ * stride] = a;
  }
}

// Rows `row` and `row` + 1 of a group of more than NETWORK_MAX values,
// sorted into rows out_row and out_row + 1 of the nr-row result: segments of
// LONG_SEGMENT through the network two rows at a time, then merged level by
// level, both rows in one pass, the last level straight into the result.
// The last segment's padding (+Inf) sorts to the segment's end and is left
// there. False, with nothing written, when either row
// holds a NaN.
static bool gather_long_pair(const group_source& s, R_xlen_t row, double* out,
                             R_xlen_t out_row, R_xlen_t nr, const row_buffers& b) {
  const R_xlen_t n = s.n;
  __m128d nan = _mm_setzero_pd(), neg_zero = _mm_setzero_pd();
  __m128d w[LONG_SEGMENT];
  for (R_xlen_t j0 = 0; j0 < n; j0 += LONG_SEGMENT) {
    const R_xlen_t m = std::min(LONG_SEGMENT, n - j0);
    // A short last segment goes through a network of its own size.
    const int P = m == LONG_SEGMENT ? static_cast<int>(LONG_SEGMENT) : network_size(m);
    load_pair_columns(s, row, j0, j0 + m, w, P, &nan, &neg_zero);
    if (P == LONG_SEGMENT)
      sort_network<LONG_SEGMENT>(w);
    else
      sort_padded(w, P);
    for (R_xlen_t j = 0; j < m; ++j) _mm_storeu_pd(b.pair + 2 * (j0 + j), w[j]);
  }
  if (_mm_movemask_pd(nan) != 0) return false;
  double* from = b.pair;
  double* to = b.pair_tmp;
  // Only the last run of a level can be shorter than the others; it ends at
  // n, past which the front of its merge finds +Inf.
  _mm_storeu_pd(from + 2 * n, _mm_set1_pd(R_PosInf));
  _mm_storeu_pd(to + 2 * n, _mm_set1_pd(R_PosInf));
  for (R_xlen_t run = LONG_SEGMENT;; run *= 2) {
    if (2 * run >= n) {
      if (2 * run == n)
        merge_pair_runs<true>(from, 0, run, n, out + out_row, nr);
      else
        merge_pair_runs<false>(from, 0, run, n, out + out_row, nr);
      break;
    }
    for (R_xlen_t s0 = 0; s0 < n; s0 += 2 * run) {
      const R_xlen_t mid = std::min(s0 + run, n), end = std::min(s0 + 2 * run, n);
      if (mid == end)
        std::memcpy(to + 2 * s0, from + 2 * s0,
                    static_cast<size_t>(2 * (end - s0)) * sizeof(double));
      else if (end - mid == run)
        merge_pair_runs<true>(from, s0, mid, end, to, 2);
      else
        merge_pair_runs<false>(from, s0, mid, end, to, 2);
    }
    std::swap(from, to);
  }
  const int nz = _mm_movemask_pd(neg_zero);
  if (nz & 1) restore_zeros(s, row, out + out_row, n, nr);
  if (nz & 2) restore_zeros(s, row + 1, out + out_row + 1, n, nr);
  return true;
}
#endif

// The chunk's rows first..first+nr-1 of one group, sorted, into `out`.
static void gather_group(const group_source& s, R_xlen_t first, R_xlen_t nr, double* out,
                         const row_buffers& b) {
  R_xlen_t r = 0;
#if TAVI_PAIRED_ROWS
  if (s.n >= 2 && s.n <= NETWORK_MAX) {
    const int P = network_size(s.n);
    __m128d w[NETWORK_MAX];
    for (; r + 1 < nr; r += 2) {
      if (!load_row_pair(s, first + r, w, P)) {
        gather_row(s, first + r, out, r, nr, b);
        gather_row(s, first + r + 1, out, r + 1, nr, b);
        continue;
      }
      sort_padded(w, P);
      for (R_xlen_t j = 0; j < s.n; ++j) _mm_storeu_pd(out + r + j * nr, w[j]);
    }
  } else if (s.n > NETWORK_MAX) {
    for (; r + 1 < nr; r += 2) {
      if (!gather_long_pair(s, first + r, out, r, nr, b)) {
        gather_row(s, first + r, out, r, nr, b);
        gather_row(s, first + r + 1, out, r + 1, nr, b);
      }
    }
  }
#endif
  for (; r < nr; ++r) gather_row(s, first + r, out, r, nr, b);
}

// The checked inputs of tavi_gather_sorted() and tavi_pool_sorted().
struct chunk_input {
  int k;
  group_source* group;  // k of them, R_alloc'd
  R_xlen_t first;       // 0-based first row
  R_xlen_t nrow;        // rows in the chunk
  R_xlen_t total;       // sum of the group sizes
};

static const char* type_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

// One group's source matrix: a double or integer matrix whose rows include
// the chunk. Returns its dimension attribute.
static SEXP check_source_matrix(SEXP m, const char* name) {
  if (TYPEOF(m) != REALSXP && TYPEOF(m) != INTSXP)
    Rf_error("`%s` must be of type double or integer, not %s", name, type_name(m));
  SEXP dim = matrix_dim(m, name);
  // Expand a compact (ALTREP) vector now, while nothing is held.
  if (TYPEOF(m) == REALSXP)
    (void)REAL(m);
  else
    (void)INTEGER(m);
  return dim;
}

// Checks x, cols, first and last and fills `in`. Every message names the
// argument and the value.
static void check_chunk_input(SEXP x, SEXP cols, SEXP first, SEXP last,
                              chunk_input* in) {
  const bool list_input = TYPEOF(x) == VECSXP;
  if (!list_input && TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)
    Rf_error("`x` must be of type double, integer or list, not %s", type_name(x));
  if (!list_input && TYPEOF(cols) != VECSXP)
    Rf_error("`cols` must be of type list when `x` is a matrix, not %s", type_name(cols));
  if (list_input && cols != R_NilValue && TYPEOF(cols) != VECSXP)
    Rf_error("`cols` must be of type list or NULL, not %s", type_name(cols));
  const R_xlen_t k = list_input ? XLENGTH(x) : XLENGTH(cols);
  if (k < 1)
    Rf_error("`%s` is an empty list, but at least one group is needed",
             list_input ? "x" : "cols");
  if (k > INT_MAX)
    Rf_error("`%s` has %lld elements, but there can be at most %d groups",
             list_input ? "x" : "cols", static_cast<long long>(k), INT_MAX);
  if (list_input && cols != R_NilValue && XLENGTH(cols) != k)
    Rf_error("`cols` has %lld elements, but `x` holds %lld groups",
             static_cast<long long>(XLENGTH(cols)), static_cast<long long>(k));
  const int f = int_scalar(first, "first");
  const int l = int_scalar(last, "last");
  if (f < 1) Rf_error("`first` is %d, but rows are numbered from 1", f);
  if (static_cast<std::int64_t>(l) < static_cast<std::int64_t>(f) - 1)
    Rf_error("`first` is %d and `last` is %d, but `last` must be at least `first` - 1",
             f, l);

  group_source* gs =
      reinterpret_cast<group_source*>(R_alloc(static_cast<size_t>(k), sizeof(group_source)));
  SEXP x_dim = R_NilValue;
  if (!list_input) x_dim = check_source_matrix(x, "x");
  R_xlen_t total = 0;
  const R_xlen_t chunk_rows = static_cast<R_xlen_t>(l) - f + 1;
  for (R_xlen_t g = 0; g < k; ++g) {
    char mname[48], cname[48];
    std::snprintf(mname, sizeof mname, "x[[%lld]]", static_cast<long long>(g + 1));
    std::snprintf(cname, sizeof cname, "cols[[%lld]]", static_cast<long long>(g + 1));
    SEXP m = list_input ? VECTOR_ELT(x, g) : x;
    const char* m_name = list_input ? mname : "x";
    SEXP dim = list_input ? check_source_matrix(m, mname) : x_dim;
    const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    if (l > nrow) Rf_error("`last` is %d, but `%s` has %d rows", l, m_name, nrow);
    group_source& s = gs[g];
    s.dx = TYPEOF(m) == REALSXP ? REAL(m) : nullptr;
    s.ix = TYPEOF(m) == INTSXP ? INTEGER(m) : nullptr;
    s.nrow = nrow;
    s.col = nullptr;
    s.n = ncol;
    if (cols != R_NilValue) {
      SEXP c = VECTOR_ELT(cols, g);
      if (TYPEOF(c) != INTSXP)
        Rf_error("`%s` must be of type integer, not %s", cname, type_name(c));
      const R_xlen_t n = XLENGTH(c);
      if (n > INT_MAX)
        Rf_error("`%s` has %lld entries, but a group can have at most %d observations",
                 cname, static_cast<long long>(n), INT_MAX);
      const int* ci = INTEGER(c);  // expands a compact 1:n now
      for (R_xlen_t j = 0; j < n; ++j) {
        if (ci[j] == NA_INTEGER)
          Rf_error("`%s` has NA at position %lld", cname, static_cast<long long>(j + 1));
        if (ci[j] < 1 || ci[j] > ncol)
          Rf_error("`%s` holds %d at position %lld, but `%s` has %d columns", cname, ci[j],
                   static_cast<long long>(j + 1), m_name, ncol);
      }
      s.col = ci;
      s.n = n;
    }
    // Each result is a chunk_rows x n matrix, at most as large as the rows
    // and columns it is read from; the pooled row must fit a matrix too.
    R_xlen_t cells;
    if (__builtin_mul_overflow(chunk_rows, s.n, &cells) || cells > R_XLEN_T_MAX)
      Rf_error("`%s` selects %lld columns of %lld rows, more than a matrix can hold",
               cols != R_NilValue ? cname : m_name, static_cast<long long>(s.n),
               static_cast<long long>(chunk_rows));
    total += s.n;  // each term below 2^31, k below 2^31: no overflow in 64 bits
  }
  in->k = static_cast<int>(k);
  in->group = gs;
  in->first = f - 1;
  in->nrow = chunk_rows;
  in->total = total;
}

// ---------------------------------------------------------------------------
// Entry points.

// The result of the two gathers: one double matrix per group, nrow x n_g,
// unprotected; `widest` gets the largest n_g, which sizes the row buffers.
static SEXP group_matrices(const chunk_input& in, R_xlen_t* widest) {
  *widest = 0;
  for (int g = 0; g < in.k; ++g) *widest = std::max(*widest, in.group[g].n);
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, in.k));
  for (int g = 0; g < in.k; ++g)
    SET_VECTOR_ELT(result, g,
                   Rf_allocMatrix(REALSXP, static_cast<int>(in.nrow),
                                  static_cast<int>(in.group[g].n)));
  Rf_unprotect(1);
  return result;
}

// A list of k double matrices, the chunk's rows of each group sorted.
extern "C" SEXP tavi_gather_sorted(SEXP x, SEXP cols, SEXP first, SEXP last) {
  chunk_input in;
  check_chunk_input(x, cols, first, last, &in);

  R_xlen_t widest = 0;
  SEXP result = Rf_protect(group_matrices(in, &widest));
  row_buffers b;
  b.row = reinterpret_cast<double*>(R_alloc(widest + 1, 4 * sizeof(double)));
  b.nan_buf = b.row + widest + 1;
  b.zero_buf = b.nan_buf + widest + 1;
  b.tmp = b.zero_buf + widest + 1;
  b.pair = b.pair_tmp = nullptr;
#if TAVI_PAIRED_ROWS
  if (widest > NETWORK_MAX) {
    // The segments, padding included, and one pair more for the +Inf that the
    // merges read past the last run.
    const R_xlen_t slots = 2 * ((widest + LONG_SEGMENT - 1) / LONG_SEGMENT * LONG_SEGMENT + 1);
    b.pair = reinterpret_cast<double*>(R_alloc(slots, 2 * sizeof(double)));
    b.pair_tmp = b.pair + slots;
  }
#endif
  for (int g = 0; g < in.k; ++g)
    gather_group(in.group[g], in.first, in.nrow, REAL(VECTOR_ELT(result, g)), b);
  Rf_unprotect(1);
  return result;
}


// ---------------------------------------------------------------------------
// Ties broken at random (the user API's default, `ties = "random"`).
//
// Every covariate's row (the ranking frame: each group's own columns) is
// replaced by its ranks 1..m among its m numbers, ties broken at random: a
// uniformly random priority permutation of the row's positions, drawn from
// the stream of (seed, covariate number, TIE_DRAW), orders the positions
// whose values are equal (-0 equal to 0). The positions are the frame's
// columns of the one matrix in their order there, or of a list of group
// matrices group after group. A missing value keeps
// its own value, and a row whose numbers are all equal keeps them all: its
// groups do not differ, and breaking its ties would invent an order.
// Scores depend on the values only through their order, so these ranks give
// the row one untied order whose distribution, given the data, treats every
// tied position alike; the same covariate gets the same ranks in every chunk,
// process and function of one analysis.
//
// The contract is tests/testthat/test-ties.R's plain R reference, bit for
// bit: the group matrices of tavi_gather_ranked() are tavi_gather_sorted() of
// the ranked rows, and tavi_pool_ranked() is tavi_pool_sorted() of them.

// The draw number of the tie-breaking stream: relabellings number their
// draws from 1, so no relabelling shares a stream with it.
constexpr std::uint32_t TIE_DRAW = 0;

// The checked `ties` argument and what it takes per row.
struct tie_frame {
  std::uint64_t key;
  const int* rows;   // the covariate number of every row of the chunk
  chunk_input rank;  // the ranking frame, over the same `x`
  // Per group, the position in the ranked row of each column of its source
  // matrix, -1 where the frame has none.
  int** pos;
  double* value;     // the ranked row, by position
  int* perm;         // the priority permutation, and its inverse
  int* inv;
  ranked* buf;
  ranked* nan_buf;
};

// Checks `ties` = list(seed, rows, cols) against the requested input `in`
// and fills `t`; `cols` is the ranking frame's, as `cols` of the requested
// input would be for the groups' own columns. Every requested column must be
// one the frame ranks.
static void check_ties(SEXP ties, SEXP x, SEXP first, SEXP last, const chunk_input& in,
                       tie_frame* t) {
  if (TYPEOF(ties) != VECSXP || XLENGTH(ties) != 3)
    Rf_error("`ties` must be a list of 3 elements (seed, rows, cols), not %s of length %lld",
             type_name(ties), static_cast<long long>(Rf_xlength(ties)));
  t->key = stream_key(VECTOR_ELT(ties, 0));
  SEXP rows = VECTOR_ELT(ties, 1);
  check_type(rows, INTSXP, "ties[[2]]");
  if (XLENGTH(rows) != in.nrow)
    Rf_error("`ties[[2]]` has %lld elements, but the chunk has %lld rows",
             static_cast<long long>(XLENGTH(rows)), static_cast<long long>(in.nrow));
  t->rows = INTEGER(rows);
  char buf[16];
  for (R_xlen_t r = 0; r < in.nrow; ++r)
    if (t->rows[r] == NA_INTEGER || t->rows[r] < 1)
      Rf_error("`ties[[2]]` holds %s at position %lld, but covariates are numbered from 1",
               describe_int(t->rows[r], buf, sizeof buf), static_cast<long long>(r + 1));
  check_chunk_input(x, VECTOR_ELT(ties, 2), first, last, &t->rank);
  if (t->rank.k != in.k && TYPEOF(x) == VECSXP)
    Rf_error("`ties[[3]]` names %d groups, but `x` holds %d", t->rank.k, in.k);
  const R_xlen_t N = t->rank.total;
  if (N > INT_MAX)
    Rf_error("`ties[[3]]` ranks %lld columns, more than a row can hold",
             static_cast<long long>(N));
  const bool list_input = TYPEOF(x) == VECSXP;
  // The position maps: one per source matrix.
  t->pos = reinterpret_cast<int**>(
      R_alloc(static_cast<size_t>(std::max(in.k, t->rank.k)), sizeof(int*)));
  int* shared = nullptr;
  if (!list_input) {
    const R_xlen_t ncol = INTEGER(Rf_getAttrib(x, R_DimSymbol))[1];
    shared = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(ncol) + 1, sizeof(int)));
    for (R_xlen_t c = 0; c < ncol; ++c) shared[c] = -1;
  }
  R_xlen_t at = 0;
  for (int h = 0; h < t->rank.k; ++h) {
    const group_source& s = t->rank.group[h];
    int* map = shared;
    if (list_input) {
      const R_xlen_t ncol = INTEGER(Rf_getAttrib(VECTOR_ELT(x, h), R_DimSymbol))[1];
      map = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(ncol) + 1, sizeof(int)));
      for (R_xlen_t c = 0; c < ncol; ++c) map[c] = -1;
      t->pos[h] = map;
    }
    for (R_xlen_t j = 0; j < s.n; ++j, ++at) {
      const R_xlen_t c = s.col ? s.col[j] - 1 : j;
      if (map[c] != -1)
        Rf_error("`ties[[3]]` ranks column %lld twice, but each column has one rank",
                 static_cast<long long>(c + 1));
      map[c] = list_input ? static_cast<int>(at) : -2;
    }
  }
  if (!list_input) {
    // Positions in the order of the matrix's columns, not of the groups: the
    // ties then fall the same way whatever the groups are called.
    const R_xlen_t ncol = INTEGER(Rf_getAttrib(x, R_DimSymbol))[1];
    int next = 0;
    for (R_xlen_t c = 0; c < ncol; ++c)
      if (shared[c] == -2) shared[c] = next++;
    for (int g = 0; g < std::max(in.k, t->rank.k); ++g) t->pos[g] = shared;
  }
  for (int g = 0; g < in.k; ++g) {
    const group_source& s = in.group[g];
    for (R_xlen_t j = 0; j < s.n; ++j) {
      const R_xlen_t c = s.col ? s.col[j] - 1 : j;
      if (t->pos[g][c] < 0)
        Rf_error("`cols[[%d]]` holds column %lld, which `ties[[3]]` does not rank", g + 1,
                 static_cast<long long>(c + 1));
    }
  }
  t->value = reinterpret_cast<double*>(R_alloc(N + 1, sizeof(double)));
  t->perm = reinterpret_cast<int*>(R_alloc(N + 1, 2 * sizeof(int)));
  t->inv = t->perm + N + 1;
  t->buf = reinterpret_cast<ranked*>(R_alloc(N + 1, 2 * sizeof(ranked)));
  t->nan_buf = t->buf + N + 1;
}

// Row r of the chunk ranked into t->value (by position).
static void rank_row(const tie_frame& t, R_xlen_t r) {
  const R_xlen_t N = t.rank.total;
  const R_xlen_t row = t.rank.first + r;
  R_xlen_t m = 0;
  bool varies = false;
  double first = 0;
  for (int h = 0; h < t.rank.k; ++h) {
    const group_source& s = t.rank.group[h];
    for (R_xlen_t j = 0; j < s.n; ++j) {
      const double v = source_value(s, row, j);
      t.value[t.pos[h][s.col ? s.col[j] - 1 : j]] = v;
      if (std::isnan(v)) continue;
      if (m++ == 0)
        first = v;
      else if (v != first)
        varies = true;
    }
  }
  if (!varies) return;  // all numbers equal (or fewer than two): kept
  // The priority permutation: the Fisher-Yates shuffle of the relabellings,
  // on positions.
  random_stream s = stream_start(t.key, static_cast<std::uint64_t>(t.rows[r]), TIE_DRAW);
  for (R_xlen_t i = 0; i < N; ++i) t.perm[i] = static_cast<int>(i);
  for (R_xlen_t i = N - 1; i > 0; --i) {
    const std::uint32_t j = bounded(&s, static_cast<std::uint32_t>(i) + 1);
    std::swap(t.perm[i], t.perm[j]);
  }
  // In priority order, so that the sort's stable path and its path by `at`
  // agree.
  for (R_xlen_t i = 0; i < N; ++i) {
    const int p = t.perm[i];
    t.buf[p].v = t.value[i];
    t.buf[p].at = p;
    t.inv[p] = static_cast<int>(i);
  }
  // By value, ties by priority; missing values last, where they keep their
  // values.
  sort_ranked_row(t.buf, N, t.nan_buf);
  for (R_xlen_t i = 0; i < m; ++i) t.value[t.inv[t.buf[i].at]] = static_cast<double>(i + 1);
}

// The ranked value of column j of requested group g.
static inline double ranked_value(const tie_frame& t, const chunk_input& in, int g,
                                  R_xlen_t j) {
  const group_source& s = in.group[g];
  const R_xlen_t c = s.col ? s.col[j] - 1 : j;
  return t.value[t.pos[g][c]];
}

// tavi_gather_sorted() of the rows ranked as above.
extern "C" SEXP tavi_gather_ranked(SEXP x, SEXP cols, SEXP first, SEXP last, SEXP ties) {
  chunk_input in;
  check_chunk_input(x, cols, first, last, &in);
  tie_frame t;
  check_ties(ties, x, first, last, in, &t);

  R_xlen_t widest = 0;
  SEXP result = Rf_protect(group_matrices(in, &widest));
  double* row = reinterpret_cast<double*>(R_alloc(widest + 1, 4 * sizeof(double)));
  double* nan_buf = row + widest + 1;
  double* zero_buf = nan_buf + widest + 1;
  double* tmp = zero_buf + widest + 1;
  double** out = reinterpret_cast<double**>(R_alloc(static_cast<size_t>(in.k), sizeof(double*)));
  for (int g = 0; g < in.k; ++g) out[g] = REAL(VECTOR_ELT(result, g));
  const R_xlen_t nr = in.nrow;
  for (R_xlen_t r = 0; r < nr; ++r) {
    rank_row(t, r);
    for (int g = 0; g < in.k; ++g) {
      const R_xlen_t n = in.group[g].n;
      for (R_xlen_t j = 0; j < n; ++j) row[j] = ranked_value(t, in, g, j);
      sort_row(row, n, nan_buf, zero_buf, tmp);
      for (R_xlen_t j = 0; j < n; ++j) out[g][r + j * nr] = row[j];
    }
  }
  Rf_unprotect(1);
  return result;
}

// The pooled matrices of tavi_pool_sorted() and tavi_pool_ranked() must fit
// an R matrix; checked before anything is made.
static void check_pool_size(const chunk_input& in) {
  const R_xlen_t N = in.total;
  R_xlen_t cells;
  if (N > INT_MAX || __builtin_mul_overflow(in.nrow, N, &cells) || cells > R_XLEN_T_MAX)
    Rf_error("`x` pools %lld columns of %lld rows, more than a matrix can hold",
             static_cast<long long>(N), static_cast<long long>(in.nrow));
}

// Every row of the chunk pooled over the groups and sorted, with the pooled
// column each sorted value came from: the values as they are, or (with `t`)
// the row's ranks with ties broken at random.
static SEXP pool_rows(const chunk_input& in, const tie_frame* t) {
  const R_xlen_t N = in.total;
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP names = Rf_allocVector(STRSXP, 2);
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("pooled"));
  SET_STRING_ELT(names, 1, Rf_mkChar("order"));
  const int nr_int = static_cast<int>(in.nrow), n_int = static_cast<int>(N);
  SET_VECTOR_ELT(result, 0, Rf_allocMatrix(REALSXP, nr_int, n_int));
  SET_VECTOR_ELT(result, 1, Rf_allocMatrix(INTSXP, nr_int, n_int));
  double* out = REAL(VECTOR_ELT(result, 0));
  int* where = INTEGER(VECTOR_ELT(result, 1));
  ranked* row = reinterpret_cast<ranked*>(R_alloc(N + 1, 2 * sizeof(ranked)));
  ranked* nan_buf = row + N + 1;

  const R_xlen_t nr = in.nrow;
  for (R_xlen_t r = 0; r < nr; ++r) {
    if (t) rank_row(*t, r);
    R_xlen_t at = 0;
    for (int g = 0; g < in.k; ++g) {
      const group_source& s = in.group[g];
      for (R_xlen_t j = 0; j < s.n; ++j, ++at) {
        row[at].v = t ? ranked_value(*t, in, g, j) : source_value(s, in.first + r, j);
        row[at].at = static_cast<int>(at);
      }
    }
    sort_ranked_row(row, N, nan_buf);
    for (R_xlen_t j = 0; j < N; ++j) {
      out[r + j * nr] = row[j].v;
      where[r + j * nr] = row[j].at + 1;
    }
  }
  Rf_unprotect(1);
  return result;
}

// The chunk's rows of all groups pooled side by side (group 1's columns
// first), each row sorted, and for every sorted position the pooled column
// it came from (1-based): list(pooled = <double matrix>, order = <integer
// matrix>), both nrow x N.
extern "C" SEXP tavi_pool_sorted(SEXP x, SEXP cols, SEXP first, SEXP last) {
  chunk_input in;
  check_chunk_input(x, cols, first, last, &in);
  check_pool_size(in);
  return pool_rows(in, nullptr);
}

// tavi_pool_sorted() of the rows ranked as above.
extern "C" SEXP tavi_pool_ranked(SEXP x, SEXP cols, SEXP first, SEXP last, SEXP ties) {
  chunk_input in;
  check_chunk_input(x, cols, first, last, &in);
  check_pool_size(in);
  tie_frame t;
  check_ties(ties, x, first, last, in, &t);
  return pool_rows(in, &t);
}
