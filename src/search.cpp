// The best orderings of each covariate without scoring every ordering: a
// depth-first walk of the tree of ordering prefixes that skips every subtree
// whose orderings provably cannot enter the covariate's top list.
//
// Every score the walk computes is the engine's own: a prefix's score row is
// computed once, by chain_step from its parent's row, and shared by all the
// orderings that start with that prefix; a leaf closes with chain_close;
// rank counts come from count_below and the interval tables from
// build_interval_table. Score row t depends on the groups at positions 0..t
// alone, so each full score has the bits taviccore() gives that ordering.
//
// Why a subtree can be skipped. Let M be the greatest non-NaN entry of any
// interval table and U that of any upr entry in use. A non-NaN entry of the
// next score row is a non-NaN candidate prev[l] + T[cnt[l]][m], so it is at
// most prev_max + M, and floating-point addition is monotone in each
// operand (round to nearest), so that bound stays one after rounding;
// likewise a non-NaN value is at most last_max + U. A NaN candidate never
// raises a fold, and a NaN row entry only spreads NaN, which never enters a
// top list. So fl(...fl(fl(row_max + M) + M)... + U), with one M per
// transition still to run, bounds every non-NaN score below the prefix,
// whatever the tables hold (log zero, -Inf, NaN from a falling lpr row,
// entries above 0). A bound that comes out NaN (Inf - Inf) bounds nothing
// and skips nothing; a row with no non-NaN entry has only NaN below it.
// The cheap bound before a transition uses the same argument with the
// greatest entry of each table row: prev[l] + rowmax[cnt[l]].
//
// What is kept. The exact top list of `keep` orderings (scores by
// decreasing value, log zero as -Inf, equal ones by ordering number), which
// is the bar: a subtree is skipped when its bound is below the bar, or equal
// to it with every ordering below it numbered after the bar's. With a
// tolerance tol > 0 the walk also keeps every ordering whose finite score is
// at least v - tol max(1, |v|) (v the bar), and skips only below that line, so that a
// rule that treats near-equal scores as tied can be applied to what it
// returns (the caller passes a tolerance wider than its own rule's). If
// more than `cap` such orderings turn up, the covariate says so (-1) and the
// caller scores it in full.
//
// The exceed form answers, per covariate, whether some ordering's score
// (log zero as -Inf) is at least a given value, and stops at the first.
//
// Everything is checked before any memory is taken (check_search_args());
// the work memory (take_walk_memory()) comes from R_alloc(), reclaimed by R
// when the call returns or fails, and nothing with a destructor is ever
// alive. The walk itself makes no R call: the caller
// bounds a call's work by `max_nodes` and answers interrupts between calls.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "engine.h"
#include "log_zero.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The trie of a given set of orderings: nodes level by level (depth 0
// first), the children of a node contiguous. Leaves (depth k - 1) hold a run
// of `order`, the rows with that ordering, by increasing row number.
struct trie {
  int* group;
  int* child_begin;
  int* child_end;
  int* lo;
  int* hi;
  double* min_index;  // smallest 1-based row number below the node
  int roots;          // nodes 0..roots-1 are at depth 0
  int* order;
  bool repeats;       // some ordering names a group twice in a row
};

struct walk {
  // the problem
  int k, maxsize;
  const int* size;
  double** table;            // per group: (n + 1) x width, in `cells`
  double** rowmax;           // per group: n + 1 greatest non-NaN row entries (NaN: none)
  double* lpr_rows;          // k x maxsize
  double* upr_rows;          // k x (maxsize + 1)
  double tab_max, upr_max;
  tavi_isa isa;
  bool strict;               // the tie rule of the rank counts (count_below)
  bool strict_now;           // ... as it applies at the current covariate (strict_at)
  // the walk bound (see relax_prepare)
  bool relax;                // in use
  bool relax_repeat;         // walks may name a group twice in a row
  double relax_pos;          // greatest entry above 0 of any table or upr row (else 0)
  double* relax_w;           // (k - 1) x k rows of maxsize: W[D][h][s]
  // the current covariate
  double* rows;              // k x data_w data values
  int data_w;
  unsigned char* sorted;
  int* counts;               // k * k pairs x maxsize
  int* count_stamp;
  int stamp;
  double* scores;            // k x score_w
  tavi_index score_w;
  // the tree
  int* prefix;
  unsigned char* used;
  double* fact;
  const trie* tr;            // null: all orderings
  // what is asked
  bool exceed;
  double threshold;
  bool reached;
  bool stop;                 // reached, or abandoned
  bool abandoned;
  double abandon;            // nodes at which a covariate is abandoned
  double tol;
  int keep, nl;
  double* l_raw;
  double* l_user;
  double* l_index;
  double bar;                // skip below this once the list is full
  int cap, ns;
  bool overflow;
  double* s_raw;
  double* s_user;
  double* s_index;
  double nodes;
  // read only when the walk is set up and between covariates (after the
  // fields the walk reads, which keep their places)
  double* cells;             // the interval tables
  const double** xs;         // per group: its data matrix, xrow rows
  R_xlen_t* xrow;
};

const int* counts_of(walk* w, int a, int b) {
  const int pair = a * w->k + b;
  int* cnt = w->counts + static_cast<tavi_index>(pair) * w->maxsize;
  if (w->count_stamp[pair] != w->stamp) {
    count_below(w->rows + static_cast<tavi_index>(a) * w->data_w, w->size[a], w->sorted[a],
                w->rows + static_cast<tavi_index>(b) * w->data_w, w->size[b], w->sorted[b],
                cnt, w->isa, w->strict_now);
    w->count_stamp[pair] = w->stamp;
  }
  return cnt;
}

