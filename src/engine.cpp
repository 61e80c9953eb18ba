#include "engine.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVI_X86_64 1
#include <immintrin.h>
#define TAVI_TARGET_AVX __attribute__((target("avx")))
#endif

// Which transitions may take the shortcuts, read once per call by
// tavi_detect_isa() from the environment variable TAVI_ENGINE_PATHS:
// "exhaustive" never (the panels alone: the reference path the
// differential runs and bench/large-groups.R compare with), "eager"
// whenever the preconditions hold, at any size (so that small tests reach
// every line), anything else by size (the crossovers below).
enum engine_paths { PATHS_EXHAUSTIVE = 0, PATHS_BY_SIZE = 1, PATHS_EAGER = 2 };
static engine_paths g_paths = PATHS_BY_SIZE;

static engine_paths paths_from_environment() {
  const char* paths = std::getenv("TAVI_ENGINE_PATHS");
  if (paths && std::strcmp(paths, "exhaustive") == 0) return PATHS_EXHAUSTIVE;
  if (paths && std::strcmp(paths, "eager") == 0) return PATHS_EAGER;
  return PATHS_BY_SIZE;
}

// Doubles of work the structured search (structured_step, structured_close)
// needs per row or column it may take: 3 per row, half per column (ints)
// and, for each of two levels of the division, a range of columns (16
// bytes) per two columns, with room for rounding up; 7 covers them.
constexpr int SEARCH_WORK = 7;

// ---------------------------------------------------------------------------
// Interval table

tavi_index interval_table_doubles(int n) {
  // (n + 1) * width in 64 bits cannot overflow for n < 2^31, but the byte
  // count the allocator sees must also fit.
  // Rounded up to whole cache lines (8 doubles), so that the next group's
  // table, which follows this one in the work memory, starts on one too:
  // rows that start mid-line cost the panels a line more per row.
  const std::int64_t cells =
      ((static_cast<std::int64_t>(n) + 1) * interval_table_width(n) + table_meta_doubles(n) +
       7) / 8 * 8;
  if (cells > PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double))) return -1;
  return static_cast<tavi_index>(cells);
}

// Unit roundoff of a double.
constexpr double UNIT_ROUNDOFF = 0x1p-53;
// How far the exp and log of the C library may be from the exact value, in
// units of UNIT_ROUNDOFF: glibc documents at most 1 ulp (2 units) for both;
// four times that leaves room for any library R is built with.
constexpr double LIBM_UNITS = 8.0;

// Large tables are read at scattered places by the structured search (one
// column per range of columns, each column in another page), so ask the
// system to back them with huge pages where it can: a hint only, which
// changes no value, and on systems without it nothing happens. Only whole
// 2 MiB pages inside the table are named, before the table is written.
static void advise_huge_pages(double* table, int n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (table_triangle_doubles(n) == 0) return;
  constexpr std::uintptr_t HUGE = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(table);
  const std::uintptr_t end = begin + static_cast<std::uintptr_t>(interval_table_doubles(n)) *
                                         sizeof(double);
  const std::uintptr_t first = (begin + HUGE - 1) / HUGE * HUGE, last = end / HUGE * HUGE;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)table;
  (void)n;
#endif
}

void build_interval_table(const double* lpr_row, tavi_index lpr_nrow, int n,
                          double* table) {
  advise_huge_pages(table, n);
  const tavi_index width = interval_table_width(n);
  double* meta = table + (static_cast<tavi_index>(n) + 1) * width;  // interval_table_meta
  double* row_error = meta + TABLE_META_HEAD;
  // The structured search (structured_step) needs a row whose entries are
  // finite, strictly increasing and not log zero; then every entry left of
  // the diagonal is a log-difference log(F_m - F_j) of an increasing F, up
  // to the error bounded below.
  bool structured = true, nan_free = true, rising = true;
  double amax = 0, error_max = 0;
  for (int m = 0; m < n; ++m) {
    const double a = lpr_row[m * lpr_nrow];
    amax = std::fabs(a) > amax ? std::fabs(a) : amax;
    if (!(a >= LOG_ZERO_LIMIT && a - a == 0)) structured = false;
    if (m > 0 && !(a > lpr_row[(m - 1) * lpr_nrow])) structured = false;
  }
  for (int j = 0; j <= n; ++j) {
    double* out = table + static_cast<tavi_index>(j) * width;
    double bound = 0;
    for (int m = 0; m < n; ++m) {
      if (j >= m) {
        out[m] = LOG_ZERO;
        continue;
      }
      const double a = lpr_row[m * lpr_nrow];
      const double b = lpr_row[j * lpr_nrow];
      if (a < LOG_ZERO_LIMIT) {
        out[m] = LOG_ZERO;
      } else if (b < LOG_ZERO_LIMIT) {
        out[m] = a;
      } else {
        // [bits] Kept literally (no log1p/expm1), as the reference computes
        // it: equal entries give -Inf and a decreasing pair gives NaN, both
        // part of the result, and log1p would round differently elsewhere.
        // The steps are named only to bound their error; they are the same
        // operations in the same order.
        const double d = b - a;
        const double e = std::exp(d);
        const double x = 1.0 - e;
        const double lg = std::log(x);
        const double v = lg + a;
        out[m] = v;
        if (!(v - v == 0)) structured = false;
        if (m == j + 1 && structured) {
          // A bound on |t - (a + log(1 - exp(b - a)))| for every entry t
          // of this row, the exact log-difference of its two lpr entries
          // being the second term. At one entry: d is off by u|d|, e by
          // LIBM_UNITS u relative to exp(d), so 1 - e is 1 - exp(b - a)
          // times (1 + z), |z| <= rho = exp(d) (LIBM_UNITS u + 2u|d|) /
          // (1 - exp(d)), and its log is off by at most 2 rho (rho < 0.1);
          // the subtraction, the log and the sum add u, LIBM_UNITS u |lg|
          // and u |t|. Along the row d falls from this entry's (the
          // nearest pair) to lpr[j] - lpr[n - 1], so exp(d) / (1 - exp(d))
          // and |lg| are largest here, |d| at most that last difference
          // and |t| at most |lg| + the largest |lpr|. Twice the sum covers
          // the rounding of this estimate; the candidate's own sum adds
          // u |t| (its u |prev| is added where the candidate is formed).
          // [bits] Only the bound is new; the entry is the expression above.
          const double u = UNIT_ROUNDOFF;
          const double dmax = std::fabs(lpr_row[(n - 1) * lpr_nrow] - b);
          const double rho = e * (LIBM_UNITS * u + 2 * u * dmax) / x;
          const double lgmax = std::fabs(lg), tmax = lgmax + amax;
          if (!(rho < 0.1)) structured = false;
          bound = 2 * (2 * rho + 2 * u + LIBM_UNITS * u * lgmax + 2 * u * tmax) + u * tmax;
        }
      }
      if (out[m] != out[m]) nan_free = false;
      // Whether the row rises along its columns, from the entries as
      // stored (the libm's exp and log are not promised to be monotone):
      // every entry left of here is LOG_ZERO or was checked.
      rising &= (out[m] - out[m] == 0) & (out[m] >= out[m - 1]);
    }
    for (tavi_index m = n; m < width; ++m) out[m] = LOG_ZERO;
    row_error[j] = bound;
    if (j + 1 < n) error_max = bound > error_max ? bound : error_max;
  }
  // Padding after the row bounds, and after the column copy's last entry.
  for (tavi_index i = TABLE_META_HEAD + static_cast<tavi_index>(n) + 1;
       i < table_error_doubles(n); ++i)
    meta[i] = 0;
  for (tavi_index i = static_cast<tavi_index>(n) * (n - 1) / 2; i < table_triangle_doubles(n);
       ++i)
    meta[table_error_doubles(n) + i] = 0;
  if (table_triangle_doubles(n) > 0) {
    // The column copy, tile by tile (64 x 64, 32 KiB): a plain copy would
    // read one entry per table row for every column, each a cache miss.
    double* tri = meta + table_error_doubles(n);
    constexpr int TILE = 64;
    for (int m0 = 1; m0 < n; m0 += TILE)
      for (int j0 = 0; j0 < m0 + TILE - 1 && j0 < n; j0 += TILE)
        for (int m = m0; m < m0 + TILE && m < n; ++m) {
          double* col = tri + static_cast<tavi_index>(m) * (m - 1) / 2;
          for (int j = j0; j < j0 + TILE && j < m; ++j)
            col[j] = table[static_cast<tavi_index>(j) * width + m];
        }
  }
  meta[TABLE_META_STRUCTURED] = structured ? 1 : 0;
  meta[TABLE_META_NAN_FREE] = nan_free ? 1 : 0;
  meta[TABLE_META_RISING] = rising ? 1 : 0;
  meta[TABLE_META_ERROR_MAX] = error_max;
}

tavi_index interval_tables_doubles(int k, const int* size) {
  std::int64_t cells = 0;
  for (int g = 0; g < k; ++g) {
    const tavi_index c = interval_table_doubles(size[g]);
    if (c < 0 || __builtin_add_overflow(cells, c, &cells)) return -1;
  }
  return static_cast<tavi_index>(cells);
}

void build_interval_tables(const double* lpr, tavi_index lpr_nrow, int k, const int* size,
                           double* cells, double** table) {
  for (int g = 0; g < k; ++g) {
    table[g] = cells;
    build_interval_table(lpr + g, lpr_nrow, size[g], cells);
    cells += interval_table_doubles(size[g]);
  }
}

// ---------------------------------------------------------------------------
// Rank counts

// Whether b-value y counts below a-value x: at or below it, or with
// `Strict` strictly below it (the tie rule under which equal values may sit
// in either order). NaN never counts.
template <bool Strict>
static inline bool below(double y, double x) {
  return Strict ? y < x : y <= x;
}

// How many of b[0..nB-1] (ascending, no NaN, nB >= 1) count below x: a
// search whose steps depend only on nB, so searches for different x overlap.
template <bool Strict>
static inline int count_search(const double* b, int nB, double x) {
  const double* base = b;
  int n = nB;
  while (n > 1) {
    const int half = n >> 1;
    base = below<Strict>(base[half], x) ? base + half : base;
    n -= half;
  }
  return static_cast<int>(base - b) + below<Strict>(*base, x);
}

// The same search for eight a-values at once: every search halves the same
// ranges, so they run in lockstep and their loads overlap instead of waiting
// on one another.
template <bool Strict>
static void count_searches(const double* a, int nA, const double* b, int nB, int* cnt) {
  if (nA < 8) {
    for (int i = 0; i < nA; ++i) cnt[i] = count_search<Strict>(b, nB, a[i]);
    return;
  }
  // The last eight start at nA - 8, redoing a few counts of the group
  // before them (with the same result) rather than searching the leftover
  // 1..7 one by one: a lockstep group of eight costs about what one lone
  // search costs, since the lone one waits on each of its loads in turn.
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
      for (int r = 0; r < 8; ++r)
        base[r] = below<Strict>(base[r][half], x[r]) ? base[r] + half : base[r];
      n -= half;
    }
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r)
      cnt[i + r] = static_cast<int>(base[r] - b) + below<Strict>(*base[r], x[r]);
    if (i + 8 == nA) break;
  }
}

// Sorted rows, small b: compare a-value against all b-values at once. b holds
// NaN from nB up to 8 entries, and NaN never counts.
constexpr int FEW_COUNT_MAX = 8;
#ifdef TAVI_X86_64
template <bool Strict>
TAVI_TARGET_AVX static void count_few_avx(const double* a, int nA, const double* b,
                                          int* cnt) {
  const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
  for (int i = 0; i < nA; ++i) {
    const __m256d x = _mm256_broadcast_sd(a + i);
    const int m0 = _mm256_movemask_pd(_mm256_cmp_pd(b0, x, Strict ? _CMP_LT_OQ : _CMP_LE_OQ));
    const int m1 = _mm256_movemask_pd(_mm256_cmp_pd(b1, x, Strict ? _CMP_LT_OQ : _CMP_LE_OQ));
    cnt[i] = __builtin_popcount(m0) + __builtin_popcount(m1);
  }
}

template <bool Strict>
static inline __m128d below_sse2(__m128d y, __m128d x) {
  return Strict ? _mm_cmplt_pd(y, x) : _mm_cmple_pd(y, x);
}

template <bool Strict>
static void count_few_sse2(const double* a, int nA, const double* b, int* cnt) {
  const __m128d b0 = _mm_loadu_pd(b), b1 = _mm_loadu_pd(b + 2), b2 = _mm_loadu_pd(b + 4),
                b3 = _mm_loadu_pd(b + 6);
  for (int i = 0; i < nA; ++i) {
    const __m128d x = _mm_set1_pd(a[i]);
    // Two lanes per mask: its count is the low bit plus the high bit.
    const int m0 = _mm_movemask_pd(below_sse2<Strict>(b0, x));
    const int m1 = _mm_movemask_pd(below_sse2<Strict>(b1, x));
    const int m2 = _mm_movemask_pd(below_sse2<Strict>(b2, x));
    const int m3 = _mm_movemask_pd(below_sse2<Strict>(b3, x));
    cnt[i] = (m0 & 1) + (m0 >> 1) + (m1 & 1) + (m1 >> 1) + (m2 & 1) + (m2 >> 1) +
             (m3 & 1) + (m3 >> 1);
  }
}
#endif

template <bool Strict>
static void count_few_portable(const double* a, int nA, const double* b, int* cnt) {
  for (int i = 0; i < nA; ++i) {
    const double x = a[i];
    int n = 0;
    for (int j = 0; j < 8; ++j) n += below<Strict>(b[j], x);
    cnt[i] = n;
  }
}

// Sorted rows: the merge walk run on two halves of the a-row at once, the
// second half starting where the walk would stand. Both walks are written
// without branches; a[nA] is readable and b[nB] is a NaN sentinel.
template <bool Strict>
static void count_two_walks(const double* a, int nA, const double* b, int nB, int* cnt) {
  const int half = nA / 2;
  int i0 = 0, j0 = 0, e0 = half;
  int i1 = half, j1 = count_search<Strict>(b, nB, a[half - 1]), e1 = nA;
  int sink[2];
  for (;;) {
    const bool act0 = i0 < e0, act1 = i1 < e1;
    if (!(act0 | act1)) break;
    const bool adv0 = act0 & below<Strict>(b[j0], a[i0]);
    const bool adv1 = act1 & below<Strict>(b[j1], a[i1]);
    *(act0 ? cnt + i0 : sink) = j0;
    *(act1 ? cnt + i1 : sink + 1) = j1;
    j0 += adv0;
    i0 += act0 & !adv0;
    j1 += adv1;
    i1 += act1 & !adv1;
  }
}

