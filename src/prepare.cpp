// Data preparation for the core: gathering a chunk of covariates into sorted
// group matrices, pooling a chunk for a permutation test, and relabelling the
// pooled rows into groups. Nothing here scores; every result is input for
// taviccore().
//
// The contract is the R layer's own path, bit for bit: a group matrix from
// tavi_gather_sorted() is identical() to
//   sort_rows(x[first:last, cols[[g]], drop = FALSE])
// after integer values are turned into doubles, and sort_rows() orders each
// row by order(row(x), x, method = "radix"). That order is stable, ties -0
// with 0, and puts every NaN (NA included, whatever its payload) after all
// numbers, in the order the NaNs came. sort_row() and sort_ranked_row()
// below keep that rule; tests/testthat/test-prepare.R holds them to it.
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

// ---------------------------------------------------------------------------
// Sorting rows.
//
// Short rows are sorted by a sorting network of compare-exchanges with no
// branches, padded with +Inf up to the network's size. Where the
// instruction set allows, two neighbouring rows run through the network
// together, one in each half of a vector register; their values are loaded
// straight from the columns, so no row is ever gathered by hand. A network
// is not stable, but among numbers the only ties it could reorder visibly
// are -0 and 0, and NaN cannot go through min/max at all: rows holding a
// NaN or a -0 take the scalar path, which sets the NaNs aside and puts the
// zeros back in their order.
//
// Long rows go two at a time through networks of 64 and are then merged,
// both rows in one branch-free pass per level. Here only a NaN sends the
// pair to the scalar path; a row with a -0 has its zeros put back in the
// order they came once it is sorted.

// Batcher's odd-even merge network on N inputs, as (a, b) pairs to
// compare-exchange in turn.
struct exchange {
  int a, b;
};

template <int N>
struct batcher {
  static constexpr int size() {
    int c = 0;
    for (int p = 1; p < N; p *= 2)
      for (int k = p; k >= 1; k /= 2)
        for (int j = k % p; j + k < N; j += 2 * k)
          for (int i = 0; i < k && i + j + k < N; ++i)
            if ((i + j) / (p * 2) == (i + j + k) / (p * 2)) ++c;
    return c;
  }
  struct list {
    exchange e[size()];
  };
  static constexpr list pairs() {
    list out{};
    int c = 0;
    for (int p = 1; p < N; p *= 2)
      for (int k = p; k >= 1; k /= 2)
        for (int j = k % p; j + k < N; j += 2 * k)
          for (int i = 0; i < k && i + j + k < N; ++i)
            if ((i + j) / (p * 2) == (i + j + k) / (p * 2)) out.e[c++] = {i + j, i + j + k};
    return out;
  }
};

// A build with TAVI_ISA_CAP=0 (see tools/sanitize.sh) takes the portable
// path, so that it is tested on machines that would not choose it.
#if defined(__SSE2__) && !(defined(TAVI_ISA_CAP) && TAVI_ISA_CAP == 0)
#include <emmintrin.h>
#define TAVI_PAIRED_ROWS 1
// minsd/maxsd: the compiler turns the plain ?: form into branches.
static inline void exchange_values(double& a, double& b) {
  const __m128d x = _mm_set_sd(a), y = _mm_set_sd(b);
  a = _mm_cvtsd_f64(_mm_min_sd(x, y));
  b = _mm_cvtsd_f64(_mm_max_sd(x, y));
}
static inline void exchange_values(__m128d& a, __m128d& b) {
  const __m128d lo = _mm_min_pd(a, b);
  b = _mm_max_pd(a, b);
  a = lo;
}
#else
#define TAVI_PAIRED_ROWS 0
static inline void exchange_values(double& a, double& b) {
  const double lo = b < a ? b : a;
  b = b < a ? a : b;
  a = lo;
}
#endif

template <int N, typename T, std::size_t... I>
static inline void run_network(T* w, std::index_sequence<I...>) {
  static constexpr typename batcher<N>::list P = batcher<N>::pairs();
  (exchange_values(w[P.e[I].a], w[P.e[I].b]), ...);
}

