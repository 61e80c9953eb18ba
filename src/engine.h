// The ordering score engine: plain arrays in, doubles out.
//
// Nothing here sees an R object or allocates inside the covariate loop. The
// entry point (interface.cpp) checks every argument first, so the engine may
// rely on: every size is a whole number in 1..maxsize, every group number of
// an ordering lies in 1..k, and every element it is told to read lies inside
// its array.
//
// Work is organised in chunks of orderings. A chunk is scored covariate by
// covariate: the rank counts of every neighbouring pair the chunk uses are
// computed once per covariate and shared by all its orderings, and the data
// rows of that covariate are read from the column-major matrices once. The
// values do not depend on how orderings are grouped into chunks.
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
  double* const* table;       // interval table blocks, see interval_table_stride; null if k == 2
};

// The interval table block of a group of size n has n + 1 rows of
// interval_table_stride(n) doubles: row j, column m at block[j * stride + m].
// Columns n..stride-1 are padding (LOG_ZERO) so that rows can be read in
// whole vectors.
inline tavi_index interval_table_stride(int n) {
  return (static_cast<tavi_index>(n) + 3) / 4 * 4;
}

// Doubles the interval table block of a group of size n needs, or -1 when
// that count overflows.
tavi_index interval_table_doubles(int n);

// Fill one group's block of log-differences of its lpr row (read at
// lpr_row[m * stride]).
void build_interval_table(const double* lpr_row, tavi_index stride, int n,
                          double* block);

// Entry a of `cnt` (a < nA) becomes the number of b-values at or below a-value
// a, exactly as a forward-only merge walk gives it. Both rows are contiguous,
// a[nA] is readable and b holds NaN from nB up to at least 8 entries;
// `sorted` says a row ascends and holds no NaN, which lets the counts be found
// by faster means than the plain walk (same result).
enum tavi_isa { TAVI_ISA_PORTABLE = 0, TAVI_ISA_SSE2 = 1, TAVI_ISA_AVX = 2 };
void count_below(const double* a, int nA, bool a_sorted, const double* b, int nB,
                 bool b_sorted, int* cnt, tavi_isa isa);

// Copy a group's lpr row (read at lpr_row[s * stride]) into the contiguous
// start row of a chain.
void chain_start(const double* lpr_row, tavi_index stride, int n, double* row0);

// Instruction set used by the transitions, chosen once per call.
tavi_isa tavi_detect_isa();

// max over s of row[s] + upr_row[cnt[s]], folded in index order.
double chain_close(const double* row, int n, const int* cnt, const double* upr_row);

// Work memory of the engine for one call, carved from one block.
struct tavi_scratch {
  int k;
  int capacity;               // maxsize
  tavi_isa isa;
  int row_stride;             // capacity + 1, at least 8
  double* rows;               // k rows of row_stride: data values at the covariate
  unsigned char* sorted;      // per group: its row ascends with no NaN
  double* lpr_rows;           // k contiguous lpr rows (capacity each)
  double* lpr_suffix;         // k rows of capacity + 1: entry l is the greatest non-NaN
                              // lpr[l..n-1] + LOG_ZERO, -Inf at n
  double* upr_rows;           // k contiguous upr rows (capacity + 1 each)
  tavi_index row_cap;         // capacity rounded up to whole vectors
  int block_cap;              // covariates scored per block
  double* scores;             // per block covariate: score rows 1..k-2 (row_cap each)
  // Neighbouring pairs of the current chunk, each with its count row.
  int nslots, slot_cap;
  int* slot_a;
  int* slot_b;
  int* slot_rev;              // slot of the reverse pair, or -1
  int* slot_counts;           // per block covariate: slot_cap rows of capacity
  unsigned char* group_used;  // per group: read by the chunk
  // Orderings of the current chunk.
  int n_ord, ord_cap;
  int* ord_group;             // ord_cap x k, 0-based groups
  int* ord_slot;              // ord_cap x (k-1), slot of each pair
  int* ord_shared;            // positions shared with the ordering before it
  double** ord_out;           // result vector of each ordering
};

// Bytes tavi_scratch_init needs for k groups of up to `capacity` members, or
// -1 on overflow.
tavi_index tavi_scratch_bytes(int k, int capacity);

// Lay the scratch out in `mem` (tavi_scratch_bytes long) and fill the
// contiguous lpr and upr rows.
void tavi_scratch_init(tavi_scratch* s, void* mem, const tavi_problem& pb, int capacity);

// Empty the chunk.
void chunk_clear(tavi_scratch* s);

// Add an ordering (k 0-based group numbers) whose values go to out[c]. It
// returns false, leaving the chunk as it was, when the chunk is full; an
// empty chunk always takes it.
bool chunk_add(tavi_scratch* s, const tavi_problem& pb, const int* ordering, double* out);

// Score every ordering of the chunk at covariates [c_begin, c_end): per
// block of covariates, rank counts (count_below), then per ordering its
// transitions (chain_step) and close (chain_close), in engine.cpp.
void score_covariates(const tavi_problem& pb, tavi_scratch* s, tavi_index c_begin,
                      tavi_index c_end);

#endif