// Sorted rows, from the counts of the reverse pair under the same rule:
// rev[j] (j < nB) is the number of a-values counting below b-value j. At or
// below: take off the a-values equal to it and L = rev[j] - ties is the
// number strictly below; b-value j is at or below a-value i exactly when
// L <= i. Strictly below: add the a-values equal to it and L = rev[j] + ties
// is the number at or below; b-value j is strictly below a-value i exactly
// when L <= i. So a histogram of L and its running sum give the counts, and
// the ties are looked up on the b side, which is the shorter row when this
// is used: the loop runs over its values.
//
// A b-value equal to the one before it has the same L, so only the first of
// a run of equal b-values walks over the a-values equal to it: each run of
// equal a-values is walked at most once, and heavily tied rows (integer
// data) cost nA + nB steps instead of one tie run per b-value.
template <bool Strict>
static void count_from_reverse(const double* a, int nA, const double* b, int nB,
                               const int* rev, int* cnt) {
  for (int i = 0; i < nA; ++i) cnt[i] = 0;
  int v = 0;
  for (int j = 0; j < nB; ++j) {
    const double y = b[j];
    if (j == 0 || y != b[j - 1]) {
      v = rev[j];
      if (Strict) {
        while (v < nA && a[v] == y) ++v;
      } else {
        while (v > 0 && a[v - 1] == y) --v;
      }
    }
    if (v < nA) ++cnt[v];
  }
  int run = 0;
  for (int i = 0; i < nA; ++i) {
    run += cnt[i];
    cnt[i] = run;
  }
}

// Sorted rows of at least TIED_COUNT_MIN a-values with at most one run of
// equal values per TIED_COUNT_SHARE of them are counted run by run: one
// search per run and its counts written along it, where the lockstep
// searches cost one search per value. The runs are counted first, giving
// up as soon as the first TIED_COUNT_MIN values hold more than their share
// of them (continuous rows pay that look only) or the whole row does.
// Returns false, writing nothing, when the row has too many runs.
constexpr int TIED_COUNT_MIN = 64;
constexpr int TIED_COUNT_SHARE = 16;

template <bool Strict>
static bool count_tied_runs(const double* a, int nA, const double* b, int nB, int* cnt) {
  int runs = 1;
  for (int i = 1; i < TIED_COUNT_MIN; ++i) runs += a[i] != a[i - 1];
  if (runs > TIED_COUNT_MIN / TIED_COUNT_SHARE) return false;
  for (int i = TIED_COUNT_MIN; i < nA; ++i) runs += a[i] != a[i - 1];
  if (runs > nA / TIED_COUNT_SHARE) return false;
  for (int i = 0; i < nA;) {
    const double x = a[i];
    const int c = count_search<Strict>(b, nB, x);
    int e = i + 1;
    while (e < nA && a[e] == x) ++e;
    for (int j = i; j < e; ++j) cnt[j] = c;
    i = e;
  }
  return true;
}

static int ceil_log2(int n) {
  int r = 0;
  while ((1 << r) < n && r < 30) ++r;
  return r;
}

template <bool Strict>
static void count_rule(const double* a, int nA, bool a_sorted, const double* b, int nB,
                       bool b_sorted, int* cnt, tavi_isa isa) {
  if (a_sorted && b_sorted) {
    // With both rows ascending and free of NaN, the walk below stops, for
    // each a-value, exactly after the b-values that count below it, so any
    // way of counting those gives the walk's row.
    if (nB <= FEW_COUNT_MAX) {
#ifdef TAVI_X86_64
      if (isa == TAVI_ISA_AVX)
        count_few_avx<Strict>(a, nA, b, cnt);
      else if (isa == TAVI_ISA_SSE2)
        count_few_sse2<Strict>(a, nA, b, cnt);
      else
#else
      (void)isa;
#endif
        count_few_portable<Strict>(a, nA, b, cnt);
      return;
    }
    // Equal a-values have equal counts: a row of few distinct values
    // (ties, zero-heavy counts) is counted once per run of them.
    if (nA >= TIED_COUNT_MIN && count_tied_runs<Strict>(a, nA, b, nB, cnt)) return;
    // A search costs about ceil(log2(nB + 1)) dependent loads per a-value,
    // the two walks about nA + nB steps for the whole row; searches win
    // while they cost at most eight walk steps each, because eight of them
    // run in lockstep and their loads overlap (measured on the bench
    // shapes; the factor is where the two met).
    if (nA < 4 || nA * ceil_log2(nB + 1) <= 8 * (nA + nB)) {
      count_searches<Strict>(a, nA, b, nB, cnt);
    } else {
      count_two_walks<Strict>(a, nA, b, nB, cnt);
    }
    return;
  }
  // [bits] The walk itself, for rows that do not ascend or hold NaN: the
  // reference walks them, and what it gives for them is not a rank count,
  // so nothing faster can stand in. The cursor only moves forward: an
  // unsorted row still gives a non-decreasing count row. A NaN on either
  // side fails the comparison and so holds the cursor where it is.
  int j = 0;
  for (int i = 0; i < nA; ++i) {
    const double ai = a[i];
    while (j < nB && below<Strict>(b[j], ai)) ++j;
    cnt[i] = j;
  }
}

void count_below(const double* a, int nA, bool a_sorted, const double* b, int nB,
                 bool b_sorted, int* cnt, tavi_isa isa, bool strict) {
  if (strict)
    count_rule<true>(a, nA, a_sorted, b, nB, b_sorted, cnt, isa);
  else
    count_rule<false>(a, nA, a_sorted, b, nB, b_sorted, cnt, isa);
}

// ---------------------------------------------------------------------------
// Chain

void chain_start(const double* lpr_row, tavi_index lpr_nrow, int n, double* row0) {
  for (int s = 0; s < n; ++s) row0[s] = lpr_row[s * lpr_nrow];
}

// [bits] The operand order is the reference's: the first candidate is
// row + upr, the later ones upr + row. Which of two NaN operands an addition
// passes on (R's NA payload or a plain NaN) can follow operand order.
// close_row is chain_close, inlined where the engine closes small groups:
// called through the exported symbol, such a close paid a call through the
// PLT per covariate and ordering for a handful of candidates.
static inline double close_row(const double* row, int n, const int* cnt,
                               const double* upr_row) {
  double v = row[0] + upr_row[cnt[0]];
  for (int s = 1; s < n; ++s) {
    const double cand = upr_row[cnt[s]] + row[s];
    if (cand > v) v = cand;
  }
  return v;
}

double chain_close(const double* row, int n, const int* cnt, const double* upr_row) {
  return close_row(row, n, cnt, upr_row);
}

// A transition is computed in panels: runs of table columns held in
// registers while the loop runs down the previous row. Column m's candidates
// fold in the order l = 0, 1, ... with "replace only when greater", which is
// what maxpd does with the candidate as its first operand, so NaN and signed
// zeros come out as in a plain column-by-column fold.
//
// T[j][m] is LOG_ZERO whenever j >= m, and count rows never decrease, so for
// a panel whose last column is mlast every l from the first one with
// cnt[l] >= mlast onwards contributes exactly prev[l] + LOG_ZERO to every
// column of the panel. Those candidates are folded once, into `suffix`,
// without reading the table: folding them from -Inf keeps the greatest
// non-NaN one (equal ones have equal bits, see step_panel), and merging
// that into a column whose fold started at l = 0 gives what continuing the
// column's own fold would have given.

#ifdef TAVI_X86_64
template <int V>
TAVI_TARGET_AVX static void panel_avx(const double* prev, const int* cnt, int rows,
                                      const double* tcol, tavi_index width, double suffix,
                                      double* dst) {
  __m256d acc[V];
  {
    const __m256d p = _mm256_broadcast_sd(prev);
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * width;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i) acc[i] = _mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i));
  }
  for (int l = 1; l < rows; ++l) {
    const __m256d p = _mm256_broadcast_sd(prev + l);
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * width;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i)
      acc[i] = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i)), acc[i]);
  }
  const __m256d s = _mm256_set1_pd(suffix);
#pragma GCC unroll 12
  for (int i = 0; i < V; ++i) _mm256_storeu_pd(dst + 4 * i, _mm256_max_pd(s, acc[i]));
}

TAVI_TARGET_AVX static void panel_avx_any(int cols, const double* prev, const int* cnt,
                                          int rows, const double* tcol, tavi_index width,
                                          double suffix, double* dst) {
  switch (cols / 4) {
    case 1: panel_avx<1>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 2: panel_avx<2>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 3: panel_avx<3>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 4: panel_avx<4>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 5: panel_avx<5>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 6: panel_avx<6>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 7: panel_avx<7>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 8: panel_avx<8>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 9: panel_avx<9>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 10: panel_avx<10>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 11: panel_avx<11>(prev, cnt, rows, tcol, width, suffix, dst); break;
    default: panel_avx<12>(prev, cnt, rows, tcol, width, suffix, dst); break;
  }
}

template <int V>
static void panel_sse2(const double* prev, const int* cnt, int rows, const double* tcol,
                       tavi_index width, double suffix, double* dst) {
  __m128d acc[V];
  {
    const __m128d p = _mm_set1_pd(prev[0]);
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * width;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i) acc[i] = _mm_add_pd(p, _mm_loadu_pd(t + 2 * i));
  }
  for (int l = 1; l < rows; ++l) {
    const __m128d p = _mm_set1_pd(prev[l]);
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * width;
#pragma GCC unroll 12
    for (int i = 0; i < V; ++i)
      acc[i] = _mm_max_pd(_mm_add_pd(p, _mm_loadu_pd(t + 2 * i)), acc[i]);
  }
  const __m128d s = _mm_set1_pd(suffix);
#pragma GCC unroll 12
  for (int i = 0; i < V; ++i) _mm_storeu_pd(dst + 2 * i, _mm_max_pd(s, acc[i]));
}

static void panel_sse2_any(int cols, const double* prev, const int* cnt, int rows,
                           const double* tcol, tavi_index width, double suffix,
                           double* dst) {
  switch (cols / 2) {
    case 2: panel_sse2<2>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 4: panel_sse2<4>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 6: panel_sse2<6>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 8: panel_sse2<8>(prev, cnt, rows, tcol, width, suffix, dst); break;
    case 10: panel_sse2<10>(prev, cnt, rows, tcol, width, suffix, dst); break;
    default: panel_sse2<12>(prev, cnt, rows, tcol, width, suffix, dst); break;
  }
}
#endif

static void panel_portable(int cols, const double* prev, const int* cnt, int rows,
                           const double* tcol, tavi_index width, double suffix,
                           double* dst) {
  double acc[12];
  {
    const double p = prev[0];
    const double* t = tcol + static_cast<tavi_index>(cnt[0]) * width;
    for (int i = 0; i < cols; ++i) acc[i] = p + t[i];
  }
  for (int l = 1; l < rows; ++l) {
    const double p = prev[l];
    const double* t = tcol + static_cast<tavi_index>(cnt[l]) * width;
    for (int i = 0; i < cols; ++i) {
      const double cand = p + t[i];
      acc[i] = cand > acc[i] ? cand : acc[i];
    }
  }
  for (int i = 0; i < cols; ++i) dst[i] = suffix > acc[i] ? suffix : acc[i];
}

tavi_isa tavi_detect_isa() {
#ifdef TAVI_X86_64
  __builtin_cpu_init();
  tavi_isa isa = __builtin_cpu_supports("avx") ? TAVI_ISA_AVX : TAVI_ISA_SSE2;
#else
  tavi_isa isa = TAVI_ISA_PORTABLE;
#endif
  // The engine's choice of transition paths for this call (see
  // engine_paths): read here because every entry point asks for the
  // instruction set once per call, before any transition.
  g_paths = paths_from_environment();
#ifdef TAVI_ISA_CAP
  // Test builds set a cap so that the narrower kernels, which this machine
  // would otherwise never pick, run the whole test suite too.
  if (isa > TAVI_ISA_CAP) isa = static_cast<tavi_isa>(TAVI_ISA_CAP);
#endif
  return isa;
}

// Columns per panel: as many as the registers hold (a power of two: this
// runs for every transition, and a division here costs more than a small
// transition's arithmetic).
static inline int panel_shift(tavi_isa isa) {
  return isa == TAVI_ISA_AVX ? 5 : (isa == TAVI_ISA_SSE2 ? 4 : 3);
}

// Panels of a table row of `width` columns. Columns left over after the
// whole panels are a panel of their own, unless they are at most half a
// panel: then the last panel takes them (up to 1.5 panels, which the
// registers still hold), which saves a pass down the previous row for a few
// columns.
static inline int panel_count(tavi_index width, int shift) {
  const int whole = static_cast<int>(width >> shift);
  const int rest = static_cast<int>(width & ((1 << shift) - 1));
  return whole + (rest > 0 && (whole == 0 || 2 * rest > (1 << shift)));
}

// What one transition of one covariate reads, fixed while its panels run.
struct transition {
  const double* prev;         // the previous score row
  const double* prev_suffix;  // its suffix maxima when it is an lpr row, else null
  const int* cnt;             // the count row of the pair
  const double* table;        // the next group's interval table
  tavi_index width;           // its row width
  int n_next;                 // the next group's size
  int shift;                  // log2 of the columns per panel
  int last_panel;
  tavi_isa isa;
};

// The fold of the LOG_ZERO rows carried from one panel to the one before
// it: rows l.. of prev join the suffix, folded into `suffix`.
struct suffix_fold {
  int l;
  double suffix;
};