template <int N, typename T>
static inline void sort_network(T* w) {
  run_network<N>(w, std::make_index_sequence<batcher<N>::size()>{});
}

// The network for m inputs is Batcher's for the next power of two with the
// exchanges that touch the padding left out (they would never move it), cut
// to a multiple of 4 or 8 so that little padding goes through it.
constexpr R_xlen_t NETWORK_MAX = 64;
static inline int network_size(R_xlen_t m) {
  if (m <= 8) return 8;
  if (m <= 32) return static_cast<int>((m + 3) / 4 * 4);
  return static_cast<int>((m + 7) / 8 * 8);
}

template <typename T>
static inline void sort_padded(T* w, int P) {
  switch (P) {
    case 8: sort_network<8>(w); break;
    case 12: sort_network<12>(w); break;
    case 16: sort_network<16>(w); break;
    case 20: sort_network<20>(w); break;
    case 24: sort_network<24>(w); break;
    case 28: sort_network<28>(w); break;
    case 32: sort_network<32>(w); break;
    case 40: sort_network<40>(w); break;
    case 48: sort_network<48>(w); break;
    case 56: sort_network<56>(w); break;
    default: sort_network<64>(w); break;
  }
}

// Sorts v[0..m) of numbers (no NaN) by value through a network; -0 and 0
// may come out in any order, which the caller repairs.
static void sort_numbers_short(double* v, R_xlen_t m) {
  double w[NETWORK_MAX];
  const int P = network_size(m);
  for (int i = 0; i < P; ++i) w[i] = i < m ? v[i] : R_PosInf;
  sort_padded(w, P);
  std::memcpy(v, w, static_cast<size_t>(m) * sizeof(double));
}

// `right` ? b : a, without a branch: a merge takes either side at random,
// and the compiler turns a plain ?: on doubles into a jump.
static inline double pick(bool right, double b, double a) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(right);
  ua = (ub & m) | (ua & ~m);
  std::memcpy(&a, &ua, sizeof a);
  return a;
}

// Longer rows: blocks of 32 through the network, then merged pairwise
// without branches; `tmp` holds m doubles.
static void sort_numbers_long(double* v, R_xlen_t m, double* tmp) {
  const R_xlen_t B = 32;
  for (R_xlen_t s = 0; s < m; s += B) sort_numbers_short(v + s, std::min(B, m - s));
  double* from = v;
  double* to = tmp;
  for (R_xlen_t w = B; w < m; w *= 2) {
    for (R_xlen_t s = 0; s < m; s += 2 * w) {
      const R_xlen_t mid = std::min(s + w, m), end = std::min(s + 2 * w, m);
      R_xlen_t i = s, j = mid, o = s;
      while (i < mid && j < end) {
        const bool right = from[j] < from[i];
        to[o++] = pick(right, from[j], from[i]);
        j += right;
        i += !right;
      }
      while (i < mid) to[o++] = from[i++];
      while (j < end) to[o++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != v) std::memcpy(v, from, static_cast<size_t>(m) * sizeof(double));
}

// Sorts v[0..n) ascending in the radix order of R. `nan_buf`, `zero_buf`
// and `tmp` hold n doubles each. The NaNs are set aside in their order and
// put back after the numbers; a run of -0 and 0 is written back in the order
// it came.
static void sort_row(double* v, R_xlen_t n, double* nan_buf, double* zero_buf,
                     double* tmp) {
  R_xlen_t m = 0, n_nan = 0, n_zero = 0, n_neg_zero = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double a = v[i];
    if (std::isnan(a)) {
      nan_buf[n_nan++] = a;
      continue;
    }
    if (a == 0) {
      zero_buf[n_zero++] = a;
      n_neg_zero += std::signbit(a) ? 1 : 0;
    }
    v[m++] = a;
  }
  if (m <= NETWORK_MAX)
    sort_numbers_short(v, m);
  else
    sort_numbers_long(v, m, tmp);
  if (n_neg_zero > 0 && n_neg_zero < n_zero) {
    double* z = std::lower_bound(v, v + m, 0.0, [](double a, double b) { return a < b; });
    std::memcpy(z, zero_buf, static_cast<size_t>(n_zero) * sizeof(double));
  }
  if (n_nan > 0) std::memcpy(v + m, nan_buf, static_cast<size_t>(n_nan) * sizeof(double));
}

// Insertion sort takes the pooled rows up to this length: it is stable, so
// the columns of tied values come out in order at no cost.
constexpr R_xlen_t INSERTION_MAX = 24;

// A value and its column in the pooled row.
struct ranked {
  double v;
  int at;
};

// Sorts r[0..n) by value in the radix order of R, recording where each value
// came from. Stability is part of the result here (the columns of tied values
// must come out in ascending order), so ties are broken by the column, which
// is what a stable sort of the row in column order gives. `nan_buf` holds n
// entries.
static void sort_ranked_row(ranked* r, R_xlen_t n, ranked* nan_buf) {
  R_xlen_t m = 0, n_nan = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(r[i].v))
      nan_buf[n_nan++] = r[i];
    else
      r[m++] = r[i];
  }
  if (m <= INSERTION_MAX) {
    for (R_xlen_t i = 1; i < m; ++i) {
      const ranked a = r[i];
      R_xlen_t j = i;
      for (; j > 0 && a.v < r[j - 1].v; --j) r[j] = r[j - 1];
      r[j] = a;
    }
  } else {
    std::sort(r, r + m, [](const ranked& a, const ranked& b) {
      return a.v < b.v || (a.v == b.v && a.at < b.at);  // -0 == 0: by column
    });
  }
  if (n_nan > 0) std::memcpy(r + m, nan_buf, static_cast<size_t>(n_nan) * sizeof(ranked));
}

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
// long rows sorted two at a time 2 * (blocks * LONG_BLOCK + 1) doubles each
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

