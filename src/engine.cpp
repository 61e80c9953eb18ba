#include "engine.h"

#include <cmath>
#include <cstdint>

void count_below(const double* a, tavi_index a_stride, int nA,
                 const double* b, tavi_index b_stride, int nB, int* cnt) {
  // The cursor only moves forward: both rows are meant to ascend, and an
  // unsorted row still gives a non-decreasing count row. A NaN on either side
  // fails the comparison and so holds the cursor where it is.
  int j = 0;
  for (int i = 0; i < nA; ++i) {
    const double ai = a[i * a_stride];
    while (j < nB && ai >= b[j * b_stride]) ++j;
    cnt[i] = j;
  }
}

void chain_start(const double* lpr_row, tavi_index stride, int n, double* row0) {
  for (int s = 0; s < n; ++s) row0[s] = lpr_row[s * stride];
}

void chain_step(const double* prev, int nc, const int* cnt,
                const double* table_g, int nn, double* next) {
  // Each column m folds its candidates l = 0, 1, ... in order and a candidate
  // replaces the best only when it compares greater, so NaN and signed zeros
  // come out exactly as a column-by-column fold would give them. Running over
  // l outside keeps the inner loop on one contiguous table row.
  {
    const double p = prev[0];
    const double* t = table_g + static_cast<tavi_index>(cnt[0]) * nn;
    for (int m = 0; m < nn; ++m) next[m] = p + t[m];
  }
  for (int l = 1; l < nc; ++l) {
    const double p = prev[l];
    const double* t = table_g + static_cast<tavi_index>(cnt[l]) * nn;
    for (int m = 0; m < nn; ++m) {
      const double cand = p + t[m];
      next[m] = cand > next[m] ? cand : next[m];
    }
  }
}

double chain_close(const double* row, int n, const int* cnt,
                   const double* upr_row, tavi_index stride) {
  double v = row[0] + upr_row[cnt[0] * stride];
  for (int s = 1; s < n; ++s) {
    const double cand = upr_row[cnt[s] * stride] + row[s];
    if (cand > v) v = cand;
  }
  return v;
}

tavi_index interval_table_doubles(int n) {
  // (n + 1) * n in 64 bits cannot overflow for n < 2^31, but the byte count
  // the allocator sees must also fit.
  const std::int64_t cells = (static_cast<std::int64_t>(n) + 1) * n;
  if (cells > PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double))) return -1;
  return static_cast<tavi_index>(cells);
}

void build_interval_table(const double* lpr_row, tavi_index stride, int n,
                          double* block) {
  for (int j = 0; j <= n; ++j) {
    double* out = block + static_cast<tavi_index>(j) * n;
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
  }
}

double score_ordering(const tavi_problem& pb, const tavi_ordering& ord,
                      tavi_index c, const tavi_work& w) {
  const int k = pb.k;
  const int* g = ord.group;
  for (int t = 0; t + 1 < k; ++t) {
    const group_matrix& A = pb.data[g[t]];
    const group_matrix& B = pb.data[g[t + 1]];
    count_below(A.x + c, A.nrow, pb.size[g[t]], B.x + c, B.nrow,
                pb.size[g[t + 1]], w.counts + t * w.capacity);
  }
  chain_start(pb.lpr + g[0], pb.lpr_nrow, pb.size[g[0]], w.scores);
  // Every size is at least 1, so each step writes every entry the next one
  // reads; the rows need no reset in between.
  for (int t = 0; t + 2 < k; ++t) {
    chain_step(w.scores + t * w.capacity, pb.size[g[t]], w.counts + t * w.capacity,
               pb.table[g[t + 1]], pb.size[g[t + 1]],
               w.scores + (t + 1) * w.capacity);
  }
  const tavi_index last = static_cast<tavi_index>(k - 2) * w.capacity;
  return chain_close(w.scores + last, pb.size[g[k - 2]], w.counts + last,
                     pb.upr + g[k - 1], pb.upr_nrow);
}

void score_covariates(const tavi_problem& pb, const tavi_ordering& ord,
                      tavi_index c_begin, tavi_index c_end,
                      const tavi_work& w, double* out) {
  for (tavi_index c = c_begin; c < c_end; ++c) out[c] = score_ordering(pb, ord, c, w);
}
