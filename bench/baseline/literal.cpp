// A literal rendering of the Tavi algorithm, kept only as the yardstick the
// package's own core is measured and cross-checked against. It is written the
// way the algorithm is described, with no optimisation at all: every element
// goes through the SEXP accessors, every operation reads the ordering again,
// the loops run in the order the description gives them, the interval table
// uses row pointers, and the score rows are reset before every covariate.
//
// It does no argument checking: callers pass inputs that are valid for the
// package. Built on its own with R CMD SHLIB (bench/build-baseline.sh) and
// called as .Call("tavi_literal", ...), so it never clashes with the package.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <R.h>
#include <Rinternals.h>

static const double LOG_ZERO = -1e50;
static const double LOG_ZERO_LIMIT = -1e49;
static const int PROGRESS_STEP = 100000;

// Element readers: nrow is read from the dimension object on every call and
// the offset is computed in 32-bit arithmetic.
static double literal_getp(SEXP x, SEXP dim, int i, int j) {
  int nrow = INTEGER(dim)[0];
  return REAL(x)[i + j * nrow];
}

static int literal_geti(SEXP x, SEXP dim, int i, int j) {
  int nrow = INTEGER(dim)[0];
  return INTEGER(x)[i + j * nrow];
}

// Everything the operations read, as the host passed it, plus work memory.
struct literal_call {
  SEXP data, sizes, lpr, upr, ncov, perms;
  SEXP lpr_dim, upr_dim, perms_dim;
  int k;
  int maxsize;
  double*** table;  // table[g][j][m]
  int** counts;     // k-1 rows of maxsize
  double** scores;  // k-1 rows of maxsize
};

static double*** build_interval_table(SEXP lpr, SEXP lpr_dim, SEXP sizes, int k) {
  double*** table = (double***)std::malloc(k * sizeof(double**));
  for (int g = 0; g < k; g++) {
    double n = REAL(sizes)[g];
    int rows = (int)(n + 1);
    table[g] = (double**)std::malloc(rows * sizeof(double*));
    for (int j = 0; (double)j < n + 1; j++) {
      table[g][j] = (double*)std::malloc((size_t)n * sizeof(double));
      for (int m = 0; (double)m < n; m++) {
        if (j >= m) {
          table[g][j][m] = LOG_ZERO;
        } else {
          double a = literal_getp(lpr, lpr_dim, g, m);
          double b = literal_getp(lpr, lpr_dim, g, j);
          if (a < LOG_ZERO_LIMIT) {
            table[g][j][m] = LOG_ZERO;
          } else if (b < LOG_ZERO_LIMIT) {
            table[g][j][m] = a;
          } else {
            table[g][j][m] = log(1 - exp(b - a)) + a;
          }
        }
      }
    }
  }
  return table;
}

static void release_interval_table(double*** table, SEXP sizes, int k) {
  for (int g = 0; g < k; g++) {
    double n = REAL(sizes)[g];
    for (int j = 0; (double)j < n + 1; j++) std::free(table[g][j]);
    std::free(table[g]);
  }
  std::free(table);
}

static void count_below(literal_call* f, int p, int t, int c) {
  int ga = literal_geti(f->perms, f->perms_dim, p, t);
  int gb = literal_geti(f->perms, f->perms_dim, p, t + 1);
  SEXP A = VECTOR_ELT(f->data, ga - 1);
  SEXP B = VECTOR_ELT(f->data, gb - 1);
  SEXP adim = Rf_getAttrib(A, R_DimSymbol);
  SEXP bdim = Rf_getAttrib(B, R_DimSymbol);
  if (INTEGER(adim)[0] != INTEGER(f->ncov)[0] || INTEGER(bdim)[0] != INTEGER(f->ncov)[0])
    REprintf("Wrong data specification - results will be wrong\n");
  double nA = REAL(f->sizes)[ga - 1];
  double nB = REAL(f->sizes)[gb - 1];
  if (nA > 0) {
    int b = 0;
    for (int a = 0; (double)a < nA; a++) {
      while ((double)b < nB &&
             literal_getp(A, adim, c, a) >= literal_getp(B, bdim, c, b))
        b++;
      f->counts[t][a] = b;
    }
  }
}

static void chain_start(literal_call* f, int p) {
  int g0 = literal_geti(f->perms, f->perms_dim, p, 0);
  for (int s = 0; (double)s < REAL(f->sizes)[g0 - 1]; s++)
    f->scores[0][s] = literal_getp(f->lpr, f->lpr_dim, g0 - 1, s);
}