// Long rows sorted two at a time go through the network in blocks of this
// many values before they are merged.
constexpr R_xlen_t LONG_BLOCK = 64;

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

// Merges the sorted runs [s, mid) and [mid, end) of two rows stored side by
// side (value i of the first row at from[2 * i], of the second at
// from[2 * i + 1]) into to[o * stride] and to[o * stride + 1], o = s..end-1.
// Nothing branches on the data, and four independent chains run in one
// loop: each row is merged from the front (smallest first, half of the
// outputs) and from the back (largest first, the rest), the front taking
// the left value on a tie and the back the right one, so that the halves
// meet as one stable merge would have it.
//
// The left run is never shorter than the right one, so neither chain can
// use the left run up before its last step. With `equal` the runs have the
// same length and the right one cannot be used up early either. Otherwise
// from[2 * end] and from[2 * end + 1] must hold +Inf, which the front reads
// once the right run is used up and never takes, and the back checks for
// the end of the right run itself.
template <bool equal>
static inline void merge_pair_runs(const double* from, R_xlen_t s, R_xlen_t mid,
                                   R_xlen_t end, double* to, R_xlen_t stride) {
  const R_xlen_t half = (end - s) / 2;
  R_xlen_t i0 = s, j0 = mid, i1 = s, j1 = mid;                  // fronts
  R_xlen_t p0 = mid - 1, q0 = end - 1, p1 = mid - 1, q1 = end - 1;  // backs
  R_xlen_t e = end - 1;
  for (R_xlen_t o = s; o < s + half; ++o, --e) {
    const double a0 = from[2 * i0], b0 = from[2 * j0];
    const double a1 = from[2 * i1 + 1], b1 = from[2 * j1 + 1];
    const double c0 = from[2 * p0], d0 = from[2 * q0];
    const double c1 = from[2 * p1 + 1], d1 = from[2 * q1 + 1];
    // Bitwise operators, not && and ||: a branch here would go either way
    // at random.
    const bool r0 = b0 < a0;
    const bool r1 = b1 < a1;
    const bool l0 = equal ? c0 > d0 : (q0 < mid) | (c0 > d0);
    const bool l1 = equal ? c1 > d1 : (q1 < mid) | (c1 > d1);
    to[o * stride] = pick(r0, b0, a0);
    to[o * stride + 1] = pick(r1, b1, a1);
    to[e * stride] = pick(l0, c0, d0);
    to[e * stride + 1] = pick(l1, c1, d1);
    j0 += r0;
    i0 += !r0;
    j1 += r1;
    i1 += !r1;
    p0 -= l0;
    q0 -= !l0;
    p1 -= l1;
    q1 -= !l1;
  }
  if ((end - s) % 2 == 1) {  // the middle value, one more step from the back
    const double c0 = from[2 * p0], d0 = from[2 * q0];
    const double c1 = from[2 * p1 + 1], d1 = from[2 * q1 + 1];
    to[e * stride] = pick((q0 < mid) | (c0 > d0), c0, d0);
    to[e * stride + 1] = pick((q1 < mid) | (c1 > d1), c1, d1);
  }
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
// sorted into rows out_row and out_row + 1 of the nr-row result: blocks of
// LONG_BLOCK through the network two rows at a time, then merged level by
// level, both rows in one pass, the last level straight into the result.
// The last block's padding (+Inf) sorts to the block's end and is left
// there. False, with nothing written, when either row
// holds a NaN.
static bool gather_long_pair(const group_source& s, R_xlen_t row, double* out,
                             R_xlen_t out_row, R_xlen_t nr, const row_buffers& b) {
  const R_xlen_t n = s.n;
  __m128d nan = _mm_setzero_pd(), neg_zero = _mm_setzero_pd();
  __m128d w[LONG_BLOCK];
  for (R_xlen_t j0 = 0; j0 < n; j0 += LONG_BLOCK) {
    const R_xlen_t m = std::min(LONG_BLOCK, n - j0);
    // A short last block goes through a network of its own size.
    const int P = m == LONG_BLOCK ? static_cast<int>(LONG_BLOCK) : network_size(m);
    load_pair_columns(s, row, j0, j0 + m, w, P, &nan, &neg_zero);
    if (P == LONG_BLOCK)
      sort_network<LONG_BLOCK>(w);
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
  for (R_xlen_t width = LONG_BLOCK;; width *= 2) {
    if (2 * width >= n) {
      if (2 * width == n)
        merge_pair_runs<true>(from, 0, width, n, out + out_row, nr);
      else
        merge_pair_runs<false>(from, 0, width, n, out + out_row, nr);
      break;
    }
    for (R_xlen_t s0 = 0; s0 < n; s0 += 2 * width) {
      const R_xlen_t mid = std::min(s0 + width, n), end = std::min(s0 + 2 * width, n);
      if (mid == end)
        std::memcpy(to + 2 * s0, from + 2 * s0,
                    static_cast<size_t>(2 * (end - s0)) * sizeof(double));
      else if (end - mid == width)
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

// A list of k double matrices, the chunk's rows of each group sorted.
extern "C" SEXP tavi_gather_sorted(SEXP x, SEXP cols, SEXP first, SEXP last) {
  chunk_input in;
  check_chunk_input(x, cols, first, last, &in);

  R_xlen_t widest = 0;
  for (int g = 0; g < in.k; ++g) widest = std::max(widest, in.group[g].n);
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, in.k));
  for (int g = 0; g < in.k; ++g)
    SET_VECTOR_ELT(result, g,
                   Rf_allocMatrix(REALSXP, static_cast<int>(in.nrow),
                                  static_cast<int>(in.group[g].n)));
  row_buffers b;
  b.row = reinterpret_cast<double*>(R_alloc(widest + 1, 4 * sizeof(double)));
  b.nan_buf = b.row + widest + 1;
  b.zero_buf = b.nan_buf + widest + 1;
  b.tmp = b.zero_buf + widest + 1;
  b.pair = b.pair_tmp = nullptr;
#if TAVI_PAIRED_ROWS
  if (widest > NETWORK_MAX) {
    // The blocks, padding included, and one pair more for the +Inf that the
    // merges read past the last run.
    const R_xlen_t slots = 2 * ((widest + LONG_BLOCK - 1) / LONG_BLOCK * LONG_BLOCK + 1);
    b.pair = reinterpret_cast<double*>(R_alloc(slots, 2 * sizeof(double)));
    b.pair_tmp = b.pair + slots;
  }
#endif
  for (int g = 0; g < in.k; ++g)
    gather_group(in.group[g], in.first, in.nrow, REAL(VECTOR_ELT(result, g)), b);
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
  const R_xlen_t N = in.total;
  R_xlen_t cells;
  if (N > INT_MAX || __builtin_mul_overflow(in.nrow, N, &cells) || cells > R_XLEN_T_MAX)
    Rf_error("`x` pools %lld columns of %lld rows, more than a matrix can hold",
             static_cast<long long>(N), static_cast<long long>(in.nrow));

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
    R_xlen_t at = 0;
    for (int g = 0; g < in.k; ++g) {
      const group_source& s = in.group[g];
      for (R_xlen_t j = 0; j < s.n; ++j, ++at) {
        row[at].v = source_value(s, in.first + r, j);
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

// ---------------------------------------------------------------------------
// Relabelling pooled sorted rows.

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
// group lab[j] (0-based), after the positions of that group before it. Rows
// that ascend in `pooled` ascend in every group.
static inline void scatter_row(const double* pooled, R_xlen_t ncov, R_xlen_t N,
                               R_xlen_t c, const int* lab, int k, double* const* out,
                               R_xlen_t* fill) {
  for (int g = 0; g < k; ++g) fill[g] = c;
  for (R_xlen_t j = 0; j < N; ++j) {
    const int g = lab[j];
    out[g][fill[g]] = pooled[c + j * ncov];
    fill[g] += ncov;
  }
}

// The k sorted group matrices of a relabelling of `pooled`. Without `order`,
// labels[j] is the group of sorted position j, for every covariate. With
// `order` (the index matrix of tavi_pool_sorted()), labels[i] is the group of
// pooled column i, so the same columns go to the same group at every
// covariate, wherever each covariate's sort put them.
extern "C" SEXP tavi_relabel(SEXP pooled, SEXP sizes, SEXP labels, SEXP order) {
  const pooled_shape shape = check_pooled(pooled, sizes);
  const int ncov = shape.ncov, N = shape.N, k = shape.k;
  const int* sz = shape.sz;

  check_type(labels, INTSXP, "labels");
  if (XLENGTH(labels) != N)
    Rf_error("`labels` has %lld entries, but `pooled` has %d columns",
             static_cast<long long>(XLENGTH(labels)), N);
  const int* lab = INTEGER(labels);
  R_xlen_t* count = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  for (int g = 0; g < k; ++g) count[g] = 0;
  for (R_xlen_t j = 0; j < N; ++j) {
    if (lab[j] == NA_INTEGER)
      Rf_error("`labels[%lld]` is NA", static_cast<long long>(j + 1));
    if (lab[j] < 1 || lab[j] > k)
      Rf_error("`labels[%lld]` names group %d, but there are %d groups",
               static_cast<long long>(j + 1), lab[j], k);
    ++count[lab[j] - 1];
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
    // Each row must be a permutation of the columns, or the groups would not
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
          Rf_error("`order` row %lld holds %d twice, but each row must be a permutation "
                   "of 1..%d",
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
      const int g = lab[j] - 1;
      std::memcpy(out[g] + count[g] * ncov, p + j * ncov,
                  static_cast<size_t>(ncov) * sizeof(double));
      ++count[g];
    }
  } else {
    int* row_lab = reinterpret_cast<int*>(R_alloc(static_cast<size_t>(N) + 1, sizeof(int)));
    for (R_xlen_t c = 0; c < ncov; ++c) {
      for (R_xlen_t j = 0; j < N; ++j) row_lab[j] = lab[ord[c + j * ncov] - 1] - 1;
      scatter_row(p, ncov, N, c, row_lab, k, out, count);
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
// multiset of labels, drawn from the stream of (seed, first_cov + c, draw).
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
  int* lab = start + N + 1;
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
    std::memcpy(lab, start, static_cast<size_t>(N) * sizeof(int));
    for (int i = N - 1; i > 0; --i) {
      const std::uint32_t j = bounded(&s, static_cast<std::uint32_t>(i) + 1);
      std::swap(lab[i], lab[j]);
    }
    scatter_row(p, ncov, N, c, lab, k, out, fill);
  }
  Rf_unprotect(1);
  return result;
}