// The bound of a prefix from the bound of its row: one M per transition
// still to run, then U. NaN bounds nothing.
inline double finish(const walk* w, double b, int steps) {
  for (int i = 0; i < steps; ++i) b = b + w->tab_max;
  b = b + w->upr_max;
  return std::isnan(b) ? INF : b;
}

// Greatest non-NaN entry of row[0..n) (-Inf if all are -Inf); *none when
// every entry is NaN. Written without branches: a NaN never compares
// greater, so it never replaces the running value.
inline double row_max(const double* row, int n, bool* none) {
  double m = -INF;
  bool any = false;
  for (int i = 0; i < n; ++i) {
    const double x = row[i];
    m = x > m ? x : m;
    any |= x == x;
  }
  *none = !any;
  return m;
}

// Bound of the next row's entries before computing it: the greatest
// prev[l] + rowmax[cnt[l]] over the l where both are numbers. Such a sum is
// NaN only as Inf - Inf: with prev[l] = +Inf the table row holds only -Inf
// (and NaN), so every candidate of l is NaN; with prev[l] = -Inf every
// non-NaN candidate of l is -Inf. Either way the sum may be passed over,
// while l still counts as one that can give a number.
inline double quick_bound(const double* row, int n, const int* cnt, const double* rmax,
                          bool* none) {
  double q = -INF;
  bool any = false;
  for (int l = 0; l < n; ++l) {
    const double p = row[l], r = rmax[cnt[l]];
    const double s = p + r;
    q = s > q ? s : q;
    any |= (p == p) & (r == r);
  }
  *none = !any;
  return q;
}

// Whether the orderings below a prefix (bound b, the smallest ordering
// number among them `first`) can be skipped.
inline bool skip(const walk* w, double b, bool none, double first) {
  if (none) return true;  // only NaN below: nothing enters
  const double bu = log_zero_as_inf(b);
  if (w->exceed) return bu < w->threshold;
  if (w->nl < w->keep) return false;
  if (bu < w->bar) return true;
  const double v = w->l_user[w->keep - 1];
  // At the bar itself only orderings numbered before the bar's can enter;
  // with a tolerance the finite ones are kept as near ties.
  return (w->tol == 0 || v == -INF) && bu <= v && first > w->l_index[w->keep - 1];
}

// The walk bound: a bound of all the completions of a prefix that reads
// the data of the groups still to come. W[D][h][s] is the best sum of the
// terms still to come after observation s of group h, with D transitions
// and the close to go, over every walk of groups that never names a group
// twice in a row (any ordering's continuation is such a walk; with given
// orderings that repeat groups, any walk), entries below CLAMP raised to
// it. It is computed once per covariate, from the last step backwards.
//
// It is summed in another order than the chain sums, so it bounds them
// only up to rounding, and the bound adds that rounding in full: for a
// completion of value V >= bar from row entry x0, with D + 1 terms at most
// P each (P the greatest entry above 0, or 0), the sums of absolute values
// are at most Q = |x0| + x0 + 2 (D + 1) P - bar (up to a factor), and V <=
// x0 + W + 8 (D + 1) u Q with u = 2^-53 (the usual bound gamma_m of a sum
// of m terms, once for the chain and once for W). The bound used doubles
// that and adds the rounding of its own sums. It skips only below the bar,
// never at it, and only where everything is finite and far from overflow;
// a completion holding -Inf, NaN or a term below CLAMP cannot reach a
// finite bar above -RELAX_LIMIT.
constexpr double CLAMP = -1e290;
constexpr double RELAX_LIMIT = 1e280;
constexpr double UNIT = 1.1102230246251565e-16;  // 2^-53

inline double clamp(double x) { return x < CLAMP ? CLAMP : x; }

void relax_prepare(walk* w) {
  const int k = w->k;
  const tavi_index mm = w->maxsize;
  for (int h = 0; h < k; ++h) {
    double* out = w->relax_w + static_cast<tavi_index>(h) * mm;
    for (int s = 0; s < w->size[h]; ++s) out[s] = -INF;
    for (int h2 = 0; h2 < k; ++h2) {
      if (h2 == h && !w->relax_repeat) continue;
      const int* cnt = counts_of(w, h, h2);
      const double* up = w->upr_rows + static_cast<tavi_index>(h2) * (mm + 1);
      for (int s = 0; s < w->size[h]; ++s) {
        const double v = clamp(up[cnt[s]]);
        out[s] = v > out[s] ? v : out[s];
      }
    }
  }
  for (int d = 1; d <= k - 2; ++d)
    for (int h = 0; h < k; ++h) {
      double* out = w->relax_w + (static_cast<tavi_index>(d) * k + h) * mm;
      for (int s = 0; s < w->size[h]; ++s) out[s] = -INF;
      for (int h2 = 0; h2 < k; ++h2) {
        if (h2 == h && !w->relax_repeat) continue;
        const int* cnt = counts_of(w, h, h2);
        const int n2 = w->size[h2];
        const tavi_index width = interval_table_width(n2);
        const double* after = w->relax_w + (static_cast<tavi_index>(d - 1) * k + h2) * mm;
        for (int s = 0; s < w->size[h]; ++s) {
          const double* trow = w->table[h2] + cnt[s] * width;
          double best = out[s];
          for (int m = 0; m < n2; ++m) {
            const double v = clamp(trow[m]) + after[m];
            best = v > best ? v : best;
          }
          out[s] = best;
        }
      }
    }
}

