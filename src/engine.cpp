#include "engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVI_X86_64 1
#include <immintrin.h>
#define TAVI_TARGET_AVX __attribute__((target("avx")))
#endif

// ---------------------------------------------------------------------------
// Interval table

tavi_index interval_table_doubles(int n) {
  // (n + 1) * stride in 64 bits cannot overflow for n < 2^31, but the byte
  // count the allocator sees must also fit.
  const std::int64_t cells = (static_cast<std::int64_t>(n) + 1) * interval_table_stride(n);
  if (cells > PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double))) return -1;
  return static_cast<tavi_index>(cells);
}

void build_interval_table(const double* lpr_row, tavi_index stride, int n,
                          double* block) {
  const tavi_index width = interval_table_stride(n);
  for (int j = 0; j <= n; ++j) {
    double* out = block + static_cast<tavi_index>(j) * width;
    for (int m = 0; m < n; ++m) {
      if (j >= m) {
        out[m] = LOG_ZERO;
        continue;
      }
      const double a = lpr_row[m * stride];
      const double b = lpr_row[j * stride];
      if (a < LOG_ZERO_LIMIT) {
        out[m] = LOG_ZERO;
      } else if (b < LOG_ZERO_LIMIT) {
        out[m] = a;
      } else {
        // Kept literally (no log1p/expm1): equal entries give -Inf and a
        // decreasing pair gives NaN, and both are part of the result.
        out[m] = std::log(1.0 - std::exp(b - a)) + a;
      }
    }
    for (tavi_index m = n; m < width; ++m) out[m] = LOG_ZERO;
  }
}

// ---------------------------------------------------------------------------
// Rank counts

// How many of b[0..nB-1] (ascending, no NaN, nB >= 1) are <= x: a search
// whose steps depend only on nB, so searches for different x overlap.
static inline int count_at_or_below(const double* b, int nB, double x) {
  const double* base = b;
  int n = nB;
  while (n > 1) {
    const int half = n >> 1;
    base = base[half] <= x ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - b) + (*base <= x);
}