// Panel p of a transition, into next. The fold carries the LOG_ZERO rows
// from panel p + 1 (the previous group's size and -Inf before the last
// panel): panels run from the last to the first so that the suffix only
// ever grows. When prev is a group's lpr row, prev_suffix is its row of
// suffix maxima (see tavi_scratch), which gives the suffix without folding.
// Always inlined: called out of line (once per panel and covariate) it
// measured 4-5 % slower at k = 4 groups of 20.
__attribute__((always_inline)) static inline void step_panel(const transition& tr, int p,
                                                            suffix_fold* fold, double* next) {
  const int panel = 1 << tr.shift;
  const int m0 = p * panel;
  const int cols = static_cast<int>(p == tr.last_panel ? tr.width - m0 : panel);
  const int mlast = (m0 + cols < tr.n_next ? m0 + cols : tr.n_next) - 1;
  const int* cnt = tr.cnt;
  int l = fold->l;
  double suffix = fold->suffix;
  if (tr.prev_suffix) {
    // The rows that join the suffix are those from the first l with
    // cnt[l] >= mlast on (count rows never decrease): a short tail (eight
    // rows or fewer, what a walk covers in the time of a search) is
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
    suffix = tr.prev_suffix[l];
  } else {
    while (l > 1 && cnt[l - 1] >= mlast) {
      --l;
      // x is never -0 (a sum is -0 only when both terms are), so candidates
      // that compare equal have the same bits and the fold may keep either:
      // written as maxsd's rule, it runs without a compare-and-blend chain.
      const double x = tr.prev[l] + LOG_ZERO;
      suffix = x > suffix ? x : suffix;
    }
  }
  fold->l = l;
  fold->suffix = suffix;
  const double* tcol = tr.table + m0;
  double* dst = next + m0;
#ifdef TAVI_X86_64
  if (tr.isa == TAVI_ISA_AVX)
    panel_avx_any(cols, tr.prev, cnt, l, tcol, tr.width, suffix, dst);
  else if (tr.isa == TAVI_ISA_SSE2)
    panel_sse2_any(cols, tr.prev, cnt, l, tcol, tr.width, suffix, dst);
  else
#endif
    panel_portable(cols, tr.prev, cnt, l, tcol, tr.width, suffix, dst);
}

// ---------------------------------------------------------------------------
// Small transitions

// Groups of at most this many observations take the small transitions: a
// table row of the next group is then at most 8 doubles, two AVX or four
// SSE2 registers, and the previous row at most 8 entries.
constexpr int SMALL_GROUP = 8;

// One transition of every covariate of a block between two small groups:
// next[m] = max over l < n_prev of prev[l] + T[cnt[l]][m], folded in index
// order with the strictly-greater rule (maxpd with the candidate as its first
// operand, as in the panels above), for all W columns of the table row
// at once (the padding columns too, as the panels write them). The whole row
// is one panel, so what a transition of the general path pays per covariate
// (the panel count, the walk for the LOG_ZERO suffix, the dispatch on the
// panel's width, a call) is paid here once per block; with at most 8 rows,
// finding the suffix would cost more than the table rows it saves. So every
// row is read and folded, which is the reference's fold itself.
#ifdef TAVI_X86_64
template <int V>
TAVI_TARGET_AVX static void small_step_avx(int nb, int n_prev, const double* prev,
                                           tavi_index prev_q, const int* cnt,
                                           tavi_index cnt_q, const double* table,
                                           double* next, tavi_index next_q) {
  constexpr int W = 4 * V;
  for (int q = 0; q < nb; ++q) {
    const double* pv = prev + q * prev_q;
    const int* c = cnt + q * cnt_q;
    __m256d acc[V];
    {
      const __m256d p = _mm256_broadcast_sd(pv);
      const double* t = table + c[0] * W;
#pragma GCC unroll 2
      for (int i = 0; i < V; ++i) acc[i] = _mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i));
    }
    for (int l = 1; l < n_prev; ++l) {
      const __m256d p = _mm256_broadcast_sd(pv + l);
      const double* t = table + c[l] * W;
#pragma GCC unroll 2
      for (int i = 0; i < V; ++i)
        acc[i] = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 4 * i)), acc[i]);
    }
    double* dst = next + q * next_q;
#pragma GCC unroll 2
    for (int i = 0; i < V; ++i) _mm256_storeu_pd(dst + 4 * i, acc[i]);
  }
}

template <int V>
static void small_step_sse2(int nb, int n_prev, const double* prev, tavi_index prev_q,
                            const int* cnt, tavi_index cnt_q, const double* table,
                            double* next, tavi_index next_q) {
  constexpr int W = 2 * V;
  for (int q = 0; q < nb; ++q) {
    const double* pv = prev + q * prev_q;
    const int* c = cnt + q * cnt_q;
    __m128d acc[V];
    {
      const __m128d p = _mm_set1_pd(pv[0]);
      const double* t = table + c[0] * W;
#pragma GCC unroll 4
      for (int i = 0; i < V; ++i) acc[i] = _mm_add_pd(p, _mm_loadu_pd(t + 2 * i));
    }
    for (int l = 1; l < n_prev; ++l) {
      const __m128d p = _mm_set1_pd(pv[l]);
      const double* t = table + c[l] * W;
#pragma GCC unroll 4
      for (int i = 0; i < V; ++i)
        acc[i] = _mm_max_pd(_mm_add_pd(p, _mm_loadu_pd(t + 2 * i)), acc[i]);
    }
    double* dst = next + q * next_q;
#pragma GCC unroll 4
    for (int i = 0; i < V; ++i) _mm_storeu_pd(dst + 2 * i, acc[i]);
  }
}
#endif

template <int W>
static void small_step_portable(int nb, int n_prev, const double* prev, tavi_index prev_q,
                                const int* cnt, tavi_index cnt_q, const double* table,
                                double* next, tavi_index next_q) {
  for (int q = 0; q < nb; ++q) {
    const double* pv = prev + q * prev_q;
    const int* c = cnt + q * cnt_q;
    double acc[W];
    {
      const double p = pv[0];
      const double* t = table + c[0] * W;
      for (int i = 0; i < W; ++i) acc[i] = p + t[i];
    }
    for (int l = 1; l < n_prev; ++l) {
      const double p = pv[l];
      const double* t = table + c[l] * W;
      for (int i = 0; i < W; ++i) {
        const double cand = p + t[i];
        acc[i] = cand > acc[i] ? cand : acc[i];
      }
    }
    double* dst = next + q * next_q;
    for (int i = 0; i < W; ++i) dst[i] = acc[i];
  }
}

// The small transition of a block, for n_prev and n_next of at most
// SMALL_GROUP; the arguments are chain_step's (below) without the suffix.
static void chain_step_small(int nb, int n_prev, int n_next, const double* prev,
                             tavi_index prev_q, const int* cnt, tavi_index cnt_q,
                             const double* table, double* next, tavi_index next_q,
                             tavi_isa isa) {
  const bool wide = interval_table_width(n_next) > 4;
#ifdef TAVI_X86_64
  if (isa == TAVI_ISA_AVX) {
    if (wide)
      small_step_avx<2>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
    else
      small_step_avx<1>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
    return;
  }
  if (isa == TAVI_ISA_SSE2) {
    if (wide)
      small_step_sse2<4>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
    else
      small_step_sse2<2>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
    return;
  }
#else
  (void)isa;
#endif
  if (wide)
    small_step_portable<8>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
  else
    small_step_portable<4>(nb, n_prev, prev, prev_q, cnt, cnt_q, table, next, next_q);
}

// ---------------------------------------------------------------------------
// Scratch and batches

// Most covariates scored per block (the fold state of each is kept on the
// stack). 16: a 32-column panel of a 200-wide table (201 rows x 256 bytes)
// stays in L1 while 16 covariates read it; 8 and 32 measured no better.
constexpr int BLOCK_COVARIATES_MAX = 16;

// Groups from which the last transition and the close may be met from the
// end (close_met_block), as the structured search's STRUCTURED_MIN_NEXT.
constexpr std::int64_t CLOSE_MET_MIN = 256;
// Doubles of one pair's row maxima: n + 1 maxima and four bounds (see
// close_maxima), for groups of up to m.
constexpr std::int64_t CLOSE_ENTRY(std::int64_t m) { return m + 5; }

namespace {

// The budgets bound the scratch by the cache it should live in (L2 is
// 512 KiB per core on the bench machine), not by the input:
// count rows of one covariate for all the pairs of a batch, at most this
// many ints (1 MiB); more pairs than fit make a batch end early.
constexpr std::int64_t SLOT_BUDGET = 1 << 18;
// Orderings per batch, and at most this many ints (1 MiB) of batch
// bookkeeping: more would only share rank counts among more orderings, and
// 1024 orderings already share each pair's counts many times over.
constexpr std::int64_t BATCH_ORDERINGS = 1024;
constexpr std::int64_t BATCH_BUDGET = 1 << 18;
// Covariates whose counts are kept at once: each ordering then runs through
// a block of covariates with its tables hot, and every pair is counted once
// per covariate for the whole batch. At most this many ints (256 KiB, half
// of L2) of counts, so that the block's counts stay in L2 while every
// ordering of the batch reads them.
constexpr std::int64_t BLOCK_BUDGET = 1 << 16;

struct scratch_layout {
  std::int64_t rows, sorted, value_runs, lpr_rows, lpr_suffix, upr_rows, scores, run_prev, run_cnt,
      search_work, close_h, close_h_done, close_uses, slot_a,
      slot_b, slot_rev, slot_counts, group_used, ord_group, ord_slot, ord_shared, ord_out, total;
  int max_slots, max_orderings, block_covariates, data_width;
  bool close_met;
};

// Whether a call of k groups of up to `maxsize` may meet its closes from the
// end (close_met_block): from 4 groups on, where two orderings or more share
// their last pair, and from CLOSE_MET_MIN on (any size under "eager", read
// from the environment as tavi_detect_isa() reads it, since the scratch is
// sized before that runs).
bool close_met_layout(std::int64_t k, std::int64_t maxsize) {
  if (k < 4) return false;
  return maxsize >= CLOSE_MET_MIN || paths_from_environment() == PATHS_EAGER;
}

bool layout(int k, int maxsize, scratch_layout* L) {
  // 64-bit copies, so that no product below can overflow.
  const std::int64_t kk = k, mm = maxsize;
  const std::int64_t pairs = kk * (kk - 1);
  std::int64_t slots = SLOT_BUDGET / (mm > 0 ? mm : 1);
  if (slots > pairs) slots = pairs;
  if (slots < kk - 1) slots = kk - 1;
  std::int64_t ords = BATCH_BUDGET / kk;
  if (ords > BATCH_ORDERINGS) ords = BATCH_ORDERINGS;
  if (ords < 1) ords = 1;
  std::int64_t covs = BLOCK_BUDGET / (slots * (mm > 0 ? mm : 1));
  if (covs > BLOCK_COVARIATES_MAX) covs = BLOCK_COVARIATES_MAX;
  if (covs < 1) covs = 1;
  // Data rows hold a NaN after the last value (and up to 8 entries), which
  // the rank counts use as a sentinel.
  const std::int64_t data_w = mm + 1 > 8 ? mm + 1 : 8;
  if (data_w > INT32_MAX) return false;
  L->max_slots = static_cast<int>(slots);
  L->max_orderings = static_cast<int>(ords);
  L->block_covariates = static_cast<int>(covs);
  L->data_width = static_cast<int>(data_w);
  const std::int64_t score_rows = kk > 2 ? kk - 2 : 1;
  L->close_met = close_met_layout(kk, mm);
  std::int64_t at = 0;
  return place(&at, &L->rows, kk * data_w, sizeof(double)) &&
         place(&at, &L->sorted, kk, 1) &&
         place(&at, &L->value_runs, covs * kk, sizeof(int)) &&
         place(&at, &L->lpr_rows, kk * mm, sizeof(double)) &&
         place(&at, &L->lpr_suffix, kk * (mm + 1), sizeof(double)) &&
         place(&at, &L->upr_rows, kk * (mm + 1), sizeof(double)) &&
         place(&at, &L->scores, covs * score_rows * interval_table_width(maxsize),
               sizeof(double)) &&
         place(&at, &L->slot_a, slots, sizeof(int)) &&
         place(&at, &L->slot_b, slots, sizeof(int)) &&
         place(&at, &L->slot_rev, slots, sizeof(int)) &&
         place(&at, &L->slot_counts, covs * slots * mm, sizeof(int)) &&
         place(&at, &L->group_used, kk, 1) &&
         place(&at, &L->ord_group, ords * kk, sizeof(int)) &&
         place(&at, &L->ord_slot, ords * (kk - 1), sizeof(int)) &&
         place(&at, &L->ord_shared, ords, sizeof(int)) &&
         place(&at, &L->ord_out, ords, sizeof(double*)) &&
         // The shortcuts' buffers last, so that the arrays every transition
         // reads keep the places they had before them.
         place(&at, &L->run_prev, covs * (mm + 1), sizeof(double)) &&
         place(&at, &L->run_cnt, covs * (mm + 1), sizeof(int)) &&
         place(&at, &L->search_work, SEARCH_WORK * (mm + 1), sizeof(double)) &&
         // The closes met from the end take room only where they may run.
         (!L->close_met ||
          (place(&at, &L->close_h, covs * slots * CLOSE_ENTRY(mm), sizeof(double)) &&
           place(&at, &L->close_h_done, covs * slots, 1) &&
           place(&at, &L->close_uses, slots, sizeof(int)))) &&
         (L->total = at + 64, L->total <= PTRDIFF_MAX);
}

}  // namespace

// out[l] = the greatest v[i] + LOG_ZERO over i in l..n-1, out[n] = -Inf (no
// row): what rows that may only add LOG_ZERO give a column. A NaN never
// replaces the running value, as in every fold of the engine.
static inline void suffix_log_zero_maxima(const double* v, int n, double* out) {
  double m = -std::numeric_limits<double>::infinity();
  out[n] = m;
  for (int l = n - 1; l >= 0; --l) {
    const double x = v[l] + LOG_ZERO;
    m = x > m ? x : m;
    out[l] = m;
  }
}

tavi_index tavi_scratch_bytes(int k, int maxsize) {
  scratch_layout L;
  if (!layout(k, maxsize, &L)) return -1;
  return static_cast<tavi_index>(L.total);
}