// Whether the walk bound of a prefix (its row at group h, D transitions to
// go) is below the bar.
inline bool relax_skip(const walk* w, const double* row, int n, int h, int D) {
  if (!w->relax || (!w->exceed && w->nl < w->keep)) return false;
  const double bar = w->exceed ? w->threshold : w->bar;
  if (!(bar > -RELAX_LIMIT && bar < RELAX_LIMIT)) return false;
  const double* wr = w->relax_w + (static_cast<tavi_index>(D) * w->k + h) * w->maxsize;
  const double scale = 16.0 * (D + 2) * UNIT;
  for (int s = 0; s < n; ++s) {
    const double x0 = row[s], wv = wr[s];
    // NaN and -Inf lead only to NaN and -Inf.
    if (x0 != x0 || wv != wv || x0 == -INF || wv == -INF) continue;
    if (!(std::fabs(x0) < RELAX_LIMIT) || !(std::fabs(wv) < 1e300)) return false;
    double q = std::fabs(x0) + x0 + 2.0 * (D + 1) * w->relax_pos - bar;
    if (q < 0) q = 0;
    const double b = (x0 + wv) + (scale * q + 2 * UNIT * (std::fabs(x0) + std::fabs(wv)) +
                                  4 * UNIT * std::fabs(bar));
    if (!(b < bar)) return false;
  }
  return true;
}

void update_bar(walk* w) {
  const double v = w->l_user[w->keep - 1];
  w->bar = std::isfinite(v) ? v - w->tol * std::max(1.0, std::fabs(v)) : v;
}

// A near tie to keep: finite, and at or above the line once the list is full.
void keep_candidate(walk* w, double x, double u, double index) {
  if (w->overflow || !(u > -INF)) return;
  if (w->nl == w->keep && u < w->bar) return;
  if (w->ns == w->cap) {
    int j = 0;
    for (int i = 0; i < w->ns; ++i) {
      if (w->nl == w->keep && w->s_user[i] < w->bar) continue;
      w->s_raw[j] = w->s_raw[i];
      w->s_user[j] = w->s_user[i];
      w->s_index[j] = w->s_index[i];
      ++j;
    }
    w->ns = j;
    if (w->ns == w->cap) {
      w->overflow = true;
      return;
    }
  }
  w->s_raw[w->ns] = x;
  w->s_user[w->ns] = u;
  w->s_index[w->ns] = index;
  ++w->ns;
}

// A leaf: ordering number `index` (1-based) scores x.
void offer(walk* w, double x, double index) {
  if (x != x) return;
  const double u = log_zero_as_inf(x);
  if (w->exceed) {
    if (u >= w->threshold) w->reached = w->stop = true;
    return;
  }
  const int keep = w->keep;
  int n = w->nl;
  bool enters = n < keep;
  if (!enters) {
    const double v = w->l_user[keep - 1];
    enters = u > v || (u == v && index < w->l_index[keep - 1]);
  }
  if (enters) {
    int pos = n < keep ? n : keep - 1;
    while (pos > 0 && (w->l_user[pos - 1] < u ||
                       (w->l_user[pos - 1] == u && w->l_index[pos - 1] > index))) {
      w->l_raw[pos] = w->l_raw[pos - 1];
      w->l_user[pos] = w->l_user[pos - 1];
      w->l_index[pos] = w->l_index[pos - 1];
      --pos;
    }
    w->l_raw[pos] = x;
    w->l_user[pos] = u;
    w->l_index[pos] = index;
    if (n < keep) w->nl = ++n;
    if (n == keep) update_bar(w);
  }
  if (w->tol > 0) keep_candidate(w, x, u, index);
}

// All orderings: position t holds group prefix[t], `row` is its score row,
// `base` the 0-based number of the first ordering below the prefix.
void visit_all(walk* w, int t, const double* row, double base) {
  const int k = w->k, g = w->prefix[t], n = w->size[g];
  if (t == k - 2) {
    int h = 0;
    while (w->used[h]) ++h;
    const int* cnt = counts_of(w, g, h);
    const double x =
        chain_close(row, n, cnt, w->upr_rows + static_cast<tavi_index>(h) * (w->maxsize + 1));
    if ((w->nodes += 1) >= w->abandon) w->stop = w->abandoned = true;
    if (!w->abandoned) offer(w, x, base + 1);
    return;
  }
  const double span = w->fact[k - 2 - t];
  const int steps = k - 3 - t;
  double* next = w->scores + static_cast<tavi_index>(t + 1) * w->score_w;
  int d = 0;
  for (int h = 0; h < k; ++h) {
    if (w->used[h]) continue;
    const double child = base + d * span;
    ++d;
    const int* cnt = counts_of(w, g, h);
    bool none;
    const double q = quick_bound(row, n, cnt, w->rowmax[h], &none);
    if (skip(w, finish(w, q, steps), none, child + 1)) continue;
    chain_step(1, n, w->size[h], row, 0, nullptr, cnt, 0, w->table[h], next, 0, w->isa);
    if ((w->nodes += 1) >= w->abandon) {
      w->stop = w->abandoned = true;
      return;
    }
    const double e = row_max(next, w->size[h], &none);
    if (skip(w, finish(w, e, steps), none, child + 1)) continue;
    if (relax_skip(w, next, w->size[h], h, steps)) continue;
    w->used[h] = 1;
    w->prefix[t + 1] = h;
    visit_all(w, t + 1, next, child);
    w->used[h] = 0;
    if (w->stop) return;
  }
}

