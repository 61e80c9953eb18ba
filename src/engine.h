// The ordering score engine: plain arrays in, doubles out.
//
// The contract everything here obeys: every value and every printed line of
// a call equals, bit for bit (NaN versus number, signed zero, each message
// line), what the plain-R reference model of the tests gives
// (tests/testthat/helper-reference.R), and the literal baseline in
// bench/baseline is the same algorithm written down with no optimisation.
// Every shortcut below (shared rank counts, searches instead of the walk,
// skipped LOG_ZERO candidates, vector kernels, whole-row transitions for
// small groups, merged runs of equal counts, the structured row-maximum
// search for large groups) gives the same bits, for the
// reason written beside it, and the differential runs against the reference
// and the baseline check it; lines that look odd only because of the
// contract say so with "[bits]".
//
// Nothing here sees an R object or allocates inside the covariate loop. The
// entry point (interface.cpp) checks every argument first, so the engine may
// rely on: every size is a whole number in 1..maxsize, every group number of
// an ordering lies in 1..k, and every element it is told to read lies inside
// its array.
//
// Words: a "batch" is a set of orderings scored together; a "block" is a run
// of consecutive covariates scored together; an interval "table" is one
// group's (n + 1) x n log-differences; a "panel" is a run of table columns
// that a transition holds in registers. A "width" is the padded length of a
// row; "nrow" is the row count of a column-major matrix. The R layer's
// words (covariate, ordering, lpr and upr, relabelling, tie class, chunk,
// unit, draw plan) are in R/glossary.R.
//
// A batch is scored block by block of covariates: the rank counts of every
// neighbouring pair the batch uses are computed once per covariate and
// shared by all its orderings, and the data rows of that covariate are read
// from the column-major matrices once. The values do not depend on how
// orderings are grouped into batches.
//
// The environment variable TAVI_ENGINE_PATHS, read once per call, turns the
// merged runs and the structured search off ("exhaustive": the reference
// path of the differential runs and benchmarks) or on at any size where
// their preconditions hold ("eager", for tests); see engine_paths in
// engine.cpp.
//
// Work memory of one call is one region laid out by interface.cpp (see
// memory_layout_of() there), which the R layer asks for through
// tavi_work_bytes() before a call. The engine's part of it is its scratch,
// tavi_scratch_bytes(k, M) long for M = maxsize, in the order of layout() in
// engine.cpp, sized by the budgets written there.
// The tables dominate for large groups: 3 groups of 20000 take 9.6 GB, 3
// groups of 4000 (with their column copies) 0.58 GB.

#ifndef TAVI_ENGINE_H
#define TAVI_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "constants.h"

// Signed 64-bit element offsets, the same width as R's R_xlen_t, so that any
// matrix R can hold is indexed correctly.
typedef std::ptrdiff_t tavi_index;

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
  double* const* table;       // interval tables, see interval_table_width; null if k == 2
  bool strict;                // rank counts take the next group's values strictly below
                              // (see count_below), except at covariates whose values
                              // are all equal (see strict_at); false is the core's rule
};

// Whether the strict counts apply at a covariate whose k groups' values are
// `value(g, a)`: unless every value of every group equals the first one (NaN
// never does). A covariate without two different values has no order to
// find, so it keeps the core's rule, under which every ordering of such a
// row is impossible, rather than tying all orderings at a finite score that
// every relabelling would reproduce.
template <typename Value>
inline bool strict_at(bool strict, int k, const int* size, Value value) {
  if (!strict) return false;
  const double first = value(0, 0);
  if (first != first) return true;
  for (int g = 0; g < k; ++g)
    for (int a = 0; a < size[g]; ++a)
      if (!(value(g, a) == first)) return true;
  return false;
}

// The interval table of a group of size n has n + 1 rows of
// width = interval_table_width(n) doubles: row j, column m at
// table[j * width + m]. Columns n..width-1 are padding (LOG_ZERO) so that
// rows can be read in whole vectors.
inline tavi_index interval_table_width(int n) {
  return (static_cast<tavi_index>(n) + 3) / 4 * 4;
}

