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
// Everything is checked before any memory is taken; scratch comes from
// R_alloc(), reclaimed by R when the call returns or fails, and nothing with
// a destructor is ever alive. The walk itself makes no R call: the caller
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

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// All orderings are numbered in lexicographic order, in doubles: exact up to
// 18! (below 2^53).
constexpr int MAX_LEX_GROUPS = 18;
// Near ties a covariate may keep when searched again (R/search.R's
// SEARCH_MAX_NEAR_TIES): 2^24 of them take 384 MB of scratch and result.
constexpr int MAX_NEAR_TIES = 1 << 24;

inline double user_value(double x) { return x < LOG_ZERO_LIMIT ? -INF : x; }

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
  double** table;            // per group: (n + 1) x width
  double** rowmax;           // per group: n + 1 greatest non-NaN row entries (NaN: none)
  const double* lpr_rows;    // k x maxsize
  const double* upr_rows;    // k x (maxsize + 1)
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
  const double bu = user_value(b);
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
  const double u = user_value(x);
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

// The rows of `perms` (nperm x k, 1-based groups) as a trie.
void build_trie(trie* tr, const int* perm, R_xlen_t nperm, int k) {
  const int np = static_cast<int>(nperm);
  tr->order = reinterpret_cast<int*>(R_alloc(np > 0 ? np : 1, sizeof(int)));
  for (int i = 0; i < np; ++i) tr->order[i] = i;
  std::sort(tr->order, tr->order + np, [perm, np, k](int a, int b) {
    for (int t = 0; t < k; ++t) {
      const int x = perm[a + static_cast<R_xlen_t>(t) * np];
      const int y = perm[b + static_cast<R_xlen_t>(t) * np];
      if (x != y) return x < y;
    }
    return a < b;
  });
  const std::int64_t most = static_cast<std::int64_t>(np) * k + 1;
  tr->group = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->child_begin = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->child_end = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->lo = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->hi = reinterpret_cast<int*>(R_alloc(most, sizeof(int)));
  tr->min_index = reinterpret_cast<double*>(R_alloc(most, sizeof(double)));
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
extern "C" SEXP tavi_search(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP perms, SEXP keep,
                            SEXP tolerance, SEXP threshold, SEXP from, SEXP max_nodes,
                            SEXP strict) {
  // ---- checks, before anything is allocated
  double w_abandon;
  check_type(data, VECSXP, "data");
  check_type(sizes, REALSXP, "sizes");
  check_type(lpr, REALSXP, "lpr");
  check_type(upr, REALSXP, "upr");
  SEXP lpr_dim = matrix_dim(lpr, "lpr");
  SEXP upr_dim = matrix_dim(upr, "upr");
  const R_xlen_t k_len = XLENGTH(data);
  if (k_len < 2 || k_len > 4096)
    Rf_error("`data` has %lld elements, but the search takes 2 to 4096 groups",
             static_cast<long long>(k_len));
  const int k = static_cast<int>(k_len);
  if (XLENGTH(sizes) != k)
    Rf_error("`sizes` has %lld entries, but there are %d groups",
             static_cast<long long>(XLENGTH(sizes)), k);
  const double* sz = REAL(sizes);
  int maxsize = 0;
  for (int g = 0; g < k; ++g) {
    const double s = sz[g];
    char buf[40];
    if (!(std::isfinite(s) && s >= 1 && s <= (1 << 24) && s == std::floor(s)))
      Rf_error("`sizes[%d]` is %s, but a group size must be a whole number from 1 to 16777216",
               g + 1, describe_double(s, buf, sizeof buf));
    maxsize = std::max(maxsize, static_cast<int>(s));
  }
  R_xlen_t ncov = 0;
  for (int g = 0; g < k; ++g) {
    SEXP x = VECTOR_ELT(data, g);
    char name[40];
    std::snprintf(name, sizeof name, "data[[%d]]", g + 1);
    check_type(x, REALSXP, name);
    SEXP dim = matrix_dim(x, name);
    (void)REAL(x);  // expand a compact vector now
    const int nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    if (g == 0) ncov = nrow;
    if (nrow != ncov)
      Rf_error("`%s` has %d rows, but `data[[1]]` has %lld", name, nrow,
               static_cast<long long>(ncov));
    if (ncol < static_cast<int>(sz[g]))
      Rf_error("`%s` has %d columns, but group %d has %d observations", name, ncol, g + 1,
               static_cast<int>(sz[g]));
  }
  if (INTEGER(lpr_dim)[0] != k) Rf_error("`lpr` has %d rows, but there are %d groups", INTEGER(lpr_dim)[0], k);
  if (INTEGER(upr_dim)[0] != k) Rf_error("`upr` has %d rows, but there are %d groups", INTEGER(upr_dim)[0], k);
  if (INTEGER(lpr_dim)[1] < maxsize)
    Rf_error("`lpr` has %d columns, but a group has %d observations", INTEGER(lpr_dim)[1], maxsize);
  if (INTEGER(upr_dim)[1] <= maxsize)
    Rf_error("`upr` has %d columns, but a group has %d observations and needs %d",
             INTEGER(upr_dim)[1], maxsize, maxsize + 1);
  const int* perm = nullptr;
  R_xlen_t nperm = 0;
  if (perms == R_NilValue) {
    if (k > MAX_LEX_GROUPS)
      Rf_error("`perms` is NULL, so all orderings are searched, which works up to %d groups, "
               "but there are %d",
               MAX_LEX_GROUPS, k);
  } else {
    check_type(perms, INTSXP, "perms");
    SEXP pd = matrix_dim(perms, "perms");
    nperm = INTEGER(pd)[0];
    if (INTEGER(pd)[1] != k)
      Rf_error("`perms` has %d columns, but there are %d groups", INTEGER(pd)[1], k);
    if (static_cast<std::int64_t>(nperm) * k >= INT32_MAX)
      Rf_error("`perms` has %lld rows of %d groups, more than the search can hold",
               static_cast<long long>(nperm), k);
    perm = INTEGER(perms);
    for (R_xlen_t i = 0; i < nperm * k; ++i)
      if (perm[i] == NA_INTEGER || perm[i] < 1 || perm[i] > k)
      {
        char buf[16];
        Rf_error("`perms` row %lld names group %s, but there are %d groups",
                 static_cast<long long>(i % nperm + 1), describe_int(perm[i], buf, sizeof buf),
                 k);
      }
  }
  const int keep_n = int_scalar(keep, "keep");
  if (keep_n < 1 || keep_n > 1000000) Rf_error("`keep` is %d, but it must be from 1 to 1000000", keep_n);
  check_type(tolerance, REALSXP, "tolerance");
  if (XLENGTH(tolerance) != 1 || !(REAL(tolerance)[0] >= 0 && REAL(tolerance)[0] < 1))
    Rf_error("`tolerance` must be one number in [0, 1)");
  const double tol = REAL(tolerance)[0];
  const bool exceed = threshold != R_NilValue;
  if (exceed) {
    check_type(threshold, REALSXP, "threshold");
    if (XLENGTH(threshold) != ncov)
      Rf_error("`threshold` has %lld entries, but there are %lld covariates",
               static_cast<long long>(XLENGTH(threshold)), static_cast<long long>(ncov));
  }
  const int from_c = int_scalar(from, "from");
  if (from_c < 1 || from_c > ncov + 1)
    Rf_error("`from` is %d, but there are %lld covariates", from_c, static_cast<long long>(ncov));
  check_type(max_nodes, REALSXP, "max_nodes");
  if (XLENGTH(max_nodes) != 2 || !(REAL(max_nodes)[0] > 0) || !(REAL(max_nodes)[1] > 0))
    Rf_error("`max_nodes` must be two numbers above 0");
  const double budget = REAL(max_nodes)[0];
  w_abandon = REAL(max_nodes)[1];
  const bool strict_counts = flag_scalar(strict, "strict");
  // Memory that grows with the arguments, counted before any is taken.
  std::int64_t table_cells = 0;
  for (int g = 0; g < k; ++g) {
    const tavi_index cells = interval_table_doubles(static_cast<int>(sz[g]));
    if (cells < 0 || __builtin_add_overflow(table_cells, cells, &table_cells))
      Rf_error("`sizes` are too large for the search's interval tables");
  }
  const std::int64_t pair_cells = static_cast<std::int64_t>(k) * k * maxsize;
  if (pair_cells > (static_cast<std::int64_t>(1) << 34))
    Rf_error("`sizes` are too large for the search's rank counts (%d groups of up to %d)", k,
             maxsize);

  // ---- work memory (R_alloc: reclaimed by R however the call ends)
  // The near ties kept per covariate: 4 keep + 64 unless `keep` has a second
  // entry, which a caller whose covariate overflowed that passes to search
  // it again with more room.
  int cap = tol > 0 ? 4 * keep_n + 64 : 0;
  if (tol > 0 && XLENGTH(keep) >= 2) {
    const int c = INTEGER(keep)[1];
    if (c == NA_INTEGER || c < 1 || c > MAX_NEAR_TIES) {
      char buf[16];
      Rf_error("`keep[2]` is %s, but the near ties kept must be from 1 to %d",
               describe_int(c, buf, sizeof buf), MAX_NEAR_TIES);
    }
    cap = c;
  }
  if (static_cast<std::int64_t>(ncov - (from_c - 1)) * cap > (static_cast<std::int64_t>(1) << 28))
    Rf_error("`keep[2]` is %d near ties for each of %lld covariates, more than the search can hold",
             cap, static_cast<long long>(ncov - (from_c - 1)));
  walk w;
  w.k = k;
  w.maxsize = maxsize;
  int* size = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  for (int g = 0; g < k; ++g) size[g] = static_cast<int>(sz[g]);
  w.size = size;
  w.isa = tavi_detect_isa();
  w.strict = strict_counts;
  const double* lp = REAL(lpr);
  const double* up = REAL(upr);
  const R_xlen_t lpr_nrow = k, upr_nrow = k;
  double* lpr_rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * maxsize, sizeof(double)));
  double* upr_rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * (maxsize + 1), sizeof(double)));
  w.table = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  w.rowmax = reinterpret_cast<double**>(R_alloc(k, sizeof(double*)));
  double* cells = reinterpret_cast<double*>(R_alloc(table_cells > 0 ? table_cells : 1, sizeof(double)));
  w.tab_max = -INF;
  w.upr_max = -INF;
  for (int g = 0; g < k; ++g) {
    const int n = size[g];
    chain_start(lp + g, lpr_nrow, n, lpr_rows + static_cast<tavi_index>(g) * maxsize);
    double* ur = upr_rows + static_cast<tavi_index>(g) * (maxsize + 1);
    for (int j = 0; j <= n; ++j) {
      ur[j] = up[g + static_cast<R_xlen_t>(j) * upr_nrow];
      if (ur[j] == ur[j] && ur[j] > w.upr_max) w.upr_max = ur[j];
    }
    w.table[g] = cells;
    build_interval_table(lp + g, lpr_nrow, n, cells);
    cells += interval_table_doubles(n);
    const tavi_index width = interval_table_width(n);
    double* rm = reinterpret_cast<double*>(R_alloc(n + 1, sizeof(double)));
    for (int j = 0; j <= n; ++j) {
      bool none;
      rm[j] = row_max(w.table[g] + j * width, n, &none);
      if (none) {
        rm[j] = std::numeric_limits<double>::quiet_NaN();
      } else if (rm[j] > w.tab_max) {
        w.tab_max = rm[j];
      }
    }
    w.rowmax[g] = rm;
  }
  w.lpr_rows = lpr_rows;
  w.upr_rows = upr_rows;
  w.data_w = std::max(maxsize + 1, 8);
  w.rows = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * w.data_w, sizeof(double)));
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(k) * w.data_w; ++i)
    w.rows[i] = std::numeric_limits<double>::quiet_NaN();
  w.sorted = reinterpret_cast<unsigned char*>(R_alloc(k, 1));
  w.counts = reinterpret_cast<int*>(R_alloc(pair_cells, sizeof(int)));
  w.count_stamp = reinterpret_cast<int*>(R_alloc(static_cast<std::int64_t>(k) * k, sizeof(int)));
  for (int i = 0; i < k * k; ++i) w.count_stamp[i] = -1;
  w.stamp = 0;
  w.score_w = interval_table_width(maxsize);
  w.scores = reinterpret_cast<double*>(R_alloc(static_cast<std::int64_t>(k) * w.score_w, sizeof(double)));
  w.prefix = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  w.used = reinterpret_cast<unsigned char*>(R_alloc(k, 1));
  std::memset(w.used, 0, k);
  w.fact = reinterpret_cast<double*>(R_alloc(k + 1, sizeof(double)));
  w.fact[0] = 1;
  for (int i = 1; i <= k; ++i) w.fact[i] = w.fact[i - 1] * i;
  trie tr;
  w.tr = nullptr;
  if (perm) {
    build_trie(&tr, perm, nperm, k);
    w.tr = &tr;
  }
  // The walk bound, where its table of sums stays small (32 MB) and no entry
  // is +Inf.
  w.relax_pos = std::max(0.0, std::max(w.tab_max, w.upr_max));
  w.relax_repeat = perm && tr.repeats;
  w.relax = k <= 64 && w.relax_pos < INF &&
            static_cast<std::int64_t>(k - 1) * k * maxsize <= (static_cast<std::int64_t>(1) << 22);
  w.relax_w = w.relax ? reinterpret_cast<double*>(
                            R_alloc(static_cast<std::int64_t>(k - 1) * k * maxsize, sizeof(double)))
                      : nullptr;
  w.exceed = exceed;
  w.abandon = w_abandon;
  w.tol = tol;
  w.keep = keep_n;
  w.l_raw = reinterpret_cast<double*>(R_alloc(keep_n, sizeof(double)));
  w.l_user = reinterpret_cast<double*>(R_alloc(keep_n, sizeof(double)));
  w.l_index = reinterpret_cast<double*>(R_alloc(keep_n, sizeof(double)));
  w.cap = cap;
  w.s_raw = reinterpret_cast<double*>(R_alloc(cap + 1, sizeof(double)));
  w.s_user = reinterpret_cast<double*>(R_alloc(cap + 1, sizeof(double)));
  w.s_index = reinterpret_cast<double*>(R_alloc(cap + 1, sizeof(double)));

  // ---- results, for covariates from..ncov
  const R_xlen_t nout = ncov - (from_c - 1);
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
  const double* thr = exceed ? REAL(threshold) : nullptr;
  const double** xs = reinterpret_cast<const double**>(R_alloc(k, sizeof(double*)));
  R_xlen_t* xrow = reinterpret_cast<R_xlen_t*>(R_alloc(k, sizeof(R_xlen_t)));
  for (int g = 0; g < k; ++g) {
    SEXP x = VECTOR_ELT(data, g);
    xs[g] = REAL(x);
    xrow[g] = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
  }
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
  double total = 0;
  R_xlen_t done = 0;
  for (R_xlen_t i = 0; i < nout && total < budget; ++i) {
    const R_xlen_t c = from_c - 1 + i;
    for (int g = 0; g < k; ++g) {
      const double* x = xs[g] + c;
      const int n = size[g];
      double* row = w.rows + static_cast<tavi_index>(g) * w.data_w;
      double last = x[0];
      bool ok = last == last;
      row[0] = last;
      for (int a = 1; a < n; ++a) {
        const double v = x[static_cast<R_xlen_t>(a) * xrow[g]];
        ok &= last <= v;
        row[a] = v;
        last = v;
      }
      w.sorted[g] = ok;
    }
    w.strict_now = strict_at(w.strict, k, size, [&](int g, int a) {
      return w.rows[static_cast<tavi_index>(g) * w.data_w + a];
    });
    ++w.stamp;
    w.nodes = 0;
    w.nl = 0;
    w.ns = 0;
    w.overflow = false;
    w.reached = w.stop = w.abandoned = false;
    w.bar = -INF;
    w.threshold = exceed ? thr[c] : 0;
    if (!(exceed && thr[c] != thr[c])) {
      if (w.relax) relax_prepare(&w);
      search_covariate(&w);
    }
    nodes[i] = w.nodes;
    total += w.nodes;
    if (w.abandoned) break;  // not done: its nodes say how far it got
    if (exceed) {
      reached_out[i] = thr[c] != thr[c] ? NA_LOGICAL : w.reached;
    } else {
      for (int j = 0; j < w.nl; ++j) {
        value[i + j * nout] = w.l_raw[j];
        index[i + j * nout] = w.l_index[j];
      }
      int m = 0;
      if (!w.overflow) {
        for (int j = 0; j < w.ns; ++j) {
          if (w.nl == w.keep && w.s_user[j] < w.bar) continue;
          cvalue[i + m * nout] = w.s_raw[j];
          cindex[i + m * nout] = w.s_index[j];
          ++m;
        }
      }
      ccount[i] = w.overflow ? -1 : m;
    }
    done = i + 1;
  }
  INTEGER(done_out)[0] = static_cast<int>(done);
  Rf_unprotect(2);
  return result;
}