void tavi_scratch_init(tavi_scratch* s, void* mem, const tavi_problem& pb, int maxsize) {
  scratch_layout L;
  layout(pb.k, maxsize, &L);
  char* base = static_cast<char*>(mem);
  base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
  s->k = pb.k;
  s->maxsize = maxsize;
  s->isa = tavi_detect_isa();
  s->data_width = L.data_width;
  s->rows = reinterpret_cast<double*>(base + L.rows);
  s->sorted = reinterpret_cast<unsigned char*>(base + L.sorted);
  s->value_runs = reinterpret_cast<int*>(base + L.value_runs);
  s->lpr_rows = reinterpret_cast<double*>(base + L.lpr_rows);
  s->lpr_suffix = reinterpret_cast<double*>(base + L.lpr_suffix);
  s->upr_rows = reinterpret_cast<double*>(base + L.upr_rows);
  s->score_width = interval_table_width(maxsize);
  s->block_covariates = L.block_covariates;
  s->scores = reinterpret_cast<double*>(base + L.scores);
  s->run_prev = reinterpret_cast<double*>(base + L.run_prev);
  s->run_cnt = reinterpret_cast<int*>(base + L.run_cnt);
  s->search_work = reinterpret_cast<double*>(base + L.search_work);
  s->max_slots = L.max_slots;
  s->slot_a = reinterpret_cast<int*>(base + L.slot_a);
  s->slot_b = reinterpret_cast<int*>(base + L.slot_b);
  s->slot_rev = reinterpret_cast<int*>(base + L.slot_rev);
  s->slot_counts = reinterpret_cast<int*>(base + L.slot_counts);
  s->group_used = reinterpret_cast<unsigned char*>(base + L.group_used);
  s->max_orderings = L.max_orderings;
  s->ord_group = reinterpret_cast<int*>(base + L.ord_group);
  s->ord_slot = reinterpret_cast<int*>(base + L.ord_slot);
  s->ord_shared = reinterpret_cast<int*>(base + L.ord_shared);
  s->ord_out = reinterpret_cast<double**>(base + L.ord_out);
  s->close_h = L.close_met ? reinterpret_cast<double*>(base + L.close_h) : nullptr;
  s->close_h_done = L.close_met ? reinterpret_cast<unsigned char*>(base + L.close_h_done) : nullptr;
  s->close_uses = L.close_met ? reinterpret_cast<int*>(base + L.close_uses) : nullptr;
  const tavi_index mm = maxsize;  // 64-bit, as in layout()
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (tavi_index i = 0; i < static_cast<tavi_index>(pb.k) * s->data_width; ++i)
    s->rows[i] = nan;
  for (int g = 0; g < pb.k; ++g) {
    const int n = pb.size[g];
    chain_start(pb.lpr + g, pb.lpr_nrow, n, s->lpr_rows + g * mm);
    // Suffix maxima of lpr + LOG_ZERO, folded as step_panel folds them (the
    // order does not matter there).
    const double* lr = s->lpr_rows + g * mm;
    double* sm = s->lpr_suffix + g * (mm + 1);
    suffix_log_zero_maxima(lr, n, sm);
    double* up = s->upr_rows + g * (mm + 1);
    for (int j = 0; j <= n; ++j) up[j] = pb.upr[g + j * pb.upr_nrow];
  }
  batch_clear(s);
}

void batch_clear(tavi_scratch* s) {
  s->nslots = 0;
  s->n_ord = 0;
  if (s->close_uses) std::memset(s->close_uses, 0, sizeof(int) * s->max_slots);
  std::memset(s->group_used, 0, s->k);
}

bool batch_add(tavi_scratch* s, const int* ordering, double* out) {
  const int k = s->k;
  if (s->n_ord >= s->max_orderings) return false;
  const bool empty = s->n_ord == 0;
  // Pairs: reuse a slot when the batch already counts that pair.
  int* slot = s->ord_slot + static_cast<tavi_index>(s->n_ord) * (k - 1);
  int nslots = s->nslots;
  for (int t = 0; t + 1 < k; ++t) {
    const int a = ordering[t], b = ordering[t + 1];
    int found = -1;
    for (int i = 0; i < nslots && found < 0; ++i)
      if (s->slot_a[i] == a && s->slot_b[i] == b) found = i;
    if (found < 0) {
      if (nslots == s->max_slots) return false;  // slots past s->nslots are not yet in use
      s->slot_a[nslots] = a;
      s->slot_b[nslots] = b;
      found = nslots++;
    }
    slot[t] = found;
  }
  // Link each new pair with its reverse, if the batch counts that too.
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
  // The orderings that close on each pair (close_met_block).
  if (s->close_uses) ++s->close_uses[slot[k - 2]];
  ++s->n_ord;
  return true;
}

// ---------------------------------------------------------------------------
// Merged runs and the structured search
//
// Both shortcuts below change how a transition's maxima are found, never
// which candidate values are compared: each candidate is still
// prev[l] + T[cnt[l]][m] formed by the same addition, and each result is
// the candidate the plain fold (l = 0, 1, ..., replaced only by a strictly
// greater one) keeps. They run only under preconditions checked per
// covariate (run_plan) and per table (build_interval_table); anything else
// takes the panels above, which are the fold itself.
//
// The preconditions shared by both: every prev[l] is finite, and (for
// merging) no table entry is NaN, so that no candidate is NaN. Then the
// fold keeps the first candidate of greatest value, and "first" matters
// only for signed zeros.


// Merged runs. Rows l with equal cnt[l] form runs (count rows never
// decrease, so equal counts are adjacent); each run is replaced by its
// first row of greatest prev[l], the representative. The fold over the
// representatives equals the fold over all rows: within a run c = T[j][m]
// is one value for every row, and x -> fl(x + c) never decreases, so no
// other row of the run gives a greater candidate, and one that gives an
// equal value gives the same bits unless the value is zero: a sum is -0
// only when both terms are, so with c != -0 every zero candidate is +0,
// and with c = -0 every candidate is prev[l] itself, whose first maximum
// is the representative. c = +-Inf makes every candidate of the run c.
// Without NaN candidates the fold over all rows is the fold over runs (a
// later run replaces only by a strictly greater value). So the
// representatives, in order, are a shorter previous row with the same
// result, and the panels (or the search) run on them.
//
// Merging costs a few steps per row (a check of prev and the merge), and
// each row it removes saves that row's pass over n_next table columns, at
// about 15 candidates per ns in the panels: it pays when the rows removed
// times n_next reach MERGE_GAIN times n_prev (bench/large-groups.R and
// bench/run.R's tied and uneven shapes: grid data with half the rows in
// runs break even at n = 100), so never into a group of MERGE_GAIN or
// fewer.
constexpr std::int64_t MERGE_GAIN = 128;

// The structured search (structured_step), for transitions into a group of
// at least STRUCTURED_MIN_NEXT from a row of at least STRUCTURED_MIN_ROWS
// (after merging): below that the panels are faster (bench/large-groups.R:
// at n = 200 the two break even, at 300 the search is 1.3 times faster).
// Tables of TRIANGLE_MIN and more carry the column copy the search reads
// down a column (5-7 % faster at n = 300-500 than reading the rows, not
// worth half again the memory of every table below TRIANGLE_MIN).
constexpr int STRUCTURED_MIN_NEXT = 256;
constexpr int STRUCTURED_MIN_ROWS = 64;

// The structured search. Row l is "valid" at column m when cnt[l] < m: the
// valid rows are a prefix (counts never decrease) that grows with m, and
// the others add T = LOG_ZERO. On valid entries the table is
// T[j][m] = t(j, m), within err(j, m) of tau(j, m) = log(F_m - F_j),
// F = exp(lpr) increasing (build_interval_table: row_error[j] bounds
// err(j, m) + u |t(j, m)| over m). tau is supermodular: for j <= j',
// m < m', tau(j, m') + tau(j', m) <= tau(j, m) + tau(j', m'), since
// (F_m' - F_j)(F_m - F_j') <= (F_m - F_j)(F_m' - F_j') by
// (F_m' - F_m)(F_j' - F_j) >= 0. A computed candidate
// c(l, m) = fl(prev[l] + t(cnt[l], m)) is within
// E(l) = row_error[cnt[l]] + u |prev[l]| of prev[l] + tau(cnt[l], m).
// So for rows r < l, both valid at columns m < m':
//   c(l, m') - c(r, m') >= c(l, m) - c(r, m) - 2 (E(l) + E(r)).   (*)
//
// Divide and conquer over columns: at the middle column of a range, scan
// the rows a window allows, keep the first greatest candidate b, and call
// a row r "near" unless fl(c(b) - c(r)) exceeds 2 (E(b) + E(r)) (with a
// margin for the rounding of that test). By (*), a row r < b that is not
// near gives at every later column a candidate strictly below row b's,
// and a row r > b that is not near (valid there) one strictly below row
// b's at every earlier column. So the later columns keep rows from the
// first near row on, the earlier ones rows up to the last near row; a row
// left out is strictly below a row kept, which is itself kept or strictly
// below one kept, and so on. At every column, then, every row outside the
// window gives a candidate strictly below the window's greatest: the
// window's first greatest candidate is the fold's over all valid rows,
// value and bits. Rounding can only widen a window, never lose a maximum.
//
// The invalid rows give prev[l] + LOG_ZERO, never -0, so equal ones have
// equal bits; they come after every valid row, so they replace the valid
// maximum only when strictly greater, which is how the last sweep merges
// them (and fills the padding columns, as the panels do).
//
// The window at a column with valid rows is never empty: its first row is
// 0 or the first near row of a column to its left, at or before that
// column's maximum, which is valid there and so here. Were it empty, the
// search gives up and the panels run (false).
namespace {
// Columns mlo..mhi, searched among rows llo..lhi.
struct column_range {
  int mlo, mhi, llo, lhi;
};
struct search_rows {
  const double* prev;
  const int* cnt;
  int rows;
  const double* table;
  tavi_index width;
  const double* err;  // E(l) of each row
  double* cand;       // the candidates of the window being scanned
  const double* triangle;  // the table's column copy, or null
  const int* valid;        // per column m, the rows with cnt < m
  column_range* ranges;    // two levels of at most (n_next + 1) / 2 ranges
  double* next;
  tavi_isa isa;
  int leaf;  // SEARCH_LEAF, or fewer columns under "eager" (see there)
  // For a transition closed as it is searched (structured_close): the
  // close's upr row and counts, the suffix maxima of the invalid rows, the
  // greatest E(l), and the greatest close candidate so far.
  const double* up;
  const int* cc;
  const double* suffix;
  double emax;
  double* best;
};

}  // namespace

static_assert(sizeof(column_range) == 2 * sizeof(double), "a range is two doubles");

// margin over the computed error sum, for the rounding of the sum and of
// the gap it is compared with (both within a few u of exact), and a floor
// far below any error bound, which is never zero.
constexpr double NEAR_MARGIN = 1.0 + 0x1p-20;
constexpr double NEAR_FLOOR = 0x1p-1022;

static inline bool is_near(const search_rows& x, int b, double cb, int r, double cr) {
  const double limit = NEAR_MARGIN * (2 * (x.err[b] + x.err[r])) + NEAR_FLOOR;
  return !(cb - cr > limit);
}

// The candidate of row l at column m, read from the rows or from the
// column copy (the same double either way).
template <bool COLUMNS>
static inline double candidate(const search_rows& x, int l, int m) {
  const tavi_index j = x.cnt[l];
  if (COLUMNS) return x.prev[l] + x.triangle[static_cast<tavi_index>(m) * (m - 1) / 2 + j];
  return x.prev[l] + x.table[j * x.width + m];
}

// The columns are searched level by level of the division (each level's
// ranges left to right, at most n_next of them), which is the same search
// in another order: a range's window depends only on its parent's column.
// The order lets the first read of each range's column, a cache miss for
// a large table, be asked for a few ranges ahead.
// The column a range is divided at: its middle, moved right to the last
// column of a vector (3 mod 4) where at least 2 columns stay right of it
// (so that every range below the first keeps 2 columns or more, see
// SEARCH_LEAF). Any column of the range divides it correctly; this one
// starts the ranges right of it on a whole vector, so that a leaf's
// columns, at most SEARCH_LEAF of them, are one panel of the table's rows
// (search_leaf) instead of a panel and a few columns more, each a pass
// down the window.
static inline int range_mid(const column_range& r) {
  const int mid = ((r.mlo + r.mhi) >> 1) | 3;
  return mid <= r.mhi - 2 ? mid : (r.mlo + r.mhi) >> 1;
}

template <bool COLUMNS>
static inline const double* first_read(const search_rows& x, const column_range& r) {
  const int mid = range_mid(r);
  const tavi_index j = x.cnt[r.llo];
  if (COLUMNS) return x.triangle + static_cast<tavi_index>(mid) * (mid - 1) / 2 + j;
  return x.table + j * x.width + mid;
}

// Ranges of at most this many columns are leaves: their columns are folded
// over the whole window at once by the panels, from the table's rows. The
// window holds the rows valid at the leaf's last column; at an earlier
// column those not valid there read LOG_ZERO, as the invalid rows do, and
// come after the valid ones. So each column's fold over the window, which
// the last sweep merges with the invalid rows' suffix maximum (replaced
// only when that is strictly greater), is the fold over all rows, as at a
// middle column. Dividing further costs more per
// column than it saves: every range pays its scan, its two near searches
// and branches on their lengths the processor cannot predict (at n = 500,
// about 50 cycles a range against a few candidates scanned).
// Under "eager" the leaves are of SEARCH_LEAF_EAGER columns, so that the
// small groups of the tests reach the division and its windows too.
constexpr int SEARCH_LEAF = 32;
constexpr int SEARCH_LEAF_EAGER = 4;
// Only ranges of more than a leaf are divided, so every range below the
// first has at least 2 columns (with leaves of 3 or more) and a level holds
// at most (n_next + 1) / 2 of them: the work keeps room for that many.
static_assert(SEARCH_LEAF_EAGER >= 3 && SEARCH_LEAF >= 3, "ranges of 2 columns or more");

// Columns mlo..mhi of a leaf, folded over rows llo..hi of the window. The
// panels read whole vectors from a multiple of 4 (rows are width doubles, a
// multiple of 4) and the columns outside the leaf are dropped.
static void search_leaf(const search_rows& x, int mlo, int mhi, int llo, int hi) {
  const int a0 = mlo & ~3, a1 = (mhi + 4) & ~3;
  const double* prev = x.prev + llo;
  const int* cnt = x.cnt + llo;
  const int rows = hi - llo + 1;
  const double ninf = -std::numeric_limits<double>::infinity();
  const int step = x.isa == TAVI_ISA_PORTABLE ? 8 : (x.isa == TAVI_ISA_SSE2 ? 16 : 32);
  alignas(32) double tmp[32];
  for (int c0 = a0; c0 < a1; c0 += step) {
    const int cols = a1 - c0 < step ? a1 - c0 : step;
    const double* tcol = x.table + c0;
#ifdef TAVI_X86_64
    if (x.isa == TAVI_ISA_AVX)
      panel_avx_any(cols, prev, cnt, rows, tcol, x.width, ninf, tmp);
    else if (x.isa == TAVI_ISA_SSE2)
      panel_sse2_any(cols, prev, cnt, rows, tcol, x.width, ninf, tmp);
    else
#endif
      panel_portable(cols, prev, cnt, rows, tcol, x.width, ninf, tmp);
    const int from = c0 > mlo ? c0 : mlo, to = c0 + cols - 1 < mhi ? c0 + cols - 1 : mhi;
    for (int m = from; m <= to; ++m) x.next[m] = tmp[m - c0];
  }
}