// Given orderings: `node` is the trie node of the prefix at position t.
void visit_trie(walk* w, int t, const double* row, int node) {
  const trie* tr = w->tr;
  const int k = w->k, g = tr->group[node], n = w->size[g];
  if (t == k - 2) {
    for (int c = tr->child_begin[node]; c < tr->child_end[node]; ++c) {
      const int h = tr->group[c];
      const int* cnt = counts_of(w, g, h);
      const double x = chain_close(row, n, cnt,
                                   w->upr_rows + static_cast<tavi_index>(h) * (w->maxsize + 1));
      if ((w->nodes += 1) >= w->abandon) {
        w->stop = w->abandoned = true;
        return;
      }
      for (int i = tr->lo[c]; i < tr->hi[c]; ++i) offer(w, x, tr->order[i] + 1.0);
      if (w->stop) return;
    }
    return;
  }
  const int steps = k - 3 - t;
  double* next = w->scores + static_cast<tavi_index>(t + 1) * w->score_w;
  for (int c = tr->child_begin[node]; c < tr->child_end[node]; ++c) {
    const int h = tr->group[c];
    const int* cnt = counts_of(w, g, h);
    bool none;
    const double q = quick_bound(row, n, cnt, w->rowmax[h], &none);
    if (skip(w, finish(w, q, steps), none, tr->min_index[c])) continue;
    chain_step(1, n, w->size[h], row, 0, nullptr, cnt, 0, w->table[h], next, 0, w->isa);
    if ((w->nodes += 1) >= w->abandon) {
      w->stop = w->abandoned = true;
      return;
    }
    const double e = row_max(next, w->size[h], &none);
    if (skip(w, finish(w, e, steps), none, tr->min_index[c])) continue;
    if (relax_skip(w, next, w->size[h], h, steps)) continue;
    visit_trie(w, t + 1, next, c);
    if (w->stop) return;
  }
}

// One covariate: every first group, then the walk below it.
void search_covariate(walk* w) {
  const int k = w->k;
  for (int g = 0; g < k && !w->tr && !w->stop; ++g) {
    const double* row = w->lpr_rows + static_cast<tavi_index>(g) * w->maxsize;
    bool none;
    const double b = finish(w, row_max(row, w->size[g], &none), k - 2);
    const double base = g * w->fact[k - 1];
    if (skip(w, b, none, base + 1) || relax_skip(w, row, w->size[g], g, k - 2)) continue;
    w->used[g] = 1;
    w->prefix[0] = g;
    visit_all(w, 0, row, base);
    w->used[g] = 0;
  }
  if (!w->tr) return;
  for (int r = 0; r < w->tr->roots && !w->stop; ++r) {
    const int g = w->tr->group[r];
    const double* row = w->lpr_rows + static_cast<tavi_index>(g) * w->maxsize;
    bool none;
    const double b = finish(w, row_max(row, w->size[g], &none), k - 2);
    if (skip(w, b, none, w->tr->min_index[r]) || relax_skip(w, row, w->size[g], g, k - 2))
      continue;
    visit_trie(w, 0, row, r);
  }
}

// The trie's memory for nperm orderings of k groups: at most one node per
// row and position, and one more.
void take_trie_memory(trie* tr, R_xlen_t nperm, int k) {
  const int np = static_cast<int>(nperm);
  tr->order = reinterpret_cast<int*>(R_alloc(np > 0 ? np : 1, sizeof(int)));
  const std::int64_t most = static_cast<std::int64_t>(np) * k + 1;
  tr->group = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->child_begin = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->child_end = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->lo = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->hi = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->min_index = reinterpret_cast<double*>(R_alloc(most, sizeof(double)));
}

// The rows of `perms` (nperm x k, 1-based groups) as a trie, in the memory
// of take_trie_memory().
void build_trie(trie* tr, const int* perm, R_xlen_t nperm, int k) {
  const int np = static_cast<int>(nperm);
  for (int i = 0; i < np; ++i) tr->order[i] = i;
  std::sort(tr->order, tr->order + np, [perm, np, k](int a, int b) {
    for (int t = 0; t < k; ++t) {
      const int x = perm[a + static_cast<R_xlen_t>(t) * np];
      const int y = perm[b + static_cast<R_xlen_t>(t) * np];
      if (x != y) return x < y;
    }
    return a < b;
  });
  int nn = 0;
  // Splits the rows lo..hi-1 by their group at position t into new nodes.
  auto split = [&](int lo, int hi, int t) {
    int i = lo;
    while (i < hi) {
      const int gi = perm[tr->order[i] + static_cast<R_xlen_t>(t) * np];
      int j = i + 1;
      while (j < hi && perm[tr->order[j] + static_cast<R_xlen_t>(t) * np] == gi) ++j;
      tr->group[nn] = gi - 1;
      tr->lo[nn] = i;
      tr->hi[nn] = j;
      tr->child_begin[nn] = tr->child_end[nn] = 0;
      ++nn;
      i = j;
    }
  };
  split(0, np, 0);
  tr->roots = nn;
  int level_begin = 0, level_end = nn;
  for (int t = 1; t < k; ++t) {
    for (int p = level_begin; p < level_end; ++p) {
      tr->child_begin[p] = nn;
      split(tr->lo[p], tr->hi[p], t);
      tr->child_end[p] = nn;
    }
    level_begin = level_end;
    level_end = nn;
  }
  tr->repeats = false;
  for (int p = 0; p < nn; ++p)
    for (int c = tr->child_begin[p]; c < tr->child_end[p]; ++c)
      tr->repeats = tr->repeats || tr->group[c] == tr->group[p];
  // Children come after their parents, so one backward pass sets the minima.
  for (int p = nn - 1; p >= 0; --p) {
    if (tr->child_begin[p] == tr->child_end[p]) {
      tr->min_index[p] = tr->order[tr->lo[p]] + 1.0;  // rows with one ordering: by row number
    } else {
      double m = INF;
      for (int c = tr->child_begin[p]; c < tr->child_end[p]; ++c)
        m = std::min(m, tr->min_index[c]);
      tr->min_index[p] = m;
    }
  }
}

