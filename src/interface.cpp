// The entry point R calls: argument intake, the ordering and covariate loops,
// the named result list, console messages, and the lifetime of work memory.
//
// Every argument is checked before any work memory exists, so a bad call ends
// in an R error that leaks nothing. Work memory is plain malloc'd storage with
// no destructors; the loops run under R_UnwindProtect so that an R allocation
// failing half-way (a result too large for memory, say) still frees it.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "engine.h"

// ---------------------------------------------------------------------------
// Exported element readers. Offsets are computed in R_xlen_t so that matrices
// beyond 2^31 elements are read correctly; callers pass indices inside the
// matrix.

extern "C" double getp(SEXP x, SEXP dim, int i, int j) {
  const R_xlen_t nrow = INTEGER(dim)[0];
  return REAL(x)[static_cast<R_xlen_t>(i) + static_cast<R_xlen_t>(j) * nrow];
}

extern "C" int geti(SEXP x, SEXP dim, int i, int j) {
  const R_xlen_t nrow = INTEGER(dim)[0];
  return INTEGER(x)[static_cast<R_xlen_t>(i) + static_cast<R_xlen_t>(j) * nrow];
}

// ---------------------------------------------------------------------------
// Argument checks. Each raises an R error naming the argument and the value;
// the generic ones live in checks.cpp.

static const char* const WARN_TABLES =
    "Wrong specification of lpr and upr - results will be wrong\n";
static const char* const WARN_DATA =
    "Wrong data specification - results will be wrong\n";

static void check_table(SEXP x, SEXP dim, const char* name, int k, const double* size,
                        int extra) {
  const R_xlen_t nrow = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
  const R_xlen_t len = XLENGTH(x);
  for (int g = 0; g < k; ++g) {
    const R_xlen_t need = static_cast<R_xlen_t>(size[g]) + extra;
    const int n = static_cast<int>(size[g]);
    if (reads_inside(g, need, nrow, len)) continue;
    if (nrow >= k)
      Rf_error("`%s` has %lld columns, but group %d has %d observations and needs %lld",
               name, static_cast<long long>(ncol), g + 1, n,
               static_cast<long long>(need));
    Rf_error("`%s` has %lld rows for %d groups, and the %lld entries of group %d "
             "would be read beyond its end",
             name, static_cast<long long>(nrow), k, static_cast<long long>(need), g + 1);
  }
}

// ---------------------------------------------------------------------------
// Work memory: one record, released as a whole.

struct call_memory {
  int* size;                 // validated n_g
  group_matrix* data;        // one per group
  int* ordering;             // the current ordering, 0-based
  int* wrong_rows;           // per group: 1 if its row count differs from ncov
  double** table;            // per-group block pointers into table_block
  double* table_block;
  void* engine;              // the engine's work rows (tavi_scratch)
};

static void release(call_memory* m) {
  std::free(m->size);
  std::free(m->data);
  std::free(m->ordering);
  std::free(m->wrong_rows);
  std::free(m->table);
  std::free(m->table_block);
  std::free(m->engine);
  std::memset(m, 0, sizeof *m);
}

// ---------------------------------------------------------------------------
// The loops, run under R_UnwindProtect.

struct call_frame {
  tavi_problem pb;
  tavi_scratch scratch;
  call_memory* mem;
  const int* perm;
  R_xlen_t nperm;
  int ncov;
  int verbose;
};

// Creates ordering p's result vector and name, stored in the list.
static double* new_result(SEXP result, SEXP names, R_xlen_t p, R_xlen_t ncov) {
  char name[32];
  std::snprintf(name, sizeof name, "result.%d", static_cast<int>(p + 1));
  SEXP values = Rf_protect(Rf_allocVector(REALSXP, ncov));
  SET_VECTOR_ELT(result, p, values);
  Rf_unprotect(1);
  SET_STRING_ELT(names, p, Rf_mkChar(name));
  return REAL(values);
}