// A transition followed by the close needs only the close's value,
// max over m of fl(up[cc[m]] + next[m]), so a range of columns whose
// candidates are all below one already found need not be searched. With
// up non-increasing and cc non-decreasing, up[cc[m]] <= up[cc[mlo]] over
// mlo..mhi. For a row valid at m <= mhi, tau(j, m) <= tau(j, mhi + 1) (F
// increases), so c(l, m) <= c(l, mhi + 1) + 2 E(l); and the search's
// value at column mhi + 1 (a column searched before this range, its
// parent's middle or an ancestor's) is at least every valid row's
// candidate there. The invalid rows give at most suffix[valid[mlo]]. So
// next[m] <= X = max(next[mhi + 1] + 2 Emax, suffix[valid[mlo]]), and
// fl(up[cc[m]] + next[m]) <= fl(up[cc[mlo]] + X) since a rounded sum never
// falls as a term grows: a range whose bound is strictly below the best
// candidate found holds no candidate the close would keep. The sum
// next + 2 Emax is taken with room for its own rounding. NaN never
// prunes (the comparison fails). The range at the right end has no
// column after it and is never pruned.
static inline bool close_pruned(const search_rows& x, const column_range& r, int n_next) {
  if (r.mhi + 1 >= n_next) return false;
  const double right = x.next[r.mhi + 1];
  const double room = 2 * x.emax * NEAR_MARGIN + (std::fabs(right) + 2 * x.emax) * 0x1p-50 +
                      NEAR_FLOOR;
  double bound = right + room;
  const double inv = x.suffix[x.valid[r.mlo]];
  bound = inv > bound ? inv : bound;
  return x.up[x.cc[r.mlo]] + bound < *x.best;
}

// Column m's close candidate, from the search's fold of the valid rows at
// m (v) and the invalid rows' suffix maximum, merged as the last sweep of
// structured_step merges them.
static inline void close_column(const search_rows& x, int m, double v) {
  const double inv = x.suffix[x.valid[m]];
  const double nm = inv > v ? inv : v;
  const double c = x.up[x.cc[m]] + nm;
  *x.best = c > *x.best ? c : *x.best;
}

template <bool COLUMNS, bool CLOSE = false>
static bool search_columns(const search_rows& x, int n_next) {
  column_range* level = x.ranges;
  column_range* below = x.ranges + (n_next + 1) / 2;
  int nlevel = 1;
  level[0] = column_range{0, n_next - 1, 0, x.rows - 1};
  constexpr int AHEAD = 24;
  while (nlevel > 0) {
    int nbelow = 0;
    for (int i = 0; i < AHEAD && i < nlevel; ++i) __builtin_prefetch(first_read<COLUMNS>(x, level[i]));
    for (int i = 0; i < nlevel; ++i) {
      if (i + AHEAD < nlevel) __builtin_prefetch(first_read<COLUMNS>(x, level[i + AHEAD]));
      const column_range r = level[i];
      if (CLOSE && close_pruned(x, r, n_next)) continue;
      if (r.mhi - r.mlo < x.leaf) {
        const int valid = x.valid[r.mhi];
        if (valid == 0) continue;  // no valid row in the leaf: the sweep fills it
        const int hi = r.lhi < valid - 1 ? r.lhi : valid - 1;
        if (hi < r.llo) return false;
        search_leaf(x, r.mlo, r.mhi, r.llo, hi);
        if (CLOSE)
          for (int m = r.mlo; m <= r.mhi; ++m)
            if (x.valid[m] > 0) close_column(x, m, x.next[m]);
        continue;
      }
      const int mid = range_mid(r);
      const int valid = x.valid[mid];
      if (valid == 0) {
        // No valid row here, nor at any earlier column: the sweep fills them.
        if (mid < r.mhi) below[nbelow++] = column_range{mid + 1, r.mhi, r.llo, r.lhi};
        continue;
      }
      const int llo = r.llo;
      const int hi = r.lhi < valid - 1 ? r.lhi : valid - 1;
      if (hi < llo) return false;
      double* cand = x.cand - llo;
      int b = llo;
      double cb = cand[llo] = candidate<COLUMNS>(x, llo, mid);
      for (int l = llo + 1; l <= hi; ++l) {
        const double c = cand[l] = candidate<COLUMNS>(x, l, mid);
        b = c > cb ? l : b;
        cb = c > cb ? c : cb;
      }
      x.next[mid] = cb;
      if (CLOSE) close_column(x, mid, cb);
      int first_near = b, last_near = b;
      for (int l = llo; l < b; ++l)
        if (is_near(x, b, cb, l, cand[l])) {
          first_near = l;
          break;
        }
      for (int l = hi; l > b; --l)
        if (is_near(x, b, cb, l, cand[l])) {
          last_near = l;
          break;
        }
      if (r.mlo < mid) below[nbelow++] = column_range{r.mlo, mid - 1, llo, last_near};
      if (mid < r.mhi) below[nbelow++] = column_range{mid + 1, r.mhi, first_near, r.lhi};
    }
    column_range* t = level;
    level = below;
    below = t;
    nlevel = nbelow;
  }
  return true;
}

// The rows of a search over a transition into a table of n_next columns,
// laid out in `work` (see structured_step): each row's E(l) and their
// greatest (Emax), the candidate window, the valid rows of every column
// (valid[m] = the number of rows with cnt < m, from a histogram of the
// counts (0..n_next) and its running sum: no branch on the data) and the
// two levels of ranges. Nothing of a searched close is set; Emax, which only
// the close reads, is found only for it (`Close`): as a running maximum it
// would hold the plain transition's loop to one row at a time.
template <bool Close>
static inline void search_rows_begin(search_rows* x, const double* prev, const int* cnt,
                                     int rows, const double* table, int n_next, double* work,
                                     double* next, tavi_isa isa) {
  x->prev = prev;
  x->cnt = cnt;
  x->rows = rows;
  x->table = table;
  x->width = interval_table_width(n_next);
  const double* row_error = interval_table_meta(table, n_next) + TABLE_META_HEAD;
  double* err = work;
  double emax = 0;
  for (int l = 0; l < rows; ++l) {
    const double e = row_error[cnt[l]] + UNIT_ROUNDOFF * std::fabs(prev[l]);
    err[l] = e;
    if (Close) emax = e > emax ? e : emax;
  }
  x->err = err;
  x->emax = emax;
  x->cand = work + rows + 1;
  int* valid = reinterpret_cast<int*>(work + 2 * rows + 1);
  for (int m = 0; m < n_next; ++m) valid[m] = 0;
  for (int l = 0; l < rows; ++l)
    if (cnt[l] + 1 < n_next) ++valid[cnt[l] + 1];
  for (int m = 1; m < n_next; ++m) valid[m] += valid[m - 1];
  x->valid = valid;
  x->ranges = reinterpret_cast<column_range*>(work + 2 * rows + 1 + (n_next + 1) / 2 + 1);
  x->next = next;
  x->isa = isa;
  x->leaf = g_paths == PATHS_EAGER ? SEARCH_LEAF_EAGER : SEARCH_LEAF;
  x->triangle = interval_table_triangle(table, n_next);
  x->up = nullptr;
  x->cc = nullptr;
  x->suffix = nullptr;
  x->best = nullptr;
}

// One covariate's transition by the structured search: prev and cnt are
// `rows` long (a previous row or its representatives), every prev finite,
// cnt non-decreasing; the table is flagged structured; work holds
// 2 * rows + 2 doubles, n_next ints and two levels of (n_next + 1) / 2
// ranges (SEARCH_WORK per row, see step_transition). Writes the whole next row (width doubles)
// and returns true, or returns false (next then partly written) when the
// search gives up.
// Out of line, so that the transitions that never take it (every small
// one) run in a function as small as before it existed.
__attribute__((noinline)) static bool structured_step(const double* prev, const int* cnt,
                                                      int rows,
                            const double* table, int n_next, double* work, double* next,
                            tavi_isa isa) {
  search_rows x;
  search_rows_begin<false>(&x, prev, cnt, rows, table, n_next, work, next, isa);
  if (!(x.triangle ? search_columns<true>(x, n_next) : search_columns<false>(x, n_next)))
    return false;
  const int* valid = x.valid;
  // The invalid rows (see above): at column m they are rows valid[m]..,
  // whose greatest prev + LOG_ZERO is a suffix maximum, kept in the work's
  // first part (rows + 1 entries, the last -Inf for no row), which the
  // search no longer needs.
  double* suffix = work;
  suffix_log_zero_maxima(prev, rows, suffix);
  for (tavi_index m = n_next; m < x.width; ++m) next[m] = suffix[0];
  for (int m = 0; m < n_next; ++m) {
    const double v = suffix[valid[m]];
    next[m] = valid[m] == 0 || v > next[m] ? v : next[m];
  }
  return true;
}

// The runs of equal counts in c[0..n-1], or a number above `most` once it
// looks unlikely there are that few: the count runs without branches over
// blocks of 16 rows, and stops after a block whose runs so far exceed
// their share of `most` by more than 16 (so that rows without heavy ties,
// which do not merge, pay for a few blocks only).
static int count_runs(const int* c, int n, int most) {
  int runs = 1, l = 1;
  for (; l + 16 <= n; l += 16) {
    for (int i = l; i < l + 16; ++i) runs += c[i] != c[i - 1];
    if (runs > static_cast<std::int64_t>(most) * (l + 16) / n + 16) return most + 1;
  }
  for (; l < n; ++l) runs += c[l] != c[l - 1];
  return runs;
}

static bool finite_row(const double* x, int n) {
  bool ok = true;
  for (int l = 0; l < n; ++l) ok &= x[l] - x[l] == 0;  // false for NaN and +-Inf
  return ok;
}

static bool non_decreasing(const int* c, int n) {
  bool ok = true;
  for (int l = 1; l < n; ++l) ok &= c[l] >= c[l - 1];
  return ok;
}

// How one covariate's transition runs: on its own rows or on their
// representatives (rows of them), by the panels or already done by the
// search.
namespace {
struct run_plan {
  const double* prev;
  const int* cnt;
  int rows;
  bool merged;
  bool done;
};
}  // namespace

// Added to the best row of a run so far: -0 (no change) by a row of the
// same run, -Inf by a row that starts the next (merge_runs_checked).
static constexpr double MERGE_ADD[2] = {-0.0, -std::numeric_limits<double>::infinity()};

// The first index m >= from that ends a run of equal c (c[m + 1] != c[m]),
// or n - 1, the last, which always does: eight entries at a time where none
// ends one (long runs), without a branch per entry. from < n.
static inline int run_end(const int* c, int n, int m) {
  while (m + 9 <= n) {
    int diff = 0;
    for (int u = 0; u < 8; ++u) diff |= c[m + u + 1] ^ c[m + u];
    if (diff) break;
    m += 8;
  }
  while (m + 1 < n && c[m + 1] == c[m]) ++m;
  return m;
}

// The representatives when prev never falls: each run's last row, which
// holds its greatest value, stands for it (the first row of that value
// would, but equal values have equal bits unless they are zeros, and a
// zero in prev is left to the fold below). First a pass of checks, in
// vectors where they run: every prev finite, nonzero and no less than the
// one before, the counts never falling, and how many runs they make. Only
// with fewer runs than rows are the representatives written: each row at
// the place of its run so that the last one stays (no chain from row to
// row but the place), or, with long runs, the ends alone. Returns the
// number of runs (n_prev when there are no runs: nothing is written, the
// rows stand for themselves), or -1 when a check fails: the caller then
// folds the runs (or gives up).
static int rising_runs_portable(const double* prev, const int* cnt, int n) {
  bool ok = true;
  int same = 0;
  for (int l = 0; l + 1 < n; ++l) {
    const double v = prev[l], w = prev[l + 1];
    ok &= (v - v == 0) & (w >= v) & (v != 0) & (cnt[l + 1] >= cnt[l]);
    same += cnt[l + 1] == cnt[l];
  }
  const double v = prev[n - 1];
  ok &= (v - v == 0) & (v != 0);
  return ok ? n - same : -1;
}

#ifdef TAVI_X86_64
static int rising_runs_sse2(const double* prev, const int* cnt, int n) {
  const __m128d zero = _mm_setzero_pd();
  __m128d good = _mm_cmpeq_pd(zero, zero);
  int l = 0;
  for (; l + 3 <= n; l += 2) {
    const __m128d v = _mm_loadu_pd(prev + l), w = _mm_loadu_pd(prev + l + 1);
    const __m128d finite = _mm_cmpeq_pd(_mm_sub_pd(v, v), zero);
    good = _mm_and_pd(good, _mm_and_pd(_mm_and_pd(finite, _mm_cmpneq_pd(v, zero)),
                                       _mm_cmpge_pd(w, v)));
  }
  bool ok = _mm_movemask_pd(good) == 3;
  for (; l + 1 < n; ++l) {
    const double v = prev[l];
    ok &= (v - v == 0) & (prev[l + 1] >= v) & (v != 0);
  }
  const double v = prev[n - 1];
  ok &= (v - v == 0) & (v != 0);
  // Equal neighbours counted per lane (a true compare is -1).
  __m128i fall = _mm_setzero_si128(), equal = _mm_setzero_si128();
  int i = 0;
  for (; i + 5 <= n; i += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cnt + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cnt + i + 1));
    fall = _mm_or_si128(fall, _mm_cmpgt_epi32(c, d));
    equal = _mm_sub_epi32(equal, _mm_cmpeq_epi32(c, d));
  }
  ok &= _mm_movemask_epi8(fall) == 0;
  alignas(16) int lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), equal);
  int same = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i + 1 < n; ++i) {
    ok &= cnt[i + 1] >= cnt[i];
    same += cnt[i + 1] == cnt[i];
  }
  return ok ? n - same : -1;
}
#endif

static int merge_rising(const double* prev, const int* cnt, int n_prev, double* run_prev,
                        int* run_cnt, tavi_isa isa) {
#ifdef TAVI_X86_64
  const int runs = isa == TAVI_ISA_PORTABLE ? rising_runs_portable(prev, cnt, n_prev)
                                            : rising_runs_sse2(prev, cnt, n_prev);
#else
  (void)isa;
  const int runs = rising_runs_portable(prev, cnt, n_prev);
#endif
  if (runs < 0 || runs == n_prev) return runs;
  int r = 0;
  if (runs * 8 < n_prev) {
    // Long runs (ties): only the ends written.
    for (int l = run_end(cnt, n_prev, 0); l + 1 < n_prev; l = run_end(cnt, n_prev, l + 1)) {
      run_prev[r] = prev[l];
      run_cnt[r] = cnt[l];
      ++r;
    }
  } else {
    for (int l = 0; l + 1 < n_prev; ++l) {
      run_prev[r] = prev[l];
      run_cnt[r] = cnt[l];
      r += cnt[l + 1] != cnt[l];
    }
  }
  run_prev[r] = prev[n_prev - 1];
  run_cnt[r] = cnt[n_prev - 1];
  return runs;
}