// The same search for eight a-values at once: every search halves the same
// ranges, so they run in lockstep and their loads overlap instead of waiting
// on one another.
static void count_searches(const double* a, int nA, const double* b, int nB, int* cnt) {
  if (nA < 8) {
    for (int i = 0; i < nA; ++i) cnt[i] = count_at_or_below(b, nB, a[i]);
    return;
  }
  // The last eight start at nA - 8, redoing a few counts of the group
  // before them (with the same result) rather than searching one by one.
  for (int i = 0;; i = i + 16 <= nA ? i + 8 : nA - 8) {
    const double* base[8];
    double x[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
      base[r] = b;
      x[r] = a[i + r];
    }
    int n = nB;
    while (n > 1) {
      const int half = n >> 1;
#pragma GCC unroll 8
      for (int r = 0; r < 8; ++r) base[r] = base[r][half] <= x[r] ? base[r] + half : base[r];
      n -= half;
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      cnt[i + r] = static_cast<int>(base[r] - b) + (*base[r] <= x[r]);
    if (i + 8 == nA) break;
  }
}

// Sorted rows, small b: compare a-value against all b-values at once. b holds
// NaN from nB up to 8 entries, and NaN never counts.
#ifdef TAVI_X86_64
TAVI_TARGET_AVX static void count_few_avx(const double* a, int nA, const double* b,
                                          int* cnt) {
  const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
  for (int i = 0; i < nA; ++i) {
    const __m256d x = _mm256_broadcast_sd(a + i);
    const int m0 = _mm256_movemask_pd(_mm256_cmp_pd(b0, x, _CMP_LE_OQ));
    const int m1 = _mm256_movemask_pd(_mm256_cmp_pd(b1, x, _CMP_LE_OQ));
    cnt[i] = __builtin_popcount(m0) + __builtin_popcount(m1);
  }
}
#endif

// Sorted rows: the merge walk run on two halves of the a-row at once, the
// second half starting where the walk would stand. Both walks are written
// without branches; a[nA] is readable and b[nB] is a NaN sentinel.
static void count_two_walks(const double* a, int nA, const double* b, int nB, int* cnt) {
  const int half = nA / 2;
  int i0 = 0, j0 = 0, e0 = half;
  int i1 = half, j1 = count_at_or_below(b, nB, a[half - 1]), e1 = nA;
  int sink[2];
  for (;;) {
    const bool act0 = i0 < e0, act1 = i1 < e1;
    if (!(act0 | act1)) break;
    const bool adv0 = act0 & (a[i0] >= b[j0]);
    const bool adv1 = act1 & (a[i1] >= b[j1]);
    *(act0 ? cnt + i0 : sink) = j0;
    *(act1 ? cnt + i1 : sink + 1) = j1;
    j0 += adv0;
    i0 += act0 & !adv0;
    j1 += adv1;
    i1 += act1 & !adv1;
  }
}

// Sorted rows, from the counts of the reverse pair: rev[j] (j < nB) is the
// number of a-values at or below b-value j. Take off the a-values equal to
// it and L = rev[j] - ties is the number strictly below; b-value j is at or
// below a-value i exactly when L <= i. So a histogram of L and its running
// sum give the counts, and the ties are looked up on the b side, which is
// the shorter row when this is used: the loop runs over its values.
//
// A b-value equal to the one before it has the same L, so only the first of
// a run of equal b-values walks down the a-values equal to it: each run of
// equal a-values is walked at most once, and heavily tied rows (integer
// data) cost nA + nB steps instead of one tie run per b-value.
static void count_from_reverse(const double* a, int nA, const double* b, int nB,
                               const int* rev, int* cnt) {
  for (int i = 0; i < nA; ++i) cnt[i] = 0;
  int v = 0;
  for (int j = 0; j < nB; ++j) {
    const double y = b[j];
    if (j == 0 || y != b[j - 1]) {
      v = rev[j];
      while (v > 0 && a[v - 1] == y) --v;
    }
    if (v < nA) ++cnt[v];
  }
  int run = 0;
  for (int i = 0; i < nA; ++i) {
    run += cnt[i];
    cnt[i] = run;
  }
}

static int ceil_log2(int n) {
  int r = 0;
  while ((1 << r) < n && r < 30) ++r;
  return r;
}

void count_below(const double* a, int nA, bool a_sorted, const double* b, int nB,
                 bool b_sorted, int* cnt, tavi_isa isa) {
  if (a_sorted && b_sorted) {
    // With both rows ascending and free of NaN, the walk below stops, for
    // each a-value, exactly after the b-values at or below it, so any way of
    // counting those gives the walk's row.
#ifdef TAVI_X86_64
    if (nB <= 8 && isa == TAVI_ISA_AVX) {
      count_few_avx(a, nA, b, cnt);
      return;
    }
#else
    (void)isa;
#endif
    if (nA < 4 || nA * ceil_log2(nB + 1) <= 8 * (nA + nB)) {
      count_searches(a, nA, b, nB, cnt);
    } else {
      count_two_walks(a, nA, b, nB, cnt);
    }
    return;
  }
  // The cursor only moves forward: an unsorted row still gives a
  // non-decreasing count row. A NaN on either side fails the comparison and
  // so holds the cursor where it is.
  int j = 0;
  for (int i = 0; i < nA; ++i) {
    const double ai = a[i];
    while (j < nB && ai >= b[j]) ++j;
    cnt[i] = j;
  }
}

// ---------------------------------------------------------------------------
// Chain

void chain_start(const double* lpr_row, tavi_index stride, int n, double* row0) {
  for (int s = 0; s < n; ++s) row0[s] = lpr_row[s * stride];
}

double chain_close(const double* row, int n, const int* cnt, const double* upr_row) {
  double v = row[0] + upr_row[cnt[0]];
  for (int s = 1; s < n; ++s) {
    const double cand = upr_row[cnt[s]] + row[s];
    if (cand > v) v = cand;
  }
  return v;
}

// A transition is computed in blocks of columns held in registers while the
// loop runs down the previous row. Column m's candidates fold in the order
// l = 0, 1, ... with "replace only when greater", which is what maxpd does
// with the candidate as its first operand, so NaN and signed zeros come out
// as in a plain column-by-column fold.
//
// T[j][m] is LOG_ZERO whenever j >= m, and count rows never decrease, so for
// a block whose last column is mlast every l from the first one with
// cnt[l] >= mlast onwards contributes exactly prev[l] + LOG_ZERO to every
// column of the block. Those candidates are folded once, into `suffix`,
// without reading the table: folding them from -Inf keeps the greatest
// non-NaN one (equal ones have equal bits, see step_block), and merging
// that into a column whose fold started at l = 0 gives what continuing the
// column's own fold would have given.

#ifdef TAVI_X86_64
template <int V>
TAVI_TARGET_AVX static void block_avx(const double* prev, const int* cnt, int rows,
                                      const double* tcol, tavi_index stride, double suffix,
                                      double* dst) {
  __m256d acc[V];
  {
    const __m256d p = _mm256_broadcast_sd(prev);
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * stride;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i) acc[i] = _mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i));
  }
  for (int l = 1; l < rows; ++l) {
    const __m256d p = _mm256_broadcast_sd(prev + l);
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * stride;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i)
      acc[i] = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i)), acc[i]);
  }
  const __m256d s = _mm256_set1_pd(suffix);
