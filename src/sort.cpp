// The scalar row sorts: rows that hold a NaN or a -0, rows that a build
// without paired rows sorts one at a time, and the pooled rows of a
// permutation test, whose sort must also say where each value came from.
// The order they keep is the one stated in sort.h.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <R.h>
#include <Rinternals.h>

#include "sort.h"

// Sorts v[0..m) of numbers (no NaN) by value through a network; -0 and 0
// may come out in any order, which the caller repairs.
static void sort_numbers_short(double* v, R_xlen_t m) {
  double w[NETWORK_MAX];
  const int P = network_size(m);
  for (int i = 0; i < P; ++i) w[i] = i < m ? v[i] : R_PosInf;
  sort_padded(w, P);
  std::memcpy(v, w, static_cast<size_t>(m) * sizeof(double));
}

// Longer rows: segments of 32 through the network, then merged pairwise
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
void sort_row(double* v, R_xlen_t n, double* nan_buf, double* zero_buf,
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

// Sorts r[0..n) by value in the radix order of R, recording where each value
// came from. Stability is part of the result here (the columns of tied values
// must come out in ascending order), so ties are broken by the column, which
// is what a stable sort of the row in column order gives. `nan_buf` holds n
// entries.
void sort_ranked_row(ranked* r, R_xlen_t n, ranked* nan_buf) {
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