static void chain_step(literal_call* f, int p, int t) {
  int gc = literal_geti(f->perms, f->perms_dim, p, t);
  int gn = literal_geti(f->perms, f->perms_dim, p, t + 1);
  double nc = REAL(f->sizes)[gc - 1];
  double nn = REAL(f->sizes)[gn - 1];
  double* prev = f->scores[t];
  int* cnt = f->counts[t];
  double* next = f->scores[t + 1];
  int G = gn - 1;
  if (nn > 0) {
    for (int m = 0; (double)m < nn; m++) {
      double best = prev[0] + f->table[G][cnt[0]][m];
      for (int l = 1; (double)l < nc; l++) {
        double cand = prev[l] + f->table[G][cnt[l]][m];
        if (cand > best) best = cand;
      }
      next[m] = best;
    }
  }
}

static double chain_close(literal_call* f, int p) {
  int k = f->k;
  int gl = literal_geti(f->perms, f->perms_dim, p, k - 1);
  int gp = literal_geti(f->perms, f->perms_dim, p, k - 2);
  double* row = f->scores[k - 2];
  int* cnt = f->counts[k - 2];
  double n = REAL(f->sizes)[gp - 1];
  double v = row[0] + literal_getp(f->upr, f->upr_dim, gl - 1, cnt[0]);
  for (int s = 1; (double)s < n; s++) {
    double cand = literal_getp(f->upr, f->upr_dim, gl - 1, cnt[s]) + row[s];
    if (cand > v) v = cand;
  }
  return v;
}

static double score_ordering(literal_call* f, int p, int c) {
  int k = f->k;
  for (int t = 0; t <= k - 2; t++) count_below(f, p, t, c);
  chain_start(f, p);
  for (int t = 1; t <= k - 2; t++)
    for (int s = 0; s < f->maxsize; s++) f->scores[t][s] = LOG_ZERO;
  for (int t = 0; t <= k - 3; t++) chain_step(f, p, t);
  return chain_close(f, p);
}

extern "C" SEXP tavi_literal(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP ngroups,
                             SEXP maxsize, SEXP ncov, SEXP perms, SEXP verbose) {
  literal_call f;
  f.data = data;
  f.sizes = sizes;
  f.lpr = lpr;
  f.upr = upr;
  f.ncov = ncov;
  f.perms = perms;
  f.lpr_dim = Rf_getAttrib(lpr, R_DimSymbol);
  f.upr_dim = Rf_getAttrib(upr, R_DimSymbol);
  f.perms_dim = Rf_getAttrib(perms, R_DimSymbol);
  int nperm = INTEGER(f.perms_dim)[0];
  f.k = INTEGER(ngroups)[0];
  f.maxsize = INTEGER(maxsize)[0];
  int nc = INTEGER(ncov)[0];
  int verb = INTEGER(verbose)[0];
  int k = f.k;

  if (INTEGER(f.lpr_dim)[0] != k || INTEGER(f.upr_dim)[0] != k)
    REprintf("Wrong specification of lpr and upr - results will be wrong\n");

  f.table = NULL;
  if (k > 2) f.table = build_interval_table(lpr, f.lpr_dim, sizes, k);

  f.counts = (int**)std::malloc((k - 1) * sizeof(int*));
  for (int t = 0; t < k - 1; t++) f.counts[t] = (int*)std::malloc(f.maxsize * sizeof(int));
  f.scores = (double**)std::malloc((k - 1) * sizeof(double*));
  for (int t = 0; t < k - 1; t++)
    f.scores[t] = (double*)std::malloc(f.maxsize * sizeof(double));

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, nperm));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, nperm));
  Rf_setAttrib(result, R_NamesSymbol, names);

  for (int p = 0; p < nperm; p++) {
    if (verb != 0) Rprintf("[info] Permutation %d started\n", p + 1);
    char name[7 + 10 + 1];
    std::sprintf(name, "result.%d", p + 1);
    SEXP values = Rf_protect(Rf_allocVector(REALSXP, nc));
    SET_VECTOR_ELT(result, p, values);
    Rf_unprotect(1);
    SET_STRING_ELT(names, p, Rf_mkChar(name));
    for (int c = 0; c < nc; c++) {
      REAL(values)[c] = score_ordering(&f, p, c);
      int c1 = c + 1;
      if (c1 == nc) break;
      if (verb != 0 && c1 % PROGRESS_STEP == 0)
        Rprintf("[info] %d covariates done so far\n", c1);
    }
  }

  if (k > 2) release_interval_table(f.table, sizes, k);
  for (int t = 0; t < k - 1; t++) std::free(f.counts[t]);
  std::free(f.counts);
  for (int t = 0; t < k - 1; t++) std::free(f.scores[t]);
  std::free(f.scores);
  Rf_unprotect(2);
  return result;
}