#pragma GCC unroll 12
  for (int i = 0; i < V; ++i) _mm256_storeu_pd(dst + 4 * i, _mm256_max_pd(s, acc[i]));
}

TAVI_TARGET_AVX static void block_avx_any(int width, const double* prev, const int* cnt,
                                          int rows, const double* tcol, tavi_index stride,
                                          double suffix, double* dst) {
  switch (width / 4) {
    case 1: block_avx<1>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 2: block_avx<2>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 3: block_avx<3>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 4: block_avx<4>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 5: block_avx<5>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 6: block_avx<6>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 7: block_avx<7>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 8: block_avx<8>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 9: block_avx<9>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 10: block_avx<10>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 11: block_avx<11>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    default: block_avx<12>(prev, cnt, rows, tcol, stride, suffix, dst); break;
  }
}

template <int V>
static void block_sse2(const double* prev, const int* cnt, int rows, const double* tcol,
                       tavi_index stride, double suffix, double* dst) {
  __m128d acc[V];
  {
    const __m128d p = _mm_set1_pd(prev[0]);
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * stride;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i) acc[i] = _mm_add_pd(p, _mm_loadu_pd(t + 2 * i));
  }
  for (int l = 1; l < rows; ++l) {
    const __m128d p = _mm_set1_pd(prev[l]);
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * stride;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i)
      acc[i] = _mm_max_pd(_mm_add_pd(p, _mm_loadu_pd(t + 2 * i)), acc[i]);
  }
  const __m128d s = _mm_set1_pd(suffix);
#pragma GCC unroll 12
  for (int i = 0; i < V; ++i) _mm_storeu_pd(dst + 2 * i, _mm_max_pd(s, acc[i]));
}

static void block_sse2_any(int width, const double* prev, const int* cnt, int rows,
                           const double* tcol, tavi_index stride, double suffix,
                           double* dst) {
  switch (width / 2) {
    case 2: block_sse2<2>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 4: block_sse2<4>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 6: block_sse2<6>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 8: block_sse2<8>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    case 10: block_sse2<10>(prev, cnt, rows, tcol, stride, suffix, dst); break;
    default: block_sse2<12>(prev, cnt, rows, tcol, stride, suffix, dst); break;
  }
}
#endif

static void block_portable(int width, const double* prev, const int* cnt, int rows,
                           const double* tcol, tavi_index stride, double suffix,
                           double* dst) {
  double acc[12];
  {
    const double p = prev[0];
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * stride;
    for (int i = 0; i < width; ++i) acc[i] = p + t[i];
  }
  for (int l = 1; l < rows; ++l) {
    const double p = prev[l];
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * stride;
    for (int i = 0; i < width; ++i) {
      const double cand = p + t[i];
      acc[i] = cand > acc[i] ? cand : acc[i];
    }
  }
  for (int i = 0; i < width; ++i) dst[i] = suffix > acc[i] ? suffix : acc[i];
}