// The representatives of prev/cnt's runs into run_prev/run_cnt; returns
// their number.
static int merge_runs(const double* prev, const int* cnt, int n_prev, double* run_prev,
                      int* run_cnt, tavi_isa isa) {
  const int fast = merge_rising(prev, cnt, n_prev, run_prev, run_cnt, isa);
  if (fast > 0 && fast < n_prev) return fast;
  // Without branches: whether a row starts a run is as good as random.
  int r = 0;
  double best = prev[0];
  run_cnt[0] = cnt[0];
  for (int l = 1; l < n_prev; ++l) {
    const bool starts = cnt[l] != cnt[l - 1];
    run_prev[r] = best;
    r += starts;
    const double v = prev[l];
    // As in merge_runs_checked (below), so that it compiles without a
    // branch: prev is finite here.
    const double from = best + MERGE_ADD[starts];
    best = v > from ? v : from;
    run_cnt[r] = cnt[l];
  }
  run_prev[r] = best;
  return r + 1;
}

// merge_runs and the checks the search needs, in one pass: the
// representatives into run_prev/run_cnt and their number, with *ok
// whether every prev is finite and the counts never decrease. For a
// transition the search takes: it costs about what merge_runs alone does,
// where counting the runs first, checking prev and merging were three
// passes (at n = 500 about a third of the transition, and the search
// costs about 20 cycles per row it keeps).
static int merge_runs_checked(const double* prev, const int* cnt, int n_prev, double* run_prev,
                              int* run_cnt, bool* ok, tavi_isa isa) {
  const int fast = merge_rising(prev, cnt, n_prev, run_prev, run_cnt, isa);
  if (fast > 0) {
    *ok = true;
    return fast;
  }
  int r = 0;
  double best = prev[0];
  bool finite = best - best == 0, rising = true;
  run_cnt[0] = cnt[0];
  for (int l = 1; l < n_prev; ++l) {
    const int c = cnt[l], before = cnt[l - 1];
    const bool starts = c != before;
    rising &= c >= before;
    run_prev[r] = best;
    r += starts;
    const double v = prev[l];
    finite &= v - v == 0;
    // best = starts ? v : (v > best ? v : best), written so that the
    // chain from one row to the next is an addition and a maxsd: a start
    // adds -Inf to the finite best (a row that starts a run replaces it),
    // any other row adds -0, which leaves every double as it is (-0 too).
    // As a choice it compiled to a branch that whether a row starts a run
    // makes unpredictable, and blended through integer masks to a chain of
    // moves between register files: either cost more than the rest of the
    // pass. A non-finite row gives other values, but then *ok is false and
    // the caller drops them.
    const double from = best + MERGE_ADD[starts];
    best = v > from ? v : from;
    run_cnt[r] = c;
  }
  run_prev[r] = best;
  *ok = finite & rising;
  return r + 1;
}

// A transition into the next-to-last group and the close after it, for
// one covariate: the close's value max over m of fl(up[cc[m]] + next[m])
// into *value, searching only the columns that can hold it (close_pruned).
// The arguments are structured_step's (its work holding rows + 1 doubles
// more, for the suffix maxima), with the close's upr row `up`
// (non-increasing: the caller checks it) and counts cc. Returns false
// when the search gives up, when cc decreases somewhere, when column 0's
// candidate is NaN (the close then keeps it) or when the value is zero
// (whose sign is the first greatest candidate's, which the pruning does
// not keep): the caller then runs the transition and the close in full.
// The score row is not written.
__attribute__((noinline)) static bool structured_close(const double* prev, const int* cnt,
                                                       int rows, const double* table,
                                                       int n_next, const double* up,
                                                       const int* cc, double* work,
                                                       double* next, tavi_isa isa,
                                                       double* value) {
  if (!non_decreasing(cc, n_next)) return false;
  search_rows x;
  search_rows_begin<true>(&x, prev, cnt, rows, table, n_next, work, next, isa);
  const int* valid = x.valid;
  // After the two levels of ranges (2 doubles each).
  double* suffix = work + 2 * rows + 1 + (n_next + 1) / 2 + 1 + 4 * ((n_next + 1) / 2);
  suffix_log_zero_maxima(prev, rows, suffix);
  x.suffix = suffix;
  x.up = up;
  x.cc = cc;
  // Columns without a valid row (a prefix, column 0 among them) hold the
  // invalid rows' maximum alone.
  double best = up[cc[0]] + suffix[0];
  if (best != best) return false;
  for (int m = 1; m < n_next && valid[m] == 0; ++m) {
    const double c = up[cc[m]] + suffix[0];
    best = c > best ? c : best;
  }
  x.best = &best;
  if (!(x.triangle ? search_columns<true, true>(x, n_next)
                   : search_columns<false, true>(x, n_next)))
    return false;
  if (best == 0) return false;
  *value = best;
  return true;
}

// One transition for covariates 0..nb-1 of a block: row q of `next` (at
// next + q * next_q) from row q of `prev` (prev + q * prev_q) and count row q
// (cnt + q * cnt_q), next[m] = max over l < n_prev of prev[l] + T[cnt[l]][m]
// for m < n_next, each column folded in index order with the
// strictly-greater rule. Covariates the shortcuts above may take are
// planned first; the rest run panel by panel, every covariate in turn:
// the table columns of one panel then stay in the nearest cache while all
// covariates read them, where a whole table row of a large group would not.
// When prev is a group's lpr row (prev_q 0), prev_suffix is its row of
// suffix maxima. run_prev/run_cnt (n_next + 1 entries for each covariate,
// run_q apart) hold the representatives, or are null: then no merging.
// search_work holds SEARCH_WORK * search_rows_max doubles for the
// structured search, which runs on fewer rows and into fewer columns.
// Kept out of line, as chain_step was before the shortcuts: inlined into
// score_ordering, the many and uneven shapes of bench/run.R measured 2-5 %
// slower than the build before them (bench/compare-builds.R), out of line
// within 3 %.
__attribute__((noinline)) static void step_transition(int nb, int n_prev, int n_next,
                            const double* prev,
                            tavi_index prev_q, const double* prev_suffix, const int* cnt,
                            tavi_index cnt_q, const double* table, double* next,
                            tavi_index next_q, tavi_isa isa, double* run_prev,
                            int* run_cnt, tavi_index run_q, double* search_work,
                            int search_rows_max) {
  transition tr;
  tr.prev_suffix = prev_suffix;
  tr.table = table;
  tr.width = interval_table_width(n_next);
  tr.n_next = n_next;
  tr.shift = panel_shift(isa);
  tr.last_panel = panel_count(tr.width, tr.shift) - 1;
  tr.isa = isa;
  // Sizes first: the table's flags sit past its rows, a line the panels
  // never read.
  const double* meta = interval_table_meta(table, n_next);
  const bool eager = g_paths == PATHS_EAGER;
  const bool may_merge = g_paths != PATHS_EXHAUSTIVE && (eager || n_next > MERGE_GAIN) &&
                         run_prev && meta[TABLE_META_NAN_FREE] == 1;
  const bool may_search = g_paths != PATHS_EXHAUSTIVE &&
                          (eager || n_next >= STRUCTURED_MIN_NEXT) &&
                          meta[TABLE_META_STRUCTURED] == 1;
  // Whether rows may be merged ahead of the search (whatever the runs).
  const bool merge_ok = g_paths != PATHS_EXHAUSTIVE && run_prev && meta[TABLE_META_NAN_FREE] == 1;
  if (!may_merge && !may_search) {
    // The panels alone, as for every transition before the shortcuts.
    suffix_fold fold[BLOCK_COVARIATES_MAX];
    for (int q = 0; q < nb; ++q) {
      fold[q].l = n_prev;
      fold[q].suffix = -std::numeric_limits<double>::infinity();
    }
    for (int p = tr.last_panel; p >= 0; --p)
      for (int q = 0; q < nb; ++q) {
        tr.prev = prev + q * prev_q;
        tr.cnt = cnt + q * cnt_q;
        step_panel(tr, p, fold + q, next + q * next_q);
      }
    return;
  }
  // Merging pays with at most this many runs (MERGE_GAIN).
  const int merge_runs_max =
      eager ? n_prev
            : static_cast<int>(n_prev - (MERGE_GAIN * n_prev + n_next - 1) / n_next);
  run_plan plan[BLOCK_COVARIATES_MAX];
  int panel_rows = 0;
  for (int q = 0; q < nb; ++q) {
    run_plan& pl = plan[q];
    pl.prev = prev + q * prev_q;
    pl.cnt = cnt + q * cnt_q;
    pl.rows = n_prev;
    pl.merged = pl.done = false;
    if (may_search && merge_ok) {
      // A transition the search takes is merged first whenever runs
      // exist: the search's cost follows its rows.
      bool ok;
      double* rp = run_prev + q * run_q;
      int* rc = run_cnt + q * run_q;
      const int runs = merge_runs_checked(pl.prev, pl.cnt, n_prev, rp, rc, &ok, isa);
      if (ok) {
        if (runs < n_prev) {
          pl.rows = runs;
          pl.prev = rp;
          pl.cnt = rc;
          pl.merged = true;
        }
        if ((eager || pl.rows >= STRUCTURED_MIN_ROWS) && pl.rows < search_rows_max &&
            n_next < search_rows_max)
          pl.done = structured_step(pl.prev, pl.cnt, pl.rows, table, n_next, search_work,
                                    next + q * next_q, isa);
      }
    } else if (may_merge || may_search) {
      // The runs first, in a pass without branches; then, only for a
      // covariate that takes a shortcut, the pass that checks prev.
      const int* c = pl.cnt;
      const int runs = count_runs(c, n_prev, eager || !may_merge ? n_prev : merge_runs_max);
      const bool merge = may_merge && runs <= merge_runs_max && runs < n_prev;
      const bool search = may_search && (eager || (merge ? runs : n_prev) >= STRUCTURED_MIN_ROWS);
      if ((merge || search) && finite_row(pl.prev, n_prev)) {
        if (merge) {
          double* rp = run_prev + q * run_q;
          int* rc = run_cnt + q * run_q;
          pl.rows = merge_runs(pl.prev, c, n_prev, rp, rc, isa);
          pl.prev = rp;
          pl.cnt = rc;
          pl.merged = true;
        }
        // count_below gives count rows that never decrease; the search
        // checks it rather than trusting it.
        if (search && pl.rows < search_rows_max && n_next < search_rows_max &&
            non_decreasing(pl.cnt, pl.rows))
          pl.done = structured_step(pl.prev, pl.cnt, pl.rows, table, n_next, search_work,
                                    next + q * next_q, isa);
      }
    }
    if (!pl.done) ++panel_rows;
  }
  if (panel_rows == 0) return;
  suffix_fold fold[BLOCK_COVARIATES_MAX];
  for (int q = 0; q < nb; ++q) {
    fold[q].l = plan[q].rows;
    fold[q].suffix = -std::numeric_limits<double>::infinity();
  }
  for (int p = tr.last_panel; p >= 0; --p)
    for (int q = 0; q < nb; ++q) {
      const run_plan& pl = plan[q];
      if (pl.done) continue;
      tr.prev = pl.prev;
      tr.cnt = pl.cnt;
      // The suffix maxima are those of the lpr row itself, not of its
      // representatives: a merged row folds its suffix as it goes.
      tr.prev_suffix = pl.merged ? nullptr : prev_suffix;
      step_panel(tr, p, fold + q, next + q * next_q);
    }
}

// Rows the structured search of a caller without scratch (the search over
// orderings) takes, with its work on the stack (64 KiB).
constexpr int STACK_SEARCH_ROWS = 1024;

void chain_step(int nb, int n_prev, int n_next, const double* prev, tavi_index prev_q,
                const double* prev_suffix, const int* cnt, tavi_index cnt_q,
                const double* table, double* next, tavi_index next_q, tavi_isa isa) {
  double work[SEARCH_WORK * STACK_SEARCH_ROWS];
  step_transition(nb, n_prev, n_next, prev, prev_q, prev_suffix, cnt, cnt_q, table, next,
                  next_q, isa, nullptr, nullptr, 0, work, STACK_SEARCH_ROWS);
}

// The last transition of ordering i (into the next-to-last group) and the
// close, for covariates 0..nb-1 of a block, into out[q]: by
// structured_close where it runs, by step_transition and the close
// otherwise. The arguments are step_transition's for this transition,
// with the close's upr row and counts (cc + q * cc_q). The score row it
// would write is left as it is for every covariate the search closes.
__attribute__((noinline)) static void close_searched(
    int nb, int n_prev, int n_next, const double* prev, tavi_index prev_q,
    const double* prev_suffix, const int* cnt, tavi_index cnt_q, const double* table,
    double* next, tavi_index next_q, const double* up, const int* cc, tavi_index cc_q,
    tavi_isa isa, double* run_prev, int* run_cnt, double* search_work, int search_rows_max,
    double* out) {
  const bool eager = g_paths == PATHS_EAGER;
  for (int q = 0; q < nb; ++q) {
    const double* pv = prev + q * prev_q;
    const int* c = cnt + q * cnt_q;
    const int* cq = cc + q * cc_q;
    double* nx = next + q * next_q;
    bool ok;
    const int runs = merge_runs_checked(pv, c, n_prev, run_prev, run_cnt, &ok, isa);
    const double* rp = runs < n_prev ? run_prev : pv;
    const int* rc = runs < n_prev ? run_cnt : c;
    if (ok && (eager || runs >= STRUCTURED_MIN_ROWS) && runs < search_rows_max &&
        n_next < search_rows_max &&
        structured_close(rp, rc, runs, table, n_next, up, cq, search_work, nx, isa, out + q))
      continue;
    step_transition(1, n_prev, n_next, pv, prev_q, prev_suffix, c, cnt_q, table, nx, next_q,
                    isa, run_prev, run_cnt, 0, search_work, search_rows_max);
    out[q] = chain_close(nx, n_next, cq, up);
  }
}

