// The row sorts of the data preparation: sorting networks and merges on raw
// arrays of doubles, for src/gather.cpp. Nothing here reads an R object.
//
// The contract is R's own radix order, bit for bit: each row ordered as
// order(row(x), x, method = "radix") orders it. That order is stable, ties -0
// with 0, and puts every NaN (NA included, whatever its payload) after all
// numbers, in the order the NaNs came. sort_row() and sort_ranked_row() keep
// that rule, and so do the paired paths of src/gather.cpp built from the
// pieces below; tests/testthat/test-prepare.R holds them to it.

#ifndef TAVI_SORT_H
#define TAVI_SORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <R.h>
#include <Rinternals.h>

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
inline void exchange_values(double& a, double& b) {
  const __m128d x = _mm_set_sd(a), y = _mm_set_sd(b);
  a = _mm_cvtsd_f64(_mm_min_sd(x, y));
  b = _mm_cvtsd_f64(_mm_max_sd(x, y));
}
inline void exchange_values(__m128d& a, __m128d& b) {
  const __m128d lo = _mm_min_pd(a, b);
  b = _mm_max_pd(a, b);
  a = lo;
}
#else
#define TAVI_PAIRED_ROWS 0
inline void exchange_values(double& a, double& b) {
  const double lo = b < a ? b : a;
  b = b < a ? a : b;
  a = lo;
}
#endif

template <int N, typename T, std::size_t... I>
inline void run_network(T* w, std::index_sequence<I...>) {
  static constexpr typename batcher<N>::list P = batcher<N>::pairs();
  (exchange_values(w[P.e[I].a], w[P.e[I].b]), ...);
}

template <int N, typename T>
inline void sort_network(T* w) {
  run_network<N>(w, std::make_index_sequence<batcher<N>::size()>{});
}

// The network for m inputs is Batcher's for the next power of two with the
// exchanges that touch the padding left out (they would never move it), cut
// to a multiple of 4 or 8 so that little padding goes through it.
constexpr R_xlen_t NETWORK_MAX = 64;
inline int network_size(R_xlen_t m) {
  if (m <= 8) return 8;
  if (m <= 32) return static_cast<int>((m + 3) / 4 * 4);
  return static_cast<int>((m + 7) / 8 * 8);
}

template <typename T>
inline void sort_padded(T* w, int P) {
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

// `right` ? b : a, without a branch: a merge takes either side at random,
// and the compiler turns a plain ?: on doubles into a jump.
inline double pick(bool right, double b, double a) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t m = 0 - static_cast<std::uint64_t>(right);
  ua = (ub & m) | (ua & ~m);
  std::memcpy(&a, &ua, sizeof a);
  return a;
}

// Long rows sorted two at a time go through the network in segments of this
// many values before they are merged.
constexpr R_xlen_t LONG_SEGMENT = 64;

#if TAVI_PAIRED_ROWS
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
inline void merge_pair_runs(const double* from, R_xlen_t s, R_xlen_t mid,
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

#endif

// A value and its column in the pooled row.
struct ranked {
  double v;
  int at;
};

// Sorts v[0..n) ascending in the radix order of R. `nan_buf`, `zero_buf`
// and `tmp` hold n doubles each.
void sort_row(double* v, R_xlen_t n, double* nan_buf, double* zero_buf, double* tmp);

// Sorts r[0..n) by value in the radix order of R, ties by column, recording
// where each value came from. `nan_buf` holds n entries.
void sort_ranked_row(ranked* r, R_xlen_t n, ranked* nan_buf);

#endif
