// The ordering score engine: plain arrays in, doubles out.
//
// Nothing here sees an R object or allocates inside the covariate loop. The
// entry point (interface.cpp) checks every argument first, so the engine may
// rely on: every size is a whole number in 1..maxsize, every group number of
// an ordering lies in 1..k, and every element it is told to read lies inside
// its array.
#ifndef TAVI_ENGINE_H
#define TAVI_ENGINE_H

#include <cstddef>
#include <cstdint>

// Signed 64-bit element offsets, the same width as R's R_xlen_t, so that any
// matrix R can hold is indexed correctly.
typedef std::ptrdiff_t tavi_index;

// The library's own value for log(0); sums of it are never clamped.
constexpr double LOG_ZERO = -1e50;
// An lpr entry strictly below this counts as log(0) in the interval table.
constexpr double LOG_ZERO_LIMIT = -1e49;
// How many covariates pass between two progress lines.
constexpr int PROGRESS_STEP = 100000;

// One group's data matrix: element (c, a) lies at x[c + a * nrow].
struct group_matrix {
  const double* x;
  tavi_index nrow;
};

// Everything one call shares across orderings. Column-major tables, 0-based
// groups; `size[g]` is n_g.
struct tavi_problem {
  int k;
  const int* size;            // n_g for g in 0..k-1
  const group_matrix* data;   // one per group
  const double* lpr;          // lpr[g + j * lpr_nrow]
  tavi_index lpr_nrow;
  const double* upr;          // upr[g + j * upr_nrow]
  tavi_index upr_nrow;
  double* const* table;       // interval table: table[g][j * n_g + m]; null if k == 2
};

// Work rows owned by the call: k-1 count rows and k-1 score rows of
// `capacity` entries each, stored back to back.
struct tavi_work {
  int* counts;                // row t at counts + t * capacity
  double* scores;             // row t at scores + t * capacity
  tavi_index capacity;
};

// One ordering, as 0-based group numbers by position (length k).
struct tavi_ordering {
  const int* group;
};

// Entry a of `cnt` (a < nA) becomes the number of b-values at or below a-value
// a, by a forward-only merge walk; a[i] is read at a[i * a_stride].
void count_below(const double* a, tavi_index a_stride, int nA,
                 const double* b, tavi_index b_stride, int nB, int* cnt);

// Score row 0 from the first group's lpr row (read at lpr_row[s * stride]).
void chain_start(const double* lpr_row, tavi_index stride, int n, double* row0);

// next[m] = max over l of prev[l] + T[cnt[l]][m], folded in index order.
void chain_step(const double* prev, int nc, const int* cnt,
                const double* table_g, int nn, double* next);

// max over s of row[s] + upr_row[cnt[s] * stride], folded in index order.
double chain_close(const double* row, int n, const int* cnt,
                   const double* upr_row, tavi_index stride);

// Doubles the interval table block of a group of size n needs, or -1 when
// that count overflows.
tavi_index interval_table_doubles(int n);

// Fill one group's (n+1) x n block of log-differences of its lpr row.
void build_interval_table(const double* lpr_row, tavi_index stride, int n,
                          double* block);

// The value of ordering `ord` at covariate c.
double score_ordering(const tavi_problem& pb, const tavi_ordering& ord,
                      tavi_index c, const tavi_work& w);

// Values of covariates [c_begin, c_end) into out[c_begin..c_end).
void score_covariates(const tavi_problem& pb, const tavi_ordering& ord,
                      tavi_index c_begin, tavi_index c_end,
                      const tavi_work& w, double* out);

#endif