tavi_isa tavi_detect_isa() {
#ifdef TAVI_X86_64
  __builtin_cpu_init();
  tavi_isa isa = __builtin_cpu_supports("avx") ? TAVI_ISA_AVX : TAVI_ISA_SSE2;
#else
  tavi_isa isa = TAVI_ISA_PORTABLE;
#endif
#ifdef TAVI_ISA_CAP
  // Test builds set a cap so that the narrower kernels, which this machine
  // would otherwise never pick, run the whole test suite too.
  if (isa > TAVI_ISA_CAP) isa = static_cast<tavi_isa>(TAVI_ISA_CAP);
#endif
  return isa;
}

// Columns per block: as many as the registers hold (a power of two: this
// runs for every transition, and a division here costs more than a small
// transition's arithmetic).
static inline int block_shift(tavi_isa isa) {
  return isa == TAVI_ISA_AVX ? 5 : (isa == TAVI_ISA_SSE2 ? 4 : 3);
}

// Blocks of a row of `stride` columns. Columns left over after the whole
// blocks are a block of their own, unless they are at most half a block:
// then the last block takes them (up to 1.5 blocks, which the registers
// still hold), which saves a pass down the previous row for a few columns.
static inline int block_count(tavi_index stride, int shift) {
  const int whole = static_cast<int>(stride >> shift);
  const int rest = static_cast<int>(stride & ((1 << shift) - 1));
  return whole + (rest > 0 && (whole == 0 || 2 * rest > (1 << shift)));
}

// Column block b of a transition. *l and *suffix carry the LOG_ZERO rows
// from block b + 1 (nc and -Inf before the last block): blocks run from the
// last to the first so that the suffix only ever grows. When prev is a
// group's lpr row, prev_suffix is its row of suffix maxima (see
// tavi_scratch), which gives the suffix without folding; else null.
static inline void step_block(int b, int last_block, int shift, tavi_index stride, int nn,
                              const double* prev, const double* prev_suffix,
                              const int* cnt, const double* table_g,
                              int* l_io, double* suffix_io, double* next, tavi_isa isa) {
  const int block = 1 << shift;
  const int m0 = b * block;
  const int width = static_cast<int>(b == last_block ? stride - m0 : block);
  const int mlast = (m0 + width < nn ? m0 + width : nn) - 1;
  int l = *l_io;
  double suffix = *suffix_io;
  if (prev_suffix) {
    // The rows that join the suffix are those from the first l with
    // cnt[l] >= mlast on (count rows never decrease): a short tail is
    // walked, a long one found by a search.
    if (l > 8 && cnt[l - 8] >= mlast) {
      const int* base = cnt;
      int n = l;
      while (n > 1) {
        const int half = n >> 1;
        base = base[half - 1] < mlast ? base + half : base;
        n -= half;
      }
      const int first = static_cast<int>(base - cnt) + (*base < mlast);
      l = first > 1 ? first : 1;
    } else {
      while (l > 1 && cnt[l - 1] >= mlast) --l;
    }
    suffix = prev_suffix[l];
  } else {
    while (l > 1 && cnt[l - 1] >= mlast) {
      --l;
      // x is never -0 (a sum is -0 only when both terms are), so candidates
      // that compare equal have the same bits and the fold may keep either:
      // written as maxsd's rule, it runs without a compare-and-blend chain.
      const double x = prev[l] + LOG_ZERO;
      suffix = x > suffix ? x : suffix;
    }
  }
  *l_io = l;
  *suffix_io = suffix;
  double* dst = next + m0;
#ifdef TAVI_X86_64
  if (isa == TAVI_ISA_AVX)
    block_avx_any(width, prev, cnt, l, table_g + m0, stride, suffix, dst);
  else if (isa == TAVI_ISA_SSE2)
    block_sse2_any(width, prev, cnt, l, table_g + m0, stride, suffix, dst);
  else
#endif
    block_portable(width, prev, cnt, l, table_g + m0, stride, suffix, dst);
}

// ---------------------------------------------------------------------------
// Scratch and chunks