SEXP matrix_of(R_xlen_t nrow, int ncol, SEXPTYPE type) {
  return Rf_allocMatrix(type, static_cast<int>(nrow), ncol);
}

// Limits of a call, each refused before any memory is taken.
// Groups: the rank counts are kept per ordered pair of groups, k^2 count
// stamps and k^2 count rows whichever pairs the orderings use, with pair
// numbers a * k + b in an int; 4096 groups keep the stamps at 64 MiB. (Only
// given orderings, searched through their trie, can have more than
// MAX_LEX_GROUPS groups.)
constexpr int MAX_TRIE_GROUPS = 4096;
// Observations per group: sizes come as doubles and are used as ints, and
// every product of two of them (a table's (n + 1) x width entries, a pair's
// count row times k^2) stays far inside 64 bits. The interval table of a
// group this large would take 8 n^2 bytes (2 PiB) anyway.
constexpr int MAX_SEARCH_SIZE = 1 << 24;
// The count rows of every ordered pair, k^2 maxsize ints: 2^34 of them are
// 64 GiB, refused here in the package's words rather than by R_alloc().
constexpr std::int64_t MAX_PAIR_CELLS = std::int64_t{1} << 34;
// The near ties of the covariates of one call, kept in two result matrices
// of that many doubles (2 GiB each at 2^28). The R layer asks for more than
// the default only when it searches one covariate again (MAX_NEAR_TIES).
constexpr std::int64_t MAX_NEAR_TIE_CELLS = std::int64_t{1} << 28;

// The checked arguments of tavi_search().
struct search_args {
  int k, maxsize;
  const int* size;          // n_g as ints (R_alloc)
  SEXP data;                // k double matrices of ncov rows
  R_xlen_t ncov;
  tables_arg tables;        // k-row lpr and upr
  orderings_arg perms;      // perm null: all orderings
  int keep, cap;            // places of the top list, near ties kept per covariate
  double tol;
  const double* thr;        // the exceed form: one threshold per covariate, else null
  int from;                 // 1-based
  double budget, abandon;   // max_nodes
  bool strict;              // the tie rule of the rank counts
};