static SEXP run_orderings(void* arg) {
  call_frame* f = static_cast<call_frame*>(arg);
  const int k = f->pb.k;
  const R_xlen_t nperm = f->nperm;
  const R_xlen_t ncov = f->ncov;
  tavi_scratch* s = &f->scratch;

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, nperm));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, nperm));
  Rf_setAttrib(result, R_NamesSymbol, names);

  int* ord = f->mem->ordering;
  bool any_wrong = false;
  for (int g = 0; g < k; ++g) any_wrong = any_wrong || f->mem->wrong_rows[g];

  if (!f->verbose && !any_wrong) {
    // Nothing is printed inside the loops, so orderings are scored in chunks
    // that share each covariate's rank counts. The values do not depend on
    // the grouping.
    R_xlen_t p = 0;
    while (p < nperm) {
      chunk_clear(s);
      for (; p < nperm; ++p) {
        for (int t = 0; t < k; ++t) ord[t] = f->perm[p + static_cast<R_xlen_t>(t) * nperm] - 1;
        if (!chunk_add(s, f->pb, ord, nullptr)) break;
        s->ord_out[s->n_ord - 1] = new_result(result, names, p, ncov);
      }
      score_covariates(f->pb, s, 0, ncov);
    }
    Rf_unprotect(2);
    return result;
  }

  for (R_xlen_t p = 0; p < nperm; ++p) {
    if (f->verbose) Rprintf("[info] Permutation %d started\n", static_cast<int>(p + 1));
    double* out = new_result(result, names, p, ncov);

    // The data check depends only on the ordering: count once how many
    // neighbouring pairs hold a matrix with the wrong row count, and print
    // that many warnings before each covariate.
    int pairs_wrong = 0;
    for (int t = 0; t < k; ++t) ord[t] = f->perm[p + static_cast<R_xlen_t>(t) * nperm] - 1;
    for (int t = 0; t + 1 < k; ++t)
      if (f->mem->wrong_rows[ord[t]] || f->mem->wrong_rows[ord[t + 1]]) ++pairs_wrong;
    chunk_clear(s);
    chunk_add(s, f->pb, ord, out);

    R_xlen_t c = 0;
    while (c < ncov) {
      // Score up to the next progress line (or the end) in one engine call.
      R_xlen_t stop = (c / PROGRESS_STEP + 1) * PROGRESS_STEP;
      if (stop > ncov) stop = ncov;
      if (pairs_wrong == 0) {
        score_covariates(f->pb, s, c, stop);
      } else {
        for (R_xlen_t cc = c; cc < stop; ++cc) {
          for (int i = 0; i < pairs_wrong; ++i) REprintf("%s", WARN_DATA);
          score_covariates(f->pb, s, cc, cc + 1);
        }
      }
      c = stop;
      if (c < ncov && f->verbose)
        Rprintf("[info] %d covariates done so far\n", static_cast<int>(c));
    }
  }
  Rf_unprotect(2);
  return result;
}

static void after_orderings(void* arg, Rboolean /*jump*/) {
  release(static_cast<call_memory*>(arg));
}

// ---------------------------------------------------------------------------