// Most covariates scored per block (the step state of each is kept on the
// stack).
constexpr int BLOCK_COVARIATES_MAX = 16;

namespace {

// Count rows of all the pairs one chunk may hold, at most this many ints.
constexpr std::int64_t SLOT_BUDGET = 1 << 18;
// Orderings per chunk, and at most this many ints of chunk bookkeeping.
constexpr std::int64_t CHUNK_ORDERINGS = 1024;
constexpr std::int64_t CHUNK_BUDGET = 1 << 18;
// Covariates whose counts are kept at once: each ordering then runs through
// a block of covariates with its tables hot, and every pair is counted once
// per covariate for the whole chunk. At most this many ints of counts.
constexpr std::int64_t BLOCK_COVARIATES = BLOCK_COVARIATES_MAX;
constexpr std::int64_t BLOCK_BUDGET = 1 << 16;

struct scratch_layout {
  std::int64_t rows, sorted, lpr_rows, lpr_suffix, upr_rows, scores, slot_a, slot_b, slot_rev, slot_counts,
      group_used, ord_group, ord_slot, ord_shared, ord_out, total;
  int slot_cap, ord_cap, block_cap, row_stride;
};

// Appends `count` elements of `bytes` each at 64-byte alignment; false on
// overflow.
bool place(std::int64_t* at, std::int64_t* offset, std::int64_t count, std::int64_t bytes) {
  std::int64_t size;
  if (__builtin_mul_overflow(count, bytes, &size)) return false;
  *offset = (*at + 63) / 64 * 64;
  return !__builtin_add_overflow(*offset, size, at);
}

bool layout(int k, int capacity, scratch_layout* L) {
  const std::int64_t kk = k, cap = capacity;
  const std::int64_t pairs = kk * (kk - 1);
  std::int64_t slots = SLOT_BUDGET / (cap > 0 ? cap : 1);
  if (slots > pairs) slots = pairs;
  if (slots < kk - 1) slots = kk - 1;
  std::int64_t ords = CHUNK_BUDGET / kk;
  if (ords > CHUNK_ORDERINGS) ords = CHUNK_ORDERINGS;
  if (ords < 1) ords = 1;
  std::int64_t block = BLOCK_BUDGET / (slots * (cap > 0 ? cap : 1));
  if (block > BLOCK_COVARIATES) block = BLOCK_COVARIATES;
  if (block < 1) block = 1;
  // Data rows hold a NaN after the last value (and up to 8 entries), which
  // the rank counts use as a sentinel.
  const std::int64_t rstride = cap + 1 > 8 ? cap + 1 : 8;
  if (rstride > INT32_MAX) return false;
  L->slot_cap = static_cast<int>(slots);
  L->ord_cap = static_cast<int>(ords);
  L->block_cap = static_cast<int>(block);
  L->row_stride = static_cast<int>(rstride);
  const std::int64_t score_rows = kk > 2 ? kk - 2 : 1;
  std::int64_t at = 0;
  return place(&at, &L->rows, kk * rstride, sizeof(double)) &&
         place(&at, &L->sorted, kk, 1) &&
         place(&at, &L->lpr_rows, kk * cap, sizeof(double)) &&
         place(&at, &L->lpr_suffix, kk * (cap + 1), sizeof(double)) &&
         place(&at, &L->upr_rows, kk * (cap + 1), sizeof(double)) &&
         place(&at, &L->scores, block * score_rows * interval_table_stride(capacity),
               sizeof(double)) &&
         place(&at, &L->slot_a, slots, sizeof(int)) &&
         place(&at, &L->slot_b, slots, sizeof(int)) &&
         place(&at, &L->slot_rev, slots, sizeof(int)) &&
         place(&at, &L->slot_counts, block * slots * cap, sizeof(int)) &&
         place(&at, &L->group_used, kk, 1) &&
         place(&at, &L->ord_group, ords * kk, sizeof(int)) &&
         place(&at, &L->ord_slot, ords * (kk - 1), sizeof(int)) &&
         place(&at, &L->ord_shared, ords, sizeof(int)) &&
         place(&at, &L->ord_out, ords, sizeof(double*)) &&
         (L->total = at + 64, L->total <= PTRDIFF_MAX);
}

}  // namespace