search_args check_search_args(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP perms,
                              SEXP keep, SEXP tolerance, SEXP threshold, SEXP from,
                              SEXP max_nodes, SEXP strict) {
  search_args a;
  check_type(data, VECSXP, "data");
  check_type(sizes, REALSXP, "sizes");
  const R_xlen_t k_len = XLENGTH(data);
  if (k_len < 2 || k_len > MAX_TRIE_GROUPS)
    Rf_error("`data` has %lld elements, but the search takes 2 to %d groups",
             static_cast<long long>(k_len), MAX_TRIE_GROUPS);
  const int k = static_cast<int>(k_len);
  a.k = k;
  if (XLENGTH(sizes) != k)
    Rf_error("`sizes` has %lld entries, but there are %d groups",
             static_cast<long long>(XLENGTH(sizes)), k);
  const double* sz = REAL(sizes);
  int* size = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  a.maxsize = 0;
  for (int g = 0; g < k; ++g) {
    const double s = sz[g];
    char buf[40];
    if (!(std::isfinite(s) && s >= 1 && s <= MAX_SEARCH_SIZE && s == std::floor(s)))
      Rf_error("`sizes[%d]` is %s, but a group size must be a whole number from 1 to %d",
               g + 1, describe_double(s, buf, sizeof buf), MAX_SEARCH_SIZE);
    size[g] = static_cast<int>(s);
    a.maxsize = std::max(a.maxsize, size[g]);
  }
  a.size = size;
  a.ncov = 0;
  for (int g = 0; g < k; ++g) {
    SEXP x = VECTOR_ELT(data, g);
    char name[40];
    std::snprintf(name, sizeof name, "data[[%d]]", g + 1);
    check_type(x, REALSXP, name);
    SEXP dim = matrix_dim(x, name);
    (void)REAL(x);  // expand a compact vector now
    const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    if (g == 0) a.ncov = nrow;
    if (nrow != a.ncov)
      Rf_error("`%s` has %d rows, but `data[[1]]` has %lld", name, nrow,
               static_cast<long long>(a.ncov));
    if (ncol < size[g])
      Rf_error("`%s` has %d columns, but group %d has %d observations", name, ncol, g + 1,
               size[g]);
  }
  a.data = data;
  a.tables = check_tables(lpr, upr, k, a.maxsize);
  a.perms = orderings_arg{nullptr, 0};
  if (perms == R_NilValue) {
    if (k > MAX_LEX_GROUPS)
      Rf_error("`perms` is NULL, so all orderings are searched, which works up to %d groups, "
               "but there are %d",
               MAX_LEX_GROUPS, k);
  } else {
    a.perms = check_perms(perms, k, PERMS_EXACTLY_K);
    // The trie's nodes are numbered in ints, at most one per row and group.
    if (static_cast<std::int64_t>(a.perms.n) * k >= INT32_MAX)
      Rf_error("`perms` has %lld rows of %d groups, more than the search can hold",
               static_cast<long long>(a.perms.n), k);
  }
  a.keep = int_scalar(keep, "keep");
  if (a.keep < 1 || a.keep > MAX_SEARCH_KEEP)
    Rf_error("`keep` is %d, but it must be from 1 to %d", a.keep, MAX_SEARCH_KEEP);
  check_type(tolerance, REALSXP, "tolerance");
  if (XLENGTH(tolerance) != 1 || !(REAL(tolerance)[0] >= 0 && REAL(tolerance)[0] < 1))
    Rf_error("`tolerance` must be one number in [0, 1)");
  a.tol = REAL(tolerance)[0];
  a.thr = nullptr;
  if (threshold != R_NilValue) {
    check_type(threshold, REALSXP, "threshold");
    if (XLENGTH(threshold) != a.ncov)
      Rf_error("`threshold` has %lld entries, but there are %lld covariates",
               static_cast<long long>(XLENGTH(threshold)), static_cast<long long>(a.ncov));
    a.thr = REAL(threshold);
  }
  a.from = int_scalar(from, "from");
  if (a.from < 1 || a.from > a.ncov + 1)
    Rf_error("`from` is %d, but there are %lld covariates", a.from,
             static_cast<long long>(a.ncov));
  check_type(max_nodes, REALSXP, "max_nodes");
  if (XLENGTH(max_nodes) != 2 || !(REAL(max_nodes)[0] > 0) || !(REAL(max_nodes)[1] > 0))
    Rf_error("`max_nodes` must be two numbers above 0");
  a.budget = REAL(max_nodes)[0];
  a.abandon = REAL(max_nodes)[1];
  a.strict = flag_scalar(strict, "strict");
  // Memory that grows with the arguments, counted before any is taken.
  if (interval_tables_doubles(k, size) < 0)
    Rf_error("`sizes` are too large for the search's interval tables");
  if (static_cast<std::int64_t>(k) * k * a.maxsize > MAX_PAIR_CELLS)
    Rf_error("`sizes` are too large for the search's rank counts (%d groups of up to %d)", k,
             a.maxsize);
  // The near ties kept per covariate: 4 keep + 64 unless `keep` has a second
  // entry, which a caller whose covariate overflowed that passes to search
  // it again with more room.
  a.cap = a.tol > 0 ? 4 * a.keep + 64 : 0;
  if (a.tol > 0 && XLENGTH(keep) >= 2) {
    const int c = INTEGER(keep)[1];
    if (c == NA_INTEGER || c < 1 || c > MAX_NEAR_TIES) {
      char buf[16];
      Rf_error("`keep[2]` is %s, but the near ties kept must be from 1 to %d",
               describe_int(c, buf, sizeof buf), MAX_NEAR_TIES);
    }
    a.cap = c;
  }
  if (static_cast<std::int64_t>(a.ncov - (a.from - 1)) * a.cap > MAX_NEAR_TIE_CELLS)
    Rf_error("`keep[2]` is %d near ties for each of %lld covariates, more than the search can hold",
             a.cap, static_cast<long long>(a.ncov - (a.from - 1)));
  return a;
}

// The walk's work memory, all of it from R_alloc() (reclaimed by R however
// the call ends), laid out in the walk and the trie.
void take_walk_memory(const search_args& a, walk* w, trie* tr) {
  const int k = a.k, maxsize = a.maxsize;
  w->k = k;
  w->maxsize = maxsize;
  w->size = a.size;
  w->lpr_rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * maxsize, sizeof(double)));
  w->upr_rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * (maxsize + 1), sizeof(double)));
  w->table = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  w->rowmax = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  const std::int64_t table_cells = interval_tables_doubles(k, a.size);
  w->cells = reinterpret_cast<double*>(R_alloc(table_cells > 0 ? table_cells : 1, sizeof(double)));
  for (int g = 0; g < k; ++g)
    w->rowmax[g] = reinterpret_cast<double*>(R_alloc(a.size[g] + 1, sizeof(double)));
  w->data_w = std::max(maxsize + 1, 8);
  w->rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * w->data_w, sizeof(double)));
  w->sorted = reinterpret_cast<unsigned char*>(R_alloc(k, 1));
  w->counts = reinterpret_cast<int*>(R_alloc(static_cast<std::int64_t>(k) * k * maxsize, sizeof(int)));
  w->count_stamp = reinterpret_cast<int*>(R_alloc(static_cast<std::int64_t>(k) * k, sizeof(int)));
  w->score_w = interval_table_width(maxsize);
  w->scores = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * w->score_w, sizeof(double)));
  w->prefix = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  w->used = reinterpret_cast<unsigned char*>(R_alloc(k, 1));
  w->fact = reinterpret_cast<double*>(R_alloc(k + 1, sizeof(double)));
  // The trie takes its own, sized by the orderings (build_trie()).
  if (a.perms.perm) take_trie_memory(tr, a.perms.n, k);
  // The walk bound, where its table of sums stays small (2^22 doubles,
  // 32 MB) and making it once per covariate, k (k - 1) (k - 2) n^2 sums,
  // stays cheap beside the walk (64 groups at most); it also needs no entry
  // to be +Inf, which only the tables can tell (build_walk()).
  w->relax = k <= 64 &&
             static_cast<std::int64_t>(k - 1) * k * maxsize <= (static_cast<std::int64_t>(1) << 22);
  w->relax_w = w->relax ? reinterpret_cast<double*>(
                              R_alloc(static_cast<std::int64_t>(k - 1) * k * maxsize, sizeof(double)))
                        : nullptr;
  w->keep = a.keep;
  w->l_raw = reinterpret_cast<double*>(R_alloc(a.keep, sizeof(double)));
  w->l_user = reinterpret_cast<double*>(R_alloc(a.keep, sizeof(double)));
  w->l_index = reinterpret_cast<double*>(R_alloc(a.keep, sizeof(double)));
  w->cap = a.cap;
  w->s_raw = reinterpret_cast<double*>(R_alloc(a.cap + 1, sizeof(double)));
  w->s_user = reinterpret_cast<double*>(R_alloc(a.cap + 1, sizeof(double)));
  w->s_index = reinterpret_cast<double*>(R_alloc(a.cap + 1, sizeof(double)));
  w->xs = reinterpret_cast<const double**>(R_alloc(k, sizeof(double*)));
  w->xrow = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
}