// Groups whose runs of equal values are counted as their rows are gathered,
// a bound on the runs of a close's counts over them (close_runs_block):
// from 32 on, where closing from a few ends pays for the count (bench/
// run.R's mid shape, groups of 30, ran 2-3 % slower counting them).
constexpr int VALUE_RUNS_MIN = 32;

// Ends (at most) up to which close_runs reads the rows as they are, without
// merging them first (bench/run.R's uneven and tied shapes: merging 40-200
// rows for four ends cost more than it saved).
constexpr int CLOSE_RUNS_MERGE = 4;

// The last transition and the close when the close's counts come in runs
// (ties in the next-to-last group, or a last group of few values): the
// close's value from the ends of the runs alone, without the score row.
// With every prev finite and the table flagged rising, each row's candidate
// fl(prev[l] + T[cnt[l]][m]) never falls as m grows (a rounded sum never
// falls as a term grows), and none is NaN, so next[m], their fold, is their
// greatest value and never falls either. Along a run of equal cc[m] the
// close adds one up[cc[m]] to it, so each run's greatest close candidate
// is at its last column, and the close's fold (no NaN among its candidates,
// as below) keeps the greatest of those. A close candidate is NaN only
// where up[cc] is NaN or next is +Inf (an overflow) with up -Inf, and
// either holds at the run's end too: so a NaN at an end, where the fold's
// rule on a NaN would matter, gives up, and so does a value of zero (whose
// sign is the first greatest candidate's). Each end's next[m] is the
// greatest of its candidates, taken here in any order: only its value
// reaches the close (a zero's sign is lost in a sum with a nonzero up, and
// a zero sum gives up). Returns false, writing nothing, when any of this
// does not hold or cc has more than `most` runs (the caller's bound on
// them); the caller then runs the transition and the close in full.
// `checked`: prev is already known to be finite (an lpr row).
static bool close_runs(const double* prev, const int* cnt, int rows, bool checked,
                       const double* table, int n_next, const double* up, const int* cc,
                       int most, double* run_prev, int* run_cnt, tavi_isa isa,
                       double* value) {
  // With more than a few ends, rows that never fall are first merged into
  // their runs of equal counts (merge_rising: a pass without a chain, which
  // also checks them), so that each end's pass reads one table row per
  // run; with a few, the passes cost less than the merge.
  const int runs =
      most > CLOSE_RUNS_MERGE ? merge_rising(prev, cnt, rows, run_prev, run_cnt, isa) : -1;
  if (runs > 0 && runs < rows) {
    prev = run_prev;
    cnt = run_cnt;
    rows = runs;
  } else if (runs < 0 && !checked && !finite_row(prev, rows)) {
    return false;
  }
  const tavi_index width = interval_table_width(n_next);
  double best = -std::numeric_limits<double>::infinity();
  int ends = 0;
  for (int m = run_end(cc, n_next, 0);; m = run_end(cc, n_next, m + 1)) {
    if (++ends > most) return false;
    // Four running maxima, so that the folds do not wait on one another.
    const double* col = table + m;
    double v0 = prev[0] + col[cnt[0] * width], v1 = v0, v2 = v0, v3 = v0;
    int r = 1;
    for (; r + 4 <= rows; r += 4) {
      const double c0 = prev[r] + col[cnt[r] * width];
      const double c1 = prev[r + 1] + col[cnt[r + 1] * width];
      const double c2 = prev[r + 2] + col[cnt[r + 2] * width];
      const double c3 = prev[r + 3] + col[cnt[r + 3] * width];
      v0 = c0 > v0 ? c0 : v0;
      v1 = c1 > v1 ? c1 : v1;
      v2 = c2 > v2 ? c2 : v2;
      v3 = c3 > v3 ? c3 : v3;
    }
    for (; r < rows; ++r) {
      const double c = prev[r] + col[cnt[r] * width];
      v0 = c > v0 ? c : v0;
    }
    v0 = v1 > v0 ? v1 : v0;
    v2 = v3 > v2 ? v3 : v2;
    const double c = (v2 > v0 ? v2 : v0) + up[cc[m]];
    if (c != c) return false;
    best = c > best ? c : best;
    if (m + 1 >= n_next) break;
  }
  if (best == 0) return false;
  *value = best;
  return true;
}

// Whether x[0..n-1] never increases (false on NaN).
static bool non_increasing(const double* x, int n) {
  bool ok = true;
  for (int j = 1; j < n; ++j) ok &= x[j] <= x[j - 1];
  return ok;
}

// The close over runs (close_runs) takes a last transition into a group of
// more than SMALL_GROUP when the close's counts have at most a quarter as
// many runs as columns: each run end costs a pass down the rows, where the
// panels pass each row over every column four at a time and the search
// costs a few tens of cycles per column. Under "eager" it takes up to half
// as many runs as columns, so that the tests' tied groups reach it and
// their other groups still reach the searched close.
constexpr int CLOSE_RUNS_SHARE = 4;