extern "C" SEXP taviccore(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP ngroups,
                          SEXP maxsize, SEXP ncov, SEXP perms, SEXP verbose) {
  // Types and scalars first: nothing else can be read safely without them.
  check_type(data, VECSXP, "data");
  check_type(sizes, REALSXP, "sizes");
  check_type(lpr, REALSXP, "lpr");
  check_type(upr, REALSXP, "upr");
  check_type(perms, INTSXP, "perms");
  SEXP lpr_dim = matrix_dim(lpr, "lpr");
  SEXP upr_dim = matrix_dim(upr, "upr");
  SEXP perms_dim = matrix_dim(perms, "perms");
  const int k = int_scalar(ngroups, "ngroups");
  const int cap = int_scalar(maxsize, "maxsize");
  const int nc = int_scalar(ncov, "ncov");
  const int verb = int_scalar(verbose, "verbose");
  if (k < 2) Rf_error("`ngroups` is %d, but at least 2 groups are needed", k);
  if (nc < 0) Rf_error("`ncov` is %d, but it cannot be negative", nc);

  // The table warning comes before anything the tables' contents can break.
  if (INTEGER(lpr_dim)[0] != k || INTEGER(upr_dim)[0] != k) REprintf("%s", WARN_TABLES);

  if (XLENGTH(data) < k)
    Rf_error("`data` has %lld elements, but there are %d groups",
             static_cast<long long>(XLENGTH(data)), k);
  if (XLENGTH(sizes) < k)
    Rf_error("`sizes` has %lld entries, but there are %d groups",
             static_cast<long long>(XLENGTH(sizes)), k);
  const double* sz = REAL(sizes);
  for (int g = 0; g < k; ++g) {
    const double s = sz[g];
    char buf[40];
    if (!(std::isfinite(s) && s >= 1 && s == std::floor(s)))
      Rf_error("`sizes[%d]` is %s, but a group size must be a whole number of at least 1",
               g + 1, describe_double(s, buf, sizeof buf));
    // `maxsize` is an int, so this also keeps every size below 2^31.
    if (s > cap)
      Rf_error("`sizes[%d]` is %s, but `maxsize` is %d", g + 1,
               describe_double(s, buf, sizeof buf), cap);
  }
  // With no orderings nothing of `perms` is read, so its column count does
  // not matter then. matrix_dim() has made nperm * ncol the length, so the
  // reads of the first k columns stay inside it.
  const R_xlen_t nperm = INTEGER(perms_dim)[0];
  (void)INTEGER(perms);  // expand a compact vector now, before any work memory
  if (nperm > 0) {
    if (INTEGER(perms_dim)[1] < k)
      Rf_error("`perms` has %d columns, but there are %d groups", INTEGER(perms_dim)[1], k);
    const int* pp = INTEGER(perms);
    for (R_xlen_t p = 0; p < nperm; ++p)
      for (int t = 0; t < k; ++t) {
        const int v = pp[p + static_cast<R_xlen_t>(t) * nperm];
        if (v == NA_INTEGER)
          Rf_error("`perms` row %lld has NA at position %d", static_cast<long long>(p + 1),
                   t + 1);
        if (v < 1 || v > k)
          Rf_error("`perms` row %lld names group %d, but there are %d groups",
                   static_cast<long long>(p + 1), v, k);
      }
  }
  for (int g = 0; g < k; ++g) {
    SEXP x = VECTOR_ELT(data, g);
    char name[40];
    std::snprintf(name, sizeof name, "data[[%d]]", g + 1);
    check_type(x, REALSXP, name);
    SEXP dim = matrix_dim(x, name);
    // REAL() may have to expand a compact (ALTREP) vector, which allocates and
    // can fail with an R error: let that happen now, while nothing is held.
    (void)REAL(x);
    const std::int64_t nrow = INTEGER(dim)[0];
    const int n = static_cast<int>(sz[g]);
    // Covariate c of observation a is read at c + a * nrow; the last read,
    // below 2^62, is exact in 64 bits.
    const std::int64_t last = static_cast<std::int64_t>(nc - 1) +
                              static_cast<std::int64_t>(n - 1) * nrow;
    if (nc > 0 && !(last < static_cast<std::int64_t>(XLENGTH(x)))) {
      if (nrow == nc)
        Rf_error("`%s` has %d columns, but group %d has %d observations", name,
                 INTEGER(dim)[1], g + 1, n);
      REprintf("%s", WARN_DATA);
      Rf_error("`%s` is a %lld x %d matrix, but `ncov` is %d, so covariates of group %d "
               "would be read beyond its end",
               name, static_cast<long long>(nrow), INTEGER(dim)[1], nc, g + 1);
    }
  }

  check_table(lpr, lpr_dim, "lpr", k, sz, 0);
  check_table(upr, upr_dim, "upr", k, sz, 1);
  (void)REAL(lpr);
  (void)REAL(upr);

  // The unwind token is an R allocation too: make it before the work memory,
  // so that its failure cannot strand any.
  SEXP token = Rf_protect(R_MakeUnwindCont());

  // Everything is valid: take the work memory. Sizes are whole numbers in
  // 1..maxsize from here on.
  call_memory mem;
  std::memset(&mem, 0, sizeof mem);
  const tavi_index engine_bytes = tavi_scratch_bytes(k, cap);
  bool ok = engine_bytes >= 0;
  R_xlen_t table_cells = 0;
  if (ok && k > 2) {
    for (int g = 0; g < k && ok; ++g) {
      const tavi_index cells = interval_table_doubles(static_cast<int>(sz[g]));
      ok = cells >= 0 && !__builtin_add_overflow(table_cells, cells, &table_cells);
    }
  }
  if (ok) {
    mem.size = static_cast<int*>(alloc_array(k, sizeof(int)));
    mem.data = static_cast<group_matrix*>(alloc_array(k, sizeof(group_matrix)));
    mem.ordering = static_cast<int*>(alloc_array(k, sizeof(int)));
    mem.wrong_rows = static_cast<int*>(alloc_array(k, sizeof(int)));
    mem.engine = alloc_array(engine_bytes, 1);
    ok = mem.size && mem.data && mem.ordering && mem.wrong_rows && mem.engine;
    if (ok && k > 2) {
      mem.table = static_cast<double**>(alloc_array(k, sizeof(double*)));
      mem.table_block = static_cast<double*>(alloc_array(table_cells, sizeof(double)));
      ok = mem.table && mem.table_block;
    }
  }
  if (!ok) {
    release(&mem);
    Rf_error("Tavi could not allocate work memory for %d groups of up to %d observations",
             k, cap);
  }

  const double* lp = REAL(lpr);
  const R_xlen_t lrow = INTEGER(lpr_dim)[0];
  for (int g = 0; g < k; ++g) {
    mem.size[g] = static_cast<int>(sz[g]);
    SEXP x = VECTOR_ELT(data, g);
    mem.data[g].x = REAL(x);
    mem.data[g].nrow = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
    mem.wrong_rows[g] = mem.data[g].nrow != nc;
  }
  if (k > 2) {
    double* block = mem.table_block;
    for (int g = 0; g < k; ++g) {
      mem.table[g] = block;
      build_interval_table(lp + g, lrow, mem.size[g], block);
      block += interval_table_doubles(mem.size[g]);
    }
  }

  call_frame f;
  f.pb.k = k;
  f.pb.size = mem.size;
  f.pb.data = mem.data;
  f.pb.lpr = lp;
  f.pb.lpr_nrow = lrow;
  f.pb.upr = REAL(upr);
  f.pb.upr_nrow = INTEGER(upr_dim)[0];
  f.pb.table = mem.table;
  tavi_scratch_init(&f.scratch, mem.engine, f.pb, cap);
  f.mem = &mem;
  f.perm = INTEGER(perms);
  f.nperm = nperm;
  f.ncov = nc;
  f.verbose = verb;

  SEXP result = R_UnwindProtect(run_orderings, &f, after_orderings, &mem, token);
  Rf_unprotect(1);
  return result;
}