tavi_index tavi_scratch_bytes(int k, int capacity) {
  scratch_layout L;
  if (!layout(k, capacity, &L)) return -1;
  return static_cast<tavi_index>(L.total);
}

void tavi_scratch_init(tavi_scratch* s, void* mem, const tavi_problem& pb, int capacity) {
  scratch_layout L;
  layout(pb.k, capacity, &L);
  char* base = static_cast<char*>(mem);
  base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
  s->k = pb.k;
  s->capacity = capacity;
  s->isa = tavi_detect_isa();
  s->row_stride = L.row_stride;
  s->rows = reinterpret_cast<double*>(base + L.rows);
  s->sorted = reinterpret_cast<unsigned char*>(base + L.sorted);
  s->lpr_rows = reinterpret_cast<double*>(base + L.lpr_rows);
  s->lpr_suffix = reinterpret_cast<double*>(base + L.lpr_suffix);
  s->upr_rows = reinterpret_cast<double*>(base + L.upr_rows);
  s->row_cap = interval_table_stride(capacity);
  s->block_cap = L.block_cap;
  s->scores = reinterpret_cast<double*>(base + L.scores);
  s->slot_cap = L.slot_cap;
  s->slot_a = reinterpret_cast<int*>(base + L.slot_a);
  s->slot_b = reinterpret_cast<int*>(base + L.slot_b);
  s->slot_rev = reinterpret_cast<int*>(base + L.slot_rev);
  s->slot_counts = reinterpret_cast<int*>(base + L.slot_counts);
  s->group_used = reinterpret_cast<unsigned char*>(base + L.group_used);
  s->ord_cap = L.ord_cap;
  s->ord_group = reinterpret_cast<int*>(base + L.ord_group);
  s->ord_slot = reinterpret_cast<int*>(base + L.ord_slot);
  s->ord_shared = reinterpret_cast<int*>(base + L.ord_shared);
  s->ord_out = reinterpret_cast<double**>(base + L.ord_out);
  const tavi_index cap = capacity;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (tavi_index i = 0; i < static_cast<tavi_index>(pb.k) * s->row_stride; ++i)
    s->rows[i] = nan;
  for (int g = 0; g < pb.k; ++g) {
    const int n = pb.size[g];
    chain_start(pb.lpr + g, pb.lpr_nrow, n, s->lpr_rows + g * cap);
    // Suffix maxima of lpr + LOG_ZERO, folded as step_block folds them (the
    // order does not matter there).
    const double* lr = s->lpr_rows + g * cap;
    double* sm = s->lpr_suffix + g * (cap + 1);
    double m = -std::numeric_limits<double>::infinity();
    sm[n] = m;
    for (int l = n - 1; l >= 0; --l) {
      const double x = lr[l] + LOG_ZERO;
      m = x > m ? x : m;
      sm[l] = m;
    }
    double* up = s->upr_rows + g * (cap + 1);
    for (int j = 0; j <= n; ++j) up[j] = pb.upr[g + j * pb.upr_nrow];
  }
  chunk_clear(s);
}

void chunk_clear(tavi_scratch* s) {
  s->nslots = 0;
  s->n_ord = 0;
  std::memset(s->group_used, 0, s->k);
}