// The last transition of an ordering and its close by close_runs, for every
// covariate of the block (rows prev and counts cnt into `table`, close counts
// cc and upr row up, `group` the next-to-last group; lpr_row: prev is a
// group's lpr row, the same for every covariate), into out; false, when it
// declines one of them, for the block to take the other paths (which give
// the same values for those it did not decline). Out of line: inlined, the
// small groups' orderings (bench/run.R's many) ran 5-7 % slower
// (bench/compare-builds.R).
__attribute__((noinline)) static bool close_runs_block(
    const tavi_scratch& s, const double* prev, tavi_index prev_q, const int* cnt, const int* cc,
    tavi_index counts_q, const double* up, const double* table, int n_prev, int n_next,
    int group, bool lpr_row, int nb, double* out) {
  const int k = s.k;
  const int most = n_next / (g_paths == PATHS_EAGER ? 2 : CLOSE_RUNS_SHARE);
  const bool checked = lpr_row && finite_row(prev, n_prev);
  for (int q = 0; q < nb; ++q) {
    // The close's counts have at most as many runs as the next-to-last
    // group's row has runs of equal values, and (when they never decrease)
    // as many as the values they span: either bound, found without a pass
    // over the counts, rules out a covariate close_runs would decline.
    const int* c = cc + q * counts_q;
    const int span = c[n_next - 1] - c[0] + 1;
    int bound = s.value_runs[q * k + group];
    if (span >= 1 && span < bound) bound = span;
    if (bound > most ||
        !close_runs(prev + q * prev_q, cnt + q * counts_q, n_prev, checked, table, n_next, up,
                    c, bound, s.run_prev, s.run_cnt, s.isa, out + q))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The close met from the end
//
// The last transition (from score row P of group b, counts cnt into group
// c) and the close (upr row up of group d, counts cc from c) give
//   V = max over l, m of g(l, m) = fl(fl(P[l] + T[cnt[l]][m]) + u[m]),
// u[m] = up[cc[m]] (a rounded sum never falls as a term grows, so the
// maximum over m of the close's sums of the fold over l is the maximum over
// both). The pair (c, d) enters only through T and u, so the row maxima
//   h[j] = max over m > j of fl(T[j][m] + u[m])
// can be found once per covariate and pair and shared by every ordering that
// ends in c, d (two of them at k = 4, six at k = 5). An ordering then costs
// one pass over P: R[l] = fl(P[l] + h[cnt[l]]) is the greatest of the sums
// taken the other way round, fl(P[l] + fl(T + u)), which differ from the
// chain's g(l, m) by rounding only. So the row l* of the greatest R holds a
// candidate near V: its own row's chain sums, folded exactly (close_met_row),
// give a value no greater than V, and every row whose bound on g (R[l] plus
// every rounding between the two orders and in h) reaches that value is
// folded exactly too. Rows whose bound falls short hold no candidate the
// chain would keep, so V is the greatest of the rows folded. The columns a
// row cannot reach (T = LOG_ZERO, m <= cnt[l]) are bounded at once by
// fl(fl(max P + LOG_ZERO) + max u), which must fall below V.

// Row maxima of fl(T[j][m] + u[m]) over the valid columns m > j, by a
// division over the rows: T's exact log-differences tau are supermodular
// (see structured_step), and u depends on the column alone, so a row below
// the middle row j' has its greatest sums at or left of the middle row's
// greatest column b, up to rounding, and a row after it at or right of b.
// Rounding only: with E(j, m) = |fl(T + u) - (tau + u)| <= row_error[j] +
// u |u[m]| (row_error bounds |T - tau| + u |T|), a column left out is
// within w = 2 (E(j, .) + E(j', .)) of column b's sum for that row. Each
// level of the division can so lose w, and h[j] falls short of the row's
// true maximum by at most depth * w; close_met adds that to its bounds.
// Windows keep at least one valid column: a window's last column lies
// beyond every row of its range (the first range's is n - 1 > n - 2, and a
// middle row's b > j' is the last column of the rows before it).
namespace {
struct close_rows {
  const double* table;
  tavi_index width;
  const double* u;
  double* h;
};
}  // namespace

// Rows this few are folded over their whole window.
constexpr int CLOSE_LEAF_ROWS = 8;

// The greatest fl(t[m] + u[m]) over m = from..to (from <= to), in four
// running maxima so that the folds do not wait on one another: there is no
// NaN among them (finite u, finite valid entries), and which of equal
// values is kept does not matter here (h only bounds, see close_met).
static inline double close_span_max(const double* t, const double* u, int from, int to) {
  double v0 = t[from] + u[from], v1 = v0, v2 = v0, v3 = v0;
  int m = from + 1;
  for (; m + 4 <= to + 1; m += 4) {
    const double c0 = t[m] + u[m], c1 = t[m + 1] + u[m + 1];
    const double c2 = t[m + 2] + u[m + 2], c3 = t[m + 3] + u[m + 3];
    v0 = c0 > v0 ? c0 : v0;
    v1 = c1 > v1 ? c1 : v1;
    v2 = c2 > v2 ? c2 : v2;
    v3 = c3 > v3 ? c3 : v3;
  }
  for (; m <= to; ++m) {
    const double c = t[m] + u[m];
    v0 = c > v0 ? c : v0;
  }
  v0 = v1 > v0 ? v1 : v0;
  v2 = v3 > v2 ? v3 : v2;
  return v2 > v0 ? v2 : v0;
}

static void close_rows_divide(const close_rows& x, int jlo, int jhi, int mlo, int mhi) {
  if (jhi - jlo < CLOSE_LEAF_ROWS) {
    for (int j = jlo; j <= jhi; ++j)
      x.h[j] = close_span_max(x.table + j * x.width, x.u, mlo > j + 1 ? mlo : j + 1, mhi);
    return;
  }
  const int jm = (jlo + jhi) >> 1;
  const double* t = x.table + jm * x.width;
  const int from = mlo > jm + 1 ? mlo : jm + 1;
  const double best = close_span_max(t, x.u, from, mhi);
  x.h[jm] = best;
  // A column where the greatest sum is (the same operations give the same
  // bits), found by a second pass that stops there.
  int b = from;
  while (t[b] + x.u[b] != best) ++b;
  close_rows_divide(x, jlo, jm - 1, mlo, b);
  close_rows_divide(x, jm + 1, jhi, b, mhi);
}

// The row maxima of the pair (table of n columns, close counts cc, upr row
// up) into entry: h[0..n] (-Inf for the rows n - 1 and n, which reach no
// column), then at n + 1 the most h can fall short of a row's maximum, at
// n + 2 the greatest |u|, at n + 3 the greatest u and at n + 4 the greatest
// |h| of a row that reaches a column. u[m] goes to `u` (n doubles). False,
// with the entry unusable, when some u is not finite or the table's bounds
// are not small enough for the sums not to overflow.
static bool close_maxima(const double* table, int n, const double* up, const int* cc,
                         double* u, double* entry) {
  const double emax = interval_table_meta(table, n)[TABLE_META_ERROR_MAX];
  double uabs = 0, umax = -std::numeric_limits<double>::infinity();
  bool ok = true;
  for (int m = 0; m < n; ++m) {
    const double v = up[cc[m]];
    u[m] = v;
    ok &= v - v == 0;
    uabs = std::fabs(v) > uabs ? std::fabs(v) : uabs;
    umax = v > umax ? v : umax;
  }
  // Far from overflow: every sum below stays finite.
  if (!ok || !(uabs < 1e300) || !(emax < 1e280)) return false;
  const double ninf = -std::numeric_limits<double>::infinity();
  entry[n - 1 > 0 ? n - 1 : 0] = ninf;
  entry[n] = ninf;
  if (n >= 2) {
    close_rows x{table, interval_table_width(n), u, entry};
    close_rows_divide(x, 0, n - 2, 0, n - 1);
  }
  const double w = NEAR_MARGIN * (4 * emax + 4 * UNIT_ROUNDOFF * uabs) + NEAR_FLOOR;
  double habs = 0;
  for (int j = 0; j + 1 < n; ++j) habs = std::fabs(entry[j]) > habs ? std::fabs(entry[j]) : habs;
  entry[n + 1] = (ceil_log2(n) + 2) * w;
  entry[n + 2] = uabs;
  entry[n + 3] = umax;
  entry[n + 4] = habs;
  return true;
}

// Row l's chain sums folded exactly: the greatest g(l, m) over its valid
// columns (-Inf when it has none).
static inline double close_met_row(double p, const double* trow, int j, int n,
                                   const double* up, const int* cc) {
  double best = -std::numeric_limits<double>::infinity();
  for (int m = j + 1; m < n; ++m) {
    const double c = up[cc[m]] + (p + trow[m]);
    best = c > best ? c : best;
  }
  return best;
}

// A previous row with fewer runs of equal values than 1 / CLOSE_MET_TIES of
// its length is left to the searched close (close_met_block).
constexpr int CLOSE_MET_TIES = 2;

// Rows folded exactly beyond the greatest R's own: more means near ties the
// exhaustive fold settles faster. Under "eager" every row may be, so that
// the tests' near ties reach the exact folds.
constexpr int CLOSE_MET_ROWS = 8;

// The value V of one covariate (see above) from P (rows of n_prev), cnt,
// the table of n_next columns, up, cc and the pair's entry, into *value,
// with `r` (n_prev doubles) for the sums R; false when it cannot be shown
// exact (a P not finite or too large, too many rows near the greatest, the
// columns out of reach not far enough below, or a value of zero, whose sign
// the fold's order decides).
static bool close_met(const double* P, const int* cnt, int n_prev, const double* table,
                      int n_next, const double* up, const int* cc, const double* entry,
                      double* r, double* value) {
  const double* h = entry;
  const double eps = entry[n_next + 1], uabs = entry[n_next + 2], umax = entry[n_next + 3],
               habs = entry[n_next + 4];
  const tavi_index width = interval_table_width(n_next);
  const double u = UNIT_ROUNDOFF;
  const double ninf = -std::numeric_limits<double>::infinity();
  double rbest = ninf, pmax = ninf;
  bool small = true;
  for (int l = 0; l < n_prev; ++l) {
    const double p = P[l];
    const double x = p + h[cnt[l]];
    r[l] = x;
    small &= std::fabs(p) < 1e300;  // false on NaN and infinities
    pmax = p > pmax ? p : pmax;
    rbest = x > rbest ? x : rbest;
  }
  // rbest stays -Inf when no row reaches a column.
  if (!small || rbest == ninf) return false;
  int lb = 0;
  while (r[lb] != rbest) ++lb;
  double v = close_met_row(P[lb], table + cnt[lb] * width, cnt[lb], n_next, up, cc);
  const double lo = v;
  // A row's chain sums are at most R[l] + eps + the rounding between the two
  // orders of the additions (3u|P| + 4u|T| + 3u|u|, u|T| within the row's
  // error bound) + R's own; with |P| <= (1 + u)|R| + |h| and the table's
  // greatest bound emax that is at most slack + 9u|R|, doubled here for the
  // rounding of the test itself.
  const double emax = interval_table_meta(table, n_next)[TABLE_META_ERROR_MAX];
  const double slack = 2 * (eps + 4 * emax + 3 * u * uabs + 3 * u * habs) + NEAR_FLOOR;
  const int most = g_paths == PATHS_EAGER ? n_prev : CLOSE_MET_ROWS;
  int rows = 0;
  for (int l = 0; l < n_prev; ++l) {
    const double x = r[l];
    // A row that reaches no column (R = -Inf) gives NaN here and is passed
    // over too.
    if (l == lb || !(x + 2 * (slack + 9 * u * std::fabs(x)) >= lo)) continue;
    if (++rows > most) return false;
    const int j = cnt[l];
    const double g = close_met_row(P[l], table + j * width, j, n_next, up, cc);
    v = g > v ? g : v;
  }
  const double out_of_reach = (pmax + LOG_ZERO) + umax;
  if (!(out_of_reach < v) || v == 0) return false;
  *value = v;
  return true;
}

// The last transition and the close of ordering i met from the end, for the
// block's covariates 0..nb-1 into out: the pair's row maxima made the first
// time an ordering of the block closes on it (close_maxima), then close_met.
// False, when either declines a covariate, for the block to take the other
// paths (which give the same values for those it did not decline). The
// arguments are close_runs_block's, with the slot of the close's pair and
// `group`, the group of the previous row. By size, a previous row of many
// ties is left to the searched close, which merges its rows first and then
// searches only as many as there are runs (zero-heavy counts under the plain
// rule measured 1.5 times slower here).
__attribute__((noinline)) static bool close_met_block(
    const tavi_scratch& s, const double* prev, tavi_index prev_q, const int* cnt, const int* cc,
    tavi_index counts_q, const double* up, const double* table, int n_prev, int n_next,
    int slot, int group, int nb, double* out) {
  // (The runs are counted for groups of more than SMALL_GROUP only.)
  if (g_paths != PATHS_EAGER && n_prev > SMALL_GROUP)
    for (int q = 0; q < nb; ++q)
      if (CLOSE_MET_TIES * s.value_runs[q * s.k + group] < n_prev) return false;
  const tavi_index entry_q = CLOSE_ENTRY(s.maxsize);
  // u (n_next doubles) and R (n_prev) in the search's work, free between
  // transitions.
  double* u = s.search_work;
  double* r = s.search_work + s.maxsize + 1;
  for (int q = 0; q < nb; ++q) {
    unsigned char& done = s.close_h_done[q * s.max_slots + slot];
    double* entry = s.close_h + (static_cast<tavi_index>(q) * s.max_slots + slot) * entry_q;
    const int* c = cc + q * counts_q;
    if (done == 0) done = close_maxima(table, n_next, up, c, u, entry) ? 1 : 2;
    if (done != 1 ||
        !close_met(prev + q * prev_q, cnt + q * counts_q, n_prev, table, n_next, up, c, entry,
                   r, out + q))
      return false;
  }
  return true;
}

// The values of ordering i of the batch at covariates 0..nb-1 of the current
// block, into out[q], from the batch's count rows. Score row 0 is the first
// group's lpr row itself (copied once per call); row t (1..k-2) lives at
// scores + (t-1) * score_width and still holds the previous ordering's row
// for t < ord_shared[i].
static void score_ordering(const tavi_problem& pb, const tavi_scratch& s, int i, int nb,
                           double* out) {
  const int k = s.k;
  const tavi_index maxsize = s.maxsize, score_w = s.score_width;
  const tavi_index counts_q = static_cast<tavi_index>(s.max_slots) * maxsize;
  const tavi_index scores_q = static_cast<tavi_index>(k > 2 ? k - 2 : 1) * score_w;
  const int* g = s.ord_group + static_cast<tavi_index>(i) * k;
  const int* slot = s.ord_slot + static_cast<tavi_index>(i) * (k - 1);
  // Score row t depends on the groups at positions 0..t only, so with the
  // first `shared` positions equal to the previous ordering's, rows
  // 0..shared-1 are still valid and the first transition to run is the one
  // from row shared - 1 to row shared. Nothing shared starts from row 0; an
  // ordering equal to the previous one up to position k-2 only redoes the
  // close, which depends on the last group too.
  int t = s.ord_shared[i] - 1;
  if (t < 0) t = 0;
  if (t > k - 2) t = k - 2;
  for (; t + 2 < k; ++t) {
    const bool first = t == 0;
    const int n_prev = pb.size[g[t]], n_next = pb.size[g[t + 1]];
    // The last transition, when the next ordering of the batch does not
    // read the row it writes: first by the ends of the close's runs
    // (close_runs), then searched together with the close (close_searched).
    const bool row_unread = t + 3 == k && (i + 1 == s.n_ord || s.ord_shared[i + 1] < k - 1);
    if (row_unread && g_paths != PATHS_EXHAUSTIVE && n_next > SMALL_GROUP &&
        interval_table_meta(pb.table[g[t + 1]], n_next)[TABLE_META_RISING] == 1 &&
        close_runs_block(s, first ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w,
                         first ? 0 : scores_q, s.slot_counts + slot[t] * maxsize,
                         s.slot_counts + slot[k - 2] * maxsize, counts_q,
                         s.upr_rows + g[k - 1] * (maxsize + 1), pb.table[g[t + 1]], n_prev,
                         n_next, g[k - 2], first, nb, out))
      return;
    // Met from the end (close_met_block) when other orderings of the batch
    // share the close's pair and its row maxima (any ordering under "eager"):
    // one other below TRIANGLE_MIN, two others from there on, where the
    // searched close reads the table's column copy (k = 4 groups of 1000
    // measured 0.95 with one other, five groups of 600 1.2 with five).
    if (row_unread && s.close_h && g_paths != PATHS_EXHAUSTIVE &&
        (g_paths == PATHS_EAGER ||
         (n_next >= CLOSE_MET_MIN &&
          s.close_uses[slot[k - 2]] >= (n_next < TRIANGLE_MIN ? 2 : 3))) &&
        interval_table_meta(pb.table[g[t + 1]], n_next)[TABLE_META_STRUCTURED] == 1 &&
        close_met_block(s, first ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w,
                        first ? 0 : scores_q, s.slot_counts + slot[t] * maxsize,
                        s.slot_counts + slot[k - 2] * maxsize, counts_q,
                        s.upr_rows + g[k - 1] * (maxsize + 1), pb.table[g[t + 1]], n_prev,
                        n_next, slot[k - 2], g[t], nb, out))
      return;
    if (n_prev <= SMALL_GROUP && n_next <= SMALL_GROUP) {
      chain_step_small(nb, n_prev, n_next,
                       first ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w,
                       first ? 0 : scores_q, s.slot_counts + slot[t] * maxsize, counts_q,
                       pb.table[g[t + 1]], s.scores + t * score_w, scores_q, s.isa);
      continue;
    }
    // The searched close: the close's upr row must not increase (checked
    // here, once per block).
    if (row_unread && g_paths != PATHS_EXHAUSTIVE &&
        (g_paths == PATHS_EAGER || n_next >= STRUCTURED_MIN_NEXT) &&
        interval_table_meta(pb.table[g[t + 1]], n_next)[TABLE_META_STRUCTURED] == 1 &&
        non_increasing(s.upr_rows + g[k - 1] * (maxsize + 1), pb.size[g[k - 1]] + 1)) {
      close_searched(nb, n_prev, n_next,
                     first ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w,
                     first ? 0 : scores_q,
                     first ? s.lpr_suffix + g[0] * (maxsize + 1) : nullptr,
                     s.slot_counts + slot[t] * maxsize, counts_q, pb.table[g[t + 1]],
                     s.scores + t * score_w, scores_q, s.upr_rows + g[k - 1] * (maxsize + 1),
                     s.slot_counts + slot[k - 2] * maxsize, counts_q, s.isa, s.run_prev,
                     s.run_cnt, s.search_work, s.maxsize + 1, out);
      return;
    }
    step_transition(nb, n_prev, n_next,
                    first ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w,
                    first ? 0 : scores_q, first ? s.lpr_suffix + g[0] * (maxsize + 1) : nullptr,
                    s.slot_counts + slot[t] * maxsize, counts_q, pb.table[g[t + 1]],
                    s.scores + t * score_w, scores_q, s.isa, s.run_prev, s.run_cnt,
                    maxsize + 1, s.search_work, s.maxsize + 1);
  }
  const double* last = t == 0 ? s.lpr_rows + g[0] * maxsize : s.scores + (t - 1) * score_w;
  const tavi_index last_q = t == 0 ? 0 : scores_q;
  const int* cnt = s.slot_counts + slot[k - 2] * maxsize;
  const double* up = s.upr_rows + g[k - 1] * (maxsize + 1);
  // A small group's close is inlined; a larger one's keeps its own loop, which
  // measured about 1 % faster on the uneven bench shape than the inlined copy.
  const int n_last = pb.size[g[k - 2]];
  if (n_last <= SMALL_GROUP) {
    for (int q = 0; q < nb; ++q)
      out[q] = close_row(last + q * last_q, n_last, cnt + q * counts_q, up);
  } else {
    for (int q = 0; q < nb; ++q)
      out[q] = chain_close(last + q * last_q, n_last, cnt + q * counts_q, up);
  }
}

// When a pair and its reverse are both counted and both rows are sorted,
// the one with the longer first row (the later slot on a tie) is derived from
// the other's counts instead of being counted itself, unless both rows are
// short: the branch-free count of a few values then costs less than the
// derivation, whose branches on ties the processor cannot predict.
static inline bool derived_from_reverse(const tavi_problem& pb, const tavi_scratch& s, int i) {
  const int a = s.slot_a[i], b = s.slot_b[i], r = s.slot_rev[i];
  return r >= 0 && s.sorted[a] && s.sorted[b] && pb.size[a] > FEW_COUNT_MAX &&
         (pb.size[a] > pb.size[b] || (pb.size[a] == pb.size[b] && i > r));
}

void score_covariates(const tavi_problem& pb, tavi_scratch* s, tavi_index c_begin,
                      tavi_index c_end) {
  const int k = s->k;
  const tavi_index maxsize = s->maxsize, data_w = s->data_width;
  for (tavi_index c0 = c_begin; c0 < c_end; c0 += s->block_covariates) {
    const int nb = static_cast<int>(
        c_end - c0 < s->block_covariates ? c_end - c0 : s->block_covariates);
    if (s->close_h) std::memset(s->close_h_done, 0, static_cast<size_t>(nb) * s->max_slots);
    for (int q = 0; q < nb; ++q) {
      const tavi_index c = c0 + q;
      // This covariate's values of every group the batch reads, gathered from
      // the column-major matrices once.
      for (int g = 0; g < k; ++g) {
        if (!s->group_used[g]) continue;
        const double* x = pb.data[g].x + c;
        const tavi_index nrow = pb.data[g].nrow;
        const int n = pb.size[g];
        double* row = s->rows + g * data_w;
        // One column of the matrices is read per covariate, a line of each
        // at a time: more lines than the hardware follows. When this
        // covariate starts a line, ask for the next line of every
        // observation (it is read by a later covariate of this call).
        if (((reinterpret_cast<std::uintptr_t>(x) & 63) == 0) && c + 8 < c_end)
          for (int a = 0; a < n; ++a) __builtin_prefetch(x + a * nrow + 8);
        // The runs of equal values only matter to a last transition into a
        // group of VALUE_RUNS_MIN or more (close_runs); a smaller one keeps
        // the bound n, which leaves the span of its counts to decide, and
        // one of the small kernels' sizes never takes it.
        s->sorted[g] = gather_row(x, nrow, n, row);
        if (n > SMALL_GROUP && k > 2)
          s->value_runs[q * k + g] = n >= VALUE_RUNS_MIN ? value_runs(row, n) : n;
      }
      int* counts = s->slot_counts + static_cast<tavi_index>(q) * s->max_slots * maxsize;
      const bool strict = strict_at(pb.strict, k, pb.size, [&](int g, int a) {
        return s->group_used[g] ? s->rows[g * data_w + a] : pb.data[g].x[c + a * pb.data[g].nrow];
      });
      // Counted pairs first, then the pairs derived from them.
      for (int i = 0; i < s->nslots; ++i) {
        if (derived_from_reverse(pb, *s, i)) continue;
        const int a = s->slot_a[i], b = s->slot_b[i];
        count_below(s->rows + a * data_w, pb.size[a], s->sorted[a], s->rows + b * data_w,
                    pb.size[b], s->sorted[b], counts + i * maxsize, s->isa, strict);
      }
      for (int i = 0; i < s->nslots; ++i) {
        if (!derived_from_reverse(pb, *s, i)) continue;
        const int a = s->slot_a[i], b = s->slot_b[i];
        const double *ra = s->rows + a * data_w, *rb = s->rows + b * data_w;
        const int* rev = counts + s->slot_rev[i] * maxsize;
        if (strict)
          count_from_reverse<true>(ra, pb.size[a], rb, pb.size[b], rev, counts + i * maxsize);
        else
          count_from_reverse<false>(ra, pb.size[a], rb, pb.size[b], rev, counts + i * maxsize);
      }
    }
    for (int i = 0; i < s->n_ord; ++i) score_ordering(pb, *s, i, nb, s->ord_out[i] + c0);
  }
}
