// The machine's own ceiling for the chain stage: a register-blocked max-plus
// loop with the package's comparison rule (a candidate replaces the running
// best only when it compares greater, which is exactly what maxpd does with
// the candidate as first operand). A panel of columns of the next row lives
// in registers while the loop runs down the previous row, so each candidate
// costs one table load, one add and one max, and nothing else.
//
// .Call("tavi_ceiling", n_prev, n_next, reps, lanes) returns c(candidates, seconds,
// candidates per ns, checksum). lanes 4 = AVX (when the CPU has it), 2 = SSE2.

#include <R.h>
#include <Rinternals.h>

#include <time.h>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// 8 accumulators of 4 lanes: 32 columns per panel.
__attribute__((target("avx"))) static void panel_avx(const double* prev, const int* cnt,
                                                      int n_prev, const double* table,
                                                      long width, int n_next, double* next) {
  for (int m0 = 0; m0 < n_next; m0 += 32) {
    __m256d a0, a1, a2, a3, a4, a5, a6, a7;
    {
      const __m256d p = _mm256_broadcast_sd(prev);
      const double* t = table + cnt[0] * width + m0;
      a0 = _mm256_add_pd(p, _mm256_loadu_pd(t + 0));
      a1 = _mm256_add_pd(p, _mm256_loadu_pd(t + 4));
      a2 = _mm256_add_pd(p, _mm256_loadu_pd(t + 8));
      a3 = _mm256_add_pd(p, _mm256_loadu_pd(t + 12));
      a4 = _mm256_add_pd(p, _mm256_loadu_pd(t + 16));
      a5 = _mm256_add_pd(p, _mm256_loadu_pd(t + 20));
      a6 = _mm256_add_pd(p, _mm256_loadu_pd(t + 24));
      a7 = _mm256_add_pd(p, _mm256_loadu_pd(t + 28));
    }
    for (int l = 1; l < n_prev; ++l) {
      const __m256d p = _mm256_broadcast_sd(prev + l);
      const double* t = table + cnt[l] * width + m0;
      a0 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 0)), a0);
      a1 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 4)), a1);
      a2 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 8)), a2);
      a3 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 12)), a3);
      a4 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 16)), a4);
      a5 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 20)), a5);
      a6 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 24)), a6);
      a7 = _mm256_max_pd(_mm256_add_pd(p, _mm256_loadu_pd(t + 28)), a7);
    }
    _mm256_storeu_pd(next + m0 + 0, a0);
    _mm256_storeu_pd(next + m0 + 4, a1);
    _mm256_storeu_pd(next + m0 + 8, a2);
    _mm256_storeu_pd(next + m0 + 12, a3);
    _mm256_storeu_pd(next + m0 + 16, a4);
    _mm256_storeu_pd(next + m0 + 20, a5);
    _mm256_storeu_pd(next + m0 + 24, a6);
    _mm256_storeu_pd(next + m0 + 28, a7);
  }
}

// 8 accumulators of 2 lanes: 16 columns per panel.
static void panel_sse2(const double* prev, const int* cnt, int n_prev, const double* table,
                       long width, int n_next, double* next) {
  for (int m0 = 0; m0 < n_next; m0 += 16) {
    __m128d a[8];
    {
      const __m128d p = _mm_set1_pd(prev[0]);
      const double* t = table + cnt[0] * width + m0;
      for (int i = 0; i < 8; ++i) a[i] = _mm_add_pd(p, _mm_loadu_pd(t + 2 * i));
    }
    for (int l = 1; l < n_prev; ++l) {
      const __m128d p = _mm_set1_pd(prev[l]);
      const double* t = table + cnt[l] * width + m0;
      for (int i = 0; i < 8; ++i)
        a[i] = _mm_max_pd(_mm_add_pd(p, _mm_loadu_pd(t + 2 * i)), a[i]);
    }
    for (int i = 0; i < 8; ++i) _mm_storeu_pd(next + m0 + 2 * i, a[i]);
  }
}
#endif

static double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

extern "C" SEXP tavi_ceiling(SEXP n_prev_, SEXP n_next_, SEXP reps_, SEXP lanes_) {
  const int n_prev = Rf_asInteger(n_prev_), n_next = Rf_asInteger(n_next_);
  const int reps = Rf_asInteger(reps_), lanes = Rf_asInteger(lanes_);
  const int panel = 32;
  const int padded = (n_next + panel - 1) / panel * panel;
  double* table = (double*)std::malloc(sizeof(double) * (size_t)(n_next + 1) * padded);
  double* prev = (double*)std::malloc(sizeof(double) * n_prev);
  double* next = (double*)std::malloc(sizeof(double) * padded);
  int* cnt = (int*)std::malloc(sizeof(int) * n_prev);
  for (long i = 0; i < (long)(n_next + 1) * padded; ++i) table[i] = -1.0 - (i % 97) * 0.01;
  for (int l = 0; l < n_prev; ++l) {
    prev[l] = -0.5 * l;
    cnt[l] = (int)((long)l * n_next / n_prev);
  }
  double checksum = 0;
  double t0 = now_seconds();
#if defined(__x86_64__)
  const bool avx = lanes == 4 && __builtin_cpu_supports("avx");
  for (int r = 0; r < reps; ++r) {
    prev[r % n_prev] -= 1e-3;  // keep the compiler from hoisting the work out
    if (avx)
      panel_avx(prev, cnt, n_prev, table, padded, padded, next);
    else
      panel_sse2(prev, cnt, n_prev, table, padded, padded, next);
    checksum += next[r % n_next];
  }
#else
  for (int r = 0; r < reps; ++r) {
    for (int m = 0; m < padded; ++m) next[m] = prev[0] + table[cnt[0] * padded + m];
    for (int l = 1; l < n_prev; ++l) {
      const double p = prev[l];
      const double* t = table + cnt[l] * padded;
      for (int m = 0; m < padded; ++m) {
        const double c = p + t[m];
        next[m] = c > next[m] ? c : next[m];
      }
    }
    checksum += next[r % n_next];
  }
#endif
  double secs = now_seconds() - t0;
  double cands = (double)reps * n_prev * padded;
  std::free(table);
  std::free(prev);
  std::free(next);
  std::free(cnt);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 4));
  REAL(out)[0] = cands;
  REAL(out)[1] = secs;
  REAL(out)[2] = cands / (secs * 1e9);
  REAL(out)[3] = checksum;
  Rf_unprotect(1);
  return out;
}