bool chunk_add(tavi_scratch* s, const tavi_problem& /*pb*/, const int* ordering,
               double* out) {
  const int k = s->k;
  if (s->n_ord >= s->ord_cap) return false;
  const bool empty = s->n_ord == 0;
  // Pairs: reuse a slot when the chunk already counts that pair.
  int* slot = s->ord_slot + static_cast<tavi_index>(s->n_ord) * (k - 1);
  int nslots = s->nslots;
  for (int t = 0; t + 1 < k; ++t) {
    const int a = ordering[t], b = ordering[t + 1];
    int found = -1;
    for (int i = 0; i < nslots && found < 0; ++i)
      if (s->slot_a[i] == a && s->slot_b[i] == b) found = i;
    if (found < 0) {
      if (nslots == s->slot_cap) return false;  // slots past s->nslots are not yet in use
      s->slot_a[nslots] = a;
      s->slot_b[nslots] = b;
      found = nslots++;
    }
    slot[t] = found;
  }
  // Link each new pair with its reverse, if the chunk counts that too.
  for (int i = s->nslots; i < nslots; ++i) {
    s->slot_rev[i] = -1;
    if (s->slot_a[i] == s->slot_b[i]) continue;
    for (int j = 0; j < nslots; ++j)
      if (s->slot_a[j] == s->slot_b[i] && s->slot_b[j] == s->slot_a[i]) {
        s->slot_rev[i] = j;
        s->slot_rev[j] = i;
      }
  }
  s->nslots = nslots;
  for (int t = 0; t < k; ++t) s->group_used[ordering[t]] = 1;
  int* groups = s->ord_group + static_cast<tavi_index>(s->n_ord) * k;
  std::memcpy(groups, ordering, sizeof(int) * k);
  // Score row t depends only on the groups at positions 0..t, so an ordering
  // that starts like the one scored just before it reuses those rows.
  int shared = 0;
  if (!empty)
    while (shared < k && groups[shared - k] == groups[shared]) ++shared;
  s->ord_shared[s->n_ord] = shared;
  s->ord_out[s->n_ord] = out;
  ++s->n_ord;
  return true;
}

// One transition for covariates 0..nb-1 of a block: row q of `next` (at
// next + q * next_q) from row q of `prev` (prev + q * prev_q) and count row q
// (cnt + q * cnt_q), next[m] = max over l < nc of prev[l] + T[cnt[l]][m] for
// m < nn, each column folded in index order with the strictly-greater rule.
// It runs column block by column block, every covariate in turn: the table
// columns of one block then stay in the nearest cache while all covariates
// read them, where a whole table row of a large group would not. When prev
// is a group's lpr row (prev_q 0), prev_suffix is its row of suffix maxima.
static void chain_step(int nb, int nc, int nn, const double* prev, tavi_index prev_q,
                       const double* prev_suffix, const int* cnt, tavi_index cnt_q,
                       const double* table_g, double* next, tavi_index next_q,
                       tavi_isa isa) {
  const int shift = block_shift(isa);
  const tavi_index stride = interval_table_stride(nn);
  const int nblocks = block_count(stride, shift);
  int l[BLOCK_COVARIATES_MAX];
  double suffix[BLOCK_COVARIATES_MAX];
  for (int q = 0; q < nb; ++q) {
    l[q] = nc;
    suffix[q] = -std::numeric_limits<double>::infinity();
  }
  for (int b = nblocks - 1; b >= 0; --b)
    for (int q = 0; q < nb; ++q)
      step_block(b, nblocks - 1, shift, stride, nn, prev + q * prev_q, prev_suffix,
                 cnt + q * cnt_q, table_g, l + q, suffix + q, next + q * next_q, isa);
}

// The values of ordering i of the chunk at covariates 0..nb-1 of the current
// block, into out[q], from the chunk's count rows. Score row 0 is the first
// group's lpr row itself (copied once per call); row t (1..k-2) lives at
// scores + (t-1) * rcap and still holds the previous ordering's row for
// t < ord_shared[i].
static void score_ordering(const tavi_problem& pb, const tavi_scratch& s, int i, int nb,
                           double* out) {
  const int k = s.k;
  const tavi_index cap = s.capacity, rcap = s.row_cap;
  const tavi_index counts_q = static_cast<tavi_index>(s.slot_cap) * cap;
  const tavi_index scores_q = static_cast<tavi_index>(k > 2 ? k - 2 : 1) * rcap;
  const int* g = s.ord_group + static_cast<tavi_index>(i) * k;
  const int* slot = s.ord_slot + static_cast<tavi_index>(i) * (k - 1);
  int t = s.ord_shared[i] - 1;
  if (t < 0) t = 0;
  if (t > k - 2) t = k - 2;
  for (; t + 2 < k; ++t) {
    const bool first = t == 0;
    chain_step(nb, pb.size[g[t]], pb.size[g[t + 1]],
               first ? s.lpr_rows + g[0] * cap : s.scores + (t - 1) * rcap,
               first ? 0 : scores_q, first ? s.lpr_suffix + g[0] * (cap + 1) : nullptr,
               s.slot_counts + slot[t] * cap, counts_q, pb.table[g[t + 1]],
               s.scores + t * rcap, scores_q, s.isa);
  }
  const double* last = t == 0 ? s.lpr_rows + g[0] * cap : s.scores + (t - 1) * rcap;
  const tavi_index last_q = t == 0 ? 0 : scores_q;
  const int* cnt = s.slot_counts + slot[k - 2] * cap;
  const double* up = s.upr_rows + g[k - 1] * (cap + 1);
  for (int q = 0; q < nb; ++q)
    out[q] = chain_close(last + q * last_q, pb.size[g[k - 2]], cnt + q * counts_q, up);
}