// After the rows, build_interval_table leaves what the transitions need to
// know about the table: a head of TABLE_META_HEAD flags; for each row j in
// 0..n a bound on the rounding error of its entries left of the diagonal
// (structured_step in engine.cpp says what it bounds); and, for groups of
// TRIANGLE_MIN..TRIANGLE_MAX, the entries left of the diagonal once more,
// column by column (column m's rows 0..m-1 from m(m-1)/2 on), which the
// structured search reads down a column. That copy is half the rows'
// size; the largest groups go without it (the search then reads the rows).
constexpr int TABLE_META_HEAD = 4;
constexpr int TABLE_META_STRUCTURED = 0;  // 1: the row-maximum search may run
constexpr int TABLE_META_NAN_FREE = 1;    // 1: no entry is NaN
// 1: every entry is finite and every row never decreases along its columns
// 0..n-1 (its LOG_ZERO part included), which the close over runs needs
constexpr int TABLE_META_RISING = 2;
// the greatest row error bound of the rows 0..n-2, which reach a column
constexpr int TABLE_META_ERROR_MAX = 3;
constexpr int TRIANGLE_MIN = 512;
constexpr int TRIANGLE_MAX = 4096;
inline tavi_index table_error_doubles(int n) {
  return (TABLE_META_HEAD + static_cast<tavi_index>(n) + 1 + 3) / 4 * 4;
}
inline tavi_index table_triangle_doubles(int n) {
  if (n < TRIANGLE_MIN || n > TRIANGLE_MAX) return 0;
  return (static_cast<tavi_index>(n) * (n - 1) / 2 + 3) / 4 * 4;
}
inline tavi_index table_meta_doubles(int n) {
  return table_error_doubles(n) + table_triangle_doubles(n);
}
inline const double* interval_table_meta(const double* table, int n) {
  return table + (static_cast<tavi_index>(n) + 1) * interval_table_width(n);
}
// The column-by-column copy, or null.
inline const double* interval_table_triangle(const double* table, int n) {
  if (table_triangle_doubles(n) == 0) return nullptr;
  return interval_table_meta(table, n) + table_error_doubles(n);
}

// Doubles the interval table of a group of size n needs (its rows and what
// follows them), or -1 when that count overflows.
tavi_index interval_table_doubles(int n);

// Fill one group's table of log-differences of its lpr row (read at
// lpr_row[m * lpr_nrow]).
void build_interval_table(const double* lpr_row, tavi_index lpr_nrow, int n,
                          double* table);

// The interval tables of k groups of the given sizes, one after another:
// the doubles they need together (-1 when that count overflows), and their
// building in `cells` (that long), group g's from row g of `lpr` (read at
// lpr[g + m * lpr_nrow]) and its start stored in table[g]. Each table is a
// whole number of cache lines long, so in a region that starts on one,
// every table does. Every entry point sizes and builds its tables here.
tavi_index interval_tables_doubles(int k, const int* size);
void build_interval_tables(const double* lpr, tavi_index lpr_nrow, int k, const int* size,
                           double* cells, double** table);

// Appends `count` elements of `bytes` each to a layout at 64-byte alignment:
// *offset becomes the part's start and *at its end. False on a negative
// count or an overflow. The engine's scratch (layout() in engine.cpp) and
// taviccore()'s work memory (memory_layout_of() in interface.cpp) are laid
// out with it.
inline bool place(std::int64_t* at, std::int64_t* offset, std::int64_t count,
                  std::int64_t bytes) {
  std::int64_t len;
  if (count < 0 || __builtin_mul_overflow(count, bytes, &len)) return false;
  *offset = (*at + 63) / 64 * 64;
  return !__builtin_add_overflow(*offset, len, at);
}

// One covariate's values of a group, n of them at x[a * nrow], copied to the
// contiguous `row`; true when they ascend and hold no NaN, which lets the
// rank counts take their faster means (count_below). Every scorer reads a
// covariate's data rows through it.
inline bool gather_row(const double* x, tavi_index nrow, int n, double* row) {
  double last = x[0];
  bool ok = last == last;
  row[0] = last;
  for (int a = 1; a < n; ++a) {
    const double v = x[a * nrow];
    ok &= last <= v;
    row[a] = v;
    last = v;
  }
  return ok;
}

// The runs of equal neighbours of a gathered row: 1 + the places where a
// value differs from the one before it (a NaN differs from everything).
// Equal neighbours get equal rank counts against any other row, so a count
// row over this group has at most that many runs.
inline int value_runs(const double* row, int n) {
  int r = 1;
  for (int a = 1; a < n; ++a) r += row[a] != row[a - 1];
  return r;
}

// The instruction sets the kernels are built for, chosen at run time.
enum tavi_isa { TAVI_ISA_PORTABLE = 0, TAVI_ISA_SSE2 = 1, TAVI_ISA_AVX = 2 };

// The rank counts of one neighbouring pair: entry a of `cnt` (a < nA)
// becomes the number of b-values at or below a-value a ("below" in the
// operation's name includes ties), exactly as a forward-only merge walk gives
// it; with `strict`, the number strictly below it (the walk stepping only
// past smaller b-values), under which a tie never rules a link out: equal
// values may sit in either order (the callers apply it as strict_at() says). Both rows are contiguous, a[nA] is readable and b holds NaN from nB up
// to at least 8 entries; `a_sorted` and `b_sorted` say a row ascends and holds
// no NaN, which lets the counts be found by faster means than the plain walk
// (same result).
void count_below(const double* a, int nA, bool a_sorted, const double* b, int nB,
                 bool b_sorted, int* cnt, tavi_isa isa, bool strict);