// Fills the work memory: the contiguous lpr and upr rows, the interval
// tables with the greatest entry of each row, the bounds M and U, the trie
// of the given orderings and what the walk bound needs.
void build_walk(const search_args& a, walk* w, trie* tr) {
  const int k = a.k, maxsize = a.maxsize;
  const double* lp = a.tables.lpr;
  const double* up = a.tables.upr;
  const R_xlen_t lpr_nrow = k, upr_nrow = k;
  w->isa = tavi_detect_isa();
  w->strict = a.strict;
  build_interval_tables(lp, lpr_nrow, k, a.size, w->cells, w->table);
  w->tab_max = -INF;
  w->upr_max = -INF;
  for (int g = 0; g < k; ++g) {
    const int n = a.size[g];
    chain_start(lp + g, lpr_nrow, n, w->lpr_rows + static_cast<tavi_index>(g) * maxsize);
    double* ur = w->upr_rows + static_cast<tavi_index>(g) * (maxsize + 1);
    for (int j = 0; j <= n; ++j) {
      ur[j] = up[g + static_cast<R_xlen_t>(j) * upr_nrow];
      if (ur[j] == ur[j] && ur[j] > w->upr_max) w->upr_max = ur[j];
    }
    const tavi_index width = interval_table_width(n);
    double* rm = w->rowmax[g];
    for (int j = 0; j <= n; ++j) {
      bool none;
      rm[j] = row_max(w->table[g] + j * width, n, &none);
      if (none) {
        rm[j] = std::numeric_limits<double>::quiet_NaN();
      } else if (rm[j] > w->tab_max) {
        w->tab_max = rm[j];
      }
    }
  }
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(k) * w->data_w; ++i)
    w->rows[i] = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < k * k; ++i) w->count_stamp[i] = -1;
  w->stamp = 0;
  std::memset(w->used, 0, k);
  w->fact[0] = 1;
  for (int i = 1; i <= k; ++i) w->fact[i] = w->fact[i - 1] * i;
  w->tr = nullptr;
  if (a.perms.perm) {
    build_trie(tr, a.perms.perm, a.perms.n, k);
    w->tr = tr;
  }
  w->relax_pos = std::max(0.0, std::max(w->tab_max, w->upr_max));
  w->relax_repeat = a.perms.perm && tr->repeats;
  w->relax = w->relax && w->relax_pos < INF;
  w->exceed = a.thr != nullptr;
  w->abandon = a.abandon;
  w->tol = a.tol;
  for (int g = 0; g < k; ++g) {
    SEXP x = VECTOR_ELT(a.data, g);
    w->xs[g] = REAL(x);
    w->xrow[g] = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
  }
}