// When a pair and its reverse are both counted and both rows are sorted,
// the one with the longer first row (the later slot on a tie) is derived from
// the other's counts instead of being counted itself.
static inline bool derived_from_reverse(const tavi_problem& pb, const tavi_scratch& s, int i) {
  const int a = s.slot_a[i], b = s.slot_b[i], r = s.slot_rev[i];
  return r >= 0 && s.sorted[a] && s.sorted[b] &&
         (pb.size[a] > pb.size[b] || (pb.size[a] == pb.size[b] && i > r));
}

void score_covariates(const tavi_problem& pb, tavi_scratch* s, tavi_index c_begin,
                      tavi_index c_end) {
  const int k = s->k;
  const tavi_index cap = s->capacity, rs = s->row_stride;
  for (tavi_index c0 = c_begin; c0 < c_end; c0 += s->block_cap) {
    const int nb = static_cast<int>(c_end - c0 < s->block_cap ? c_end - c0 : s->block_cap);
    for (int q = 0; q < nb; ++q) {
      const tavi_index c = c0 + q;
      // This covariate's values of every group the chunk reads, gathered from
      // the column-major matrices once.
      for (int g = 0; g < k; ++g) {
        if (!s->group_used[g]) continue;
        const double* x = pb.data[g].x + c;
        const tavi_index nrow = pb.data[g].nrow;
        const int n = pb.size[g];
        double* row = s->rows + g * rs;
        // One column of the matrices is read per covariate, a line of each
        // at a time: more lines than the hardware follows. When this
        // covariate starts a line, ask for the next line of every
        // observation (it is read by a later covariate of this call).
        if (((reinterpret_cast<std::uintptr_t>(x) & 63) == 0) && c + 8 < c_end)
          for (int a = 0; a < n; ++a) __builtin_prefetch(x + a * nrow + 8);
        double last = x[0];
        bool ok = last == last;
        row[0] = last;
        for (int a = 1; a < n; ++a) {
          const double v = x[a * nrow];
          ok &= last <= v;
          row[a] = v;
          last = v;
        }
        s->sorted[g] = ok;
      }
      int* counts = s->slot_counts + static_cast<tavi_index>(q) * s->slot_cap * cap;
      // Counted pairs first, then the pairs derived from them.
      for (int i = 0; i < s->nslots; ++i) {
        if (derived_from_reverse(pb, *s, i)) continue;
        const int a = s->slot_a[i], b = s->slot_b[i];
        count_below(s->rows + a * rs, pb.size[a], s->sorted[a], s->rows + b * rs,
                    pb.size[b], s->sorted[b], counts + i * cap, s->isa);
      }
      for (int i = 0; i < s->nslots; ++i) {
        if (!derived_from_reverse(pb, *s, i)) continue;
        const int a = s->slot_a[i], b = s->slot_b[i];
        count_from_reverse(s->rows + a * rs, pb.size[a], s->rows + b * rs, pb.size[b],
                           counts + s->slot_rev[i] * cap, counts + i * cap);
      }
    }
    for (int i = 0; i < s->n_ord; ++i) score_ordering(pb, *s, i, nb, s->ord_out[i] + c0);
  }
}