// Copy a group's lpr row (read at lpr_row[s * lpr_nrow]) into the
// contiguous start row of a chain.
void chain_start(const double* lpr_row, tavi_index lpr_nrow, int n, double* row0);

// Instruction set used by the transitions, chosen once per call.
tavi_isa tavi_detect_isa();

// One transition for covariates 0..nb-1 (nb <= 16): row q of `next` (at
// next + q * next_q) becomes, for m < n_next, the max over l < n_prev of
// prev[l] + table[cnt[l] * width + m] (prev at prev + q * prev_q, cnt at
// cnt + q * cnt_q), folded in index order with the strictly-greater rule.
// `next` rows hold interval_table_width(n_next) doubles. prev_suffix is
// the suffix-maximum row of prev when prev is an lpr row, or null (same
// result either way).
void chain_step(int nb, int n_prev, int n_next, const double* prev, tavi_index prev_q,
                const double* prev_suffix, const int* cnt, tavi_index cnt_q,
                const double* table, double* next, tavi_index next_q, tavi_isa isa);

// max over s of row[s] + upr_row[cnt[s]], folded in index order with the
// strictly-greater rule.
double chain_close(const double* row, int n, const int* cnt, const double* upr_row);

// Work memory of the engine for one call, carved from one region.
struct tavi_scratch {
  int k;
  int maxsize;                // the largest group size
  tavi_isa isa;
  int data_width;             // maxsize + 1, at least 8
  double* rows;               // k rows of data_width: data values at the covariate
  unsigned char* sorted;      // per group: its row ascends with no NaN
  int* value_runs;            // per block covariate, per group: its row's runs of
                              // equal neighbours (gather_row)
  double* lpr_rows;           // k contiguous lpr rows (maxsize each)
  double* lpr_suffix;         // k rows of maxsize + 1: entry l is the greatest non-NaN
                              // lpr[l..n-1] + LOG_ZERO, -Inf at n
  double* upr_rows;           // k contiguous upr rows (maxsize + 1 each)
  tavi_index score_width;     // maxsize rounded up to whole vectors
  int block_covariates;       // covariates scored per block
  double* scores;             // per block covariate: score rows 1..k-2 (score_width each)
  double* run_prev;           // per block covariate: maxsize + 1 representatives of
  int* run_cnt;               // a transition's runs of equal counts, and their counts
  double* search_work;        // 7 (maxsize + 1): the structured search's rows and columns
  // Neighbouring pairs of the current batch, each with its count row.
  int nslots, max_slots;
  int* slot_a;
  int* slot_b;
  int* slot_rev;              // slot of the reverse pair, or -1
  int* slot_counts;           // per block covariate: max_slots rows of maxsize
  unsigned char* group_used;  // per group: read by the batch
  // Orderings of the current batch.
  int n_ord, max_orderings;
  int* ord_group;             // max_orderings x k, 0-based groups
  int* ord_slot;              // max_orderings x (k-1), slot of each pair
  int* ord_shared;            // positions shared with the ordering before it
  double** ord_out;           // result vector of each ordering
  // The closes met from the end (close_met_block in engine.cpp), or null when
  // the call's shape never takes them: per block covariate and pair slot,
  // CLOSE_ENTRY(maxsize) doubles (the pair's row maxima and their bounds),
  // whether they are made for the current block (0 not yet, 1 made, 2
  // declined), and per slot the orderings of the batch that close on it.
  double* close_h;
  unsigned char* close_h_done;
  int* close_uses;
};

// Bytes tavi_scratch_init needs for k groups of up to `maxsize` members, or
// -1 on overflow.
tavi_index tavi_scratch_bytes(int k, int maxsize);

// Lay the scratch out in `mem` (tavi_scratch_bytes long) and fill the
// contiguous lpr and upr rows.
void tavi_scratch_init(tavi_scratch* s, void* mem, const tavi_problem& pb, int maxsize);

// Empty the batch.
void batch_clear(tavi_scratch* s);

// Add an ordering (k 0-based group numbers) whose values go to out[c]. It
// returns false, leaving the batch as it was, when the batch is full; an
// empty batch always takes it.
bool batch_add(tavi_scratch* s, const int* ordering, double* out);

// Score every ordering of the batch at covariates [c_begin, c_end): per
// block of covariates, rank counts (count_below), then per ordering
// (score_ordering) its transitions (chain_step, or chain_step_small when both
// groups have at most 8 observations) and close (chain_close), in
// engine.cpp.
void score_covariates(const tavi_problem& pb, tavi_scratch* s, tavi_index c_begin,
                      tavi_index c_end);

#endif