// Searches covariates from..ncov until the node budget is spent; returns
// the result list.
SEXP run_search(const search_args& a, walk* w) {
  const int k = a.k, keep_n = a.keep, cap = a.cap;
  const bool exceed = w->exceed;
  const double* thr = a.thr;
  const R_xlen_t nout = a.ncov - (a.from - 1);
  const int nres = exceed ? 3 : 7;
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, nres));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, nres));
  SEXP nodes_out = Rf_allocVector(REALSXP, nout);
  SET_VECTOR_ELT(result, 0, nodes_out);
  SET_STRING_ELT(names, 0, Rf_mkChar("nodes"));
  SEXP done_out = Rf_allocVector(INTSXP, 1);
  SET_VECTOR_ELT(result, 1, done_out);
  SET_STRING_ELT(names, 1, Rf_mkChar("done"));
  int* reached_out = nullptr;
  double *value = nullptr, *index = nullptr, *cvalue = nullptr, *cindex = nullptr;
  int* ccount = nullptr;
  if (exceed) {
    SEXP r = Rf_allocVector(LGLSXP, nout);
    SET_VECTOR_ELT(result, 2, r);
    SET_STRING_ELT(names, 2, Rf_mkChar("reached"));
    reached_out = LOGICAL(r);
  } else {
    const char* nm[5] = {"value", "index", "candidate_value", "candidate_index",
                         "candidates"};
    for (int i = 0; i < 5; ++i) {
      SEXP x = i < 2   ? matrix_of(nout, keep_n, REALSXP)
               : i < 4 ? matrix_of(nout, cap, REALSXP)
                       : Rf_allocVector(INTSXP, nout);
      SET_VECTOR_ELT(result, 2 + i, x);
      SET_STRING_ELT(names, 2 + i, Rf_mkChar(nm[i]));
    }
    value = REAL(VECTOR_ELT(result, 2));
    index = REAL(VECTOR_ELT(result, 3));
    cvalue = REAL(VECTOR_ELT(result, 4));
    cindex = REAL(VECTOR_ELT(result, 5));
    ccount = INTEGER(VECTOR_ELT(result, 6));
  }
  Rf_setAttrib(result, R_NamesSymbol, names);
  double* nodes = REAL(nodes_out);
  // Nothing below calls R.
  const double na = NA_REAL;
  for (R_xlen_t i = 0; i < nout; ++i) {
    nodes[i] = na;
    if (exceed) {
      reached_out[i] = NA_LOGICAL;
    } else {
      for (int j = 0; j < keep_n; ++j) value[i + j * nout] = index[i + j * nout] = na;
      for (int j = 0; j < cap; ++j) cvalue[i + j * nout] = cindex[i + j * nout] = na;
      ccount[i] = NA_INTEGER;
    }
  }
  // Locals, so that the stores of the gather do not make the compiler read
  // the walk's pointers again.
  const double* const* xs = w->xs;
  const R_xlen_t* xrow = w->xrow;
  const int* size = w->size;
  double* rows = w->rows;
  const tavi_index data_w = w->data_w;
  double total = 0;
  R_xlen_t done = 0;
  for (R_xlen_t i = 0; i < nout && total < a.budget; ++i) {
    const R_xlen_t c = a.from - 1 + i;
    for (int g = 0; g < k; ++g)
      w->sorted[g] = gather_row(xs[g] + c, xrow[g], size[g], rows + g * data_w);
    w->strict_now = strict_at(w->strict, k, size, [&](int g, int j) {
      return rows[g * data_w + j];
    });
    ++w->stamp;
    w->nodes = 0;
    w->nl = 0;
    w->ns = 0;
    w->overflow = false;
    w->reached = w->stop = w->abandoned = false;
    w->bar = -INF;
    w->threshold = exceed ? thr[c] : 0;
    if (!(exceed && thr[c] != thr[c])) {
      if (w->relax) relax_prepare(w);
      search_covariate(w);
    }
    nodes[i] = w->nodes;
    total += w->nodes;
    if (w->abandoned) break;  // not done: its nodes say how far it got
    if (exceed) {
      reached_out[i] = thr[c] != thr[c] ? NA_LOGICAL : w->reached;
    } else {
      for (int j = 0; j < w->nl; ++j) {
        value[i + j * nout] = w->l_raw[j];
        index[i + j * nout] = w->l_index[j];
      }
      int m = 0;
      if (!w->overflow) {
        for (int j = 0; j < w->ns; ++j) {
          if (w->nl == w->keep && w->s_user[j] < w->bar) continue;
          cvalue[i + m * nout] = w->s_raw[j];
          cindex[i + m * nout] = w->s_index[j];
          ++m;
        }
      }
      ccount[i] = w->overflow ? -1 : m;
    }
    done = i + 1;
  }
  INTEGER(done_out)[0] = static_cast<int>(done);
  Rf_unprotect(2);
  return result;
}

}  // namespace

// tavi_search(data, sizes, lpr, upr, perms, keep, tolerance, threshold, from,
// max_nodes, strict). `data`: k double matrices of one chunk's covariates (the same
// row count; rows are read as they are, sorted or not); `sizes`: n_g as
// doubles; `lpr` (k x >= max n) and `upr` (k x >= max n + 1): the tables;
// `perms`: NULL for all orderings in lexicographic order, or an integer
// matrix of orderings (1-based groups), numbered by row; `keep`: places of
// the top list, and optionally the near ties to keep (default 4 keep + 64);
// `tolerance`: see above (0: none); `threshold`: NULL, or one
// value per covariate for the exceed form; `from`: the first covariate
// (1-based) to search; `max_nodes`: c(stop, abandon): no covariate is begun
// once `stop` nodes have been visited in the call (the first always is), and
// a covariate that reaches `abandon` nodes is left undone; `strict`: the tie
// rule of the rank counts (TRUE or FALSE, as for tavi_score_into()).
// Returns list(nodes, done, then value, index, candidate_value,
// candidate_index, candidates; or reached), one row per covariate from
// `from` on, of which the first `done` are filled; value holds the core's
// sums as they are (log zero not mapped), index 1-based ordering numbers.
//
// In the entry points' four steps: check the arguments, take the work
// memory, build the walk's tables, run the search.
extern "C" SEXP tavi_search(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP perms, SEXP keep,
                            SEXP tolerance, SEXP threshold, SEXP from, SEXP max_nodes,
                            SEXP strict) {
  const search_args a = check_search_args(data, sizes, lpr, upr, perms, keep, tolerance,
                                          threshold, from, max_nodes, strict);
  walk w;
  trie tr;
  take_walk_memory(a, &w, &tr);
  build_walk(a, &w, &tr);
  return run_search(a, &w);
}
