// The entry point R calls: argument intake, the ordering and covariate loops,
// the named result list, console messages, and the lifetime of work memory;
// and the internal queries about that work memory (at the end of the file).
//
// taviccore() runs in the four steps every compiled entry point that scores
// follows (tavi_null_max() and tavi_search() too): check_arguments() reads
// and checks every argument and returns the validated values,
// take_work_memory() takes the call's work memory as one malloc'd region,
// build_problem() carves that region and fills it, and run_orderings()
// scores. Every argument is checked before any work memory exists,
// so a bad call ends in an R error that leaks nothing. Work memory holds no
// destructors; the orderings run under R_UnwindProtect so that an R allocation
// failing half-way (a result too large for memory, say) still frees it.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"
#include "engine.h"
#include "log_zero.h"

// ---------------------------------------------------------------------------
// getp() and geti(): the library's exported element readers, with plain C
// linkage, for C code that holds an R matrix and its dimension attribute.
// The package's own code does not read through them (the engine reads the
// raw arrays that taviccore() hands it). They check nothing: callers pass a
// double (getp) or integer (geti) matrix, its own dim and 0-based indices
// inside it. Offsets are computed in R_xlen_t so that matrices beyond 2^31
// elements are read correctly.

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

// Each of the k sizes must be a whole number in 1..maxsize. Returns them as
// ints (from R_alloc(), reclaimed when the call returns), which is how
// everything after the checks reads them.
static const int* check_group_sizes(const double* sz, int k, int max_n) {
  int* size = reinterpret_cast<int*>(R_alloc(k, sizeof(int)));
  for (int g = 0; g < k; ++g) {
    const double s = sz[g];
    char buf[40];
    if (!(std::isfinite(s) && s >= 1 && s == std::floor(s)))
      Rf_error("`sizes[%d]` is %s, but a group size must be a whole number of at least 1",
               g + 1, describe_double(s, buf, sizeof buf));
    // `maxsize` is an int, so this also keeps every size below 2^31.
    if (s > max_n)
      Rf_error("`sizes[%d]` is %s, but `maxsize` is %d", g + 1,
               describe_double(s, buf, sizeof buf), max_n);
    size[g] = static_cast<int>(s);
  }
  return size;
}

// The validated arguments. Sizes are whole numbers in 1..maxsize from here on.
struct call_args {
  int k;
  int maxsize;
  int ncov;
  int verbose;
  SEXP data;                  // list of k double matrices
  const int* size;            // n_g
  const double* lpr;
  R_xlen_t lpr_nrow;
  const double* upr;
  R_xlen_t upr_nrow;
  const int* perm;            // nperm x k, 1-based groups
  R_xlen_t nperm;
};

// Reads and checks the nine arguments in a fixed order (the order of the
// errors and of the lpr/upr warning is part of the interface). Every R
// allocation the reads may need (expanding a compact vector) happens here,
// while nothing is held.
static call_args check_arguments(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP ngroups,
                                 SEXP maxsize, SEXP ncov, SEXP perms, SEXP verbose) {
  // Types and scalars first: nothing else can be read safely without them.
  // (check_perms() checks the type and shape of `perms` again where it
  // reads its contents, below; here they keep their place in the order.)
  check_type(data, VECSXP, "data");
  check_type(sizes, REALSXP, "sizes");
  check_type(lpr, REALSXP, "lpr");
  check_type(upr, REALSXP, "upr");
  check_type(perms, INTSXP, "perms");
  SEXP lpr_dim = matrix_dim(lpr, "lpr");
  SEXP upr_dim = matrix_dim(upr, "upr");
  matrix_dim(perms, "perms");
  const int k = int_scalar(ngroups, "ngroups");
  const int max_n = int_scalar(maxsize, "maxsize");
  const int n_cov = int_scalar(ncov, "ncov");
  const int verb = int_scalar(verbose, "verbose");
  if (k < 2) Rf_error("`ngroups` is %d, but at least 2 groups are needed", k);
  if (n_cov < 0) Rf_error("`ncov` is %d, but it cannot be negative", n_cov);

  // The table warning comes before anything the tables' contents can break.
  if (INTEGER(lpr_dim)[0] != k || INTEGER(upr_dim)[0] != k) REprintf("%s", WARN_TABLES);

  if (XLENGTH(data) < k)
    Rf_error("`data` has %lld elements, but there are %d groups",
             static_cast<long long>(XLENGTH(data)), k);
  if (XLENGTH(sizes) < k)
    Rf_error("`sizes` has %lld entries, but there are %d groups",
             static_cast<long long>(XLENGTH(sizes)), k);
  const double* sz = REAL(sizes);
  const int* size = check_group_sizes(sz, k, max_n);
  // With no orderings nothing of `perms` is read, so its column count does
  // not matter then.
  const orderings_arg perm = check_perms(perms, k, PERMS_AT_LEAST_K);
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
    const std::int64_t last = static_cast<std::int64_t>(n_cov - 1) +
                              static_cast<std::int64_t>(n - 1) * nrow;
    if (n_cov > 0 && !(last < static_cast<std::int64_t>(XLENGTH(x)))) {
      if (nrow == n_cov)
        Rf_error("`%s` has %d columns, but group %d has %d observations", name,
                 INTEGER(dim)[1], g + 1, n);
      REprintf("%s", WARN_DATA);
      Rf_error("`%s` is a %lld x %d matrix, but `ncov` is %d, so covariates of group %d "
               "would be read beyond its end",
               name, static_cast<long long>(nrow), INTEGER(dim)[1], n_cov, g + 1);
    }
  }

  check_table(lpr, lpr_dim, "lpr", k, sz, 0);
  check_table(upr, upr_dim, "upr", k, sz, 1);

  call_args a;
  a.k = k;
  a.maxsize = max_n;
  a.ncov = n_cov;
  a.verbose = verb;
  a.data = data;
  a.size = size;
  a.lpr = REAL(lpr);
  a.lpr_nrow = INTEGER(lpr_dim)[0];
  a.upr = REAL(upr);
  a.upr_nrow = INTEGER(upr_dim)[0];
  a.perm = perm.perm;
  a.nperm = perm.n;
  return a;
}

// ---------------------------------------------------------------------------
// Work memory: one malloc'd region, carved like the engine's scratch (64-byte
// aligned parts in a fixed order), released as a whole. For k groups of sizes
// n_g and W(n) = n rounded up to a multiple of 4, in this order: 4k bytes of
// sizes, 16k of data matrices, 4k for the current ordering, 4k of wrong-row
// flags, 8k of table pointers, the interval tables (8 (n_g + 1) W(n_g) bytes
// per group, none when k == 2), then the engine's scratch
// (tavi_scratch_bytes()), and 64 bytes for aligning the region. The R layer
// asks tavi_work_bytes() for the total before a call instead of copying this.

struct memory_layout {
  std::int64_t size, data, ordering, wrong_rows, table, tables, engine, total;
};

// The parts for k >= 2 groups of the given sizes (whole numbers in
// 1..maxsize): the one layout that both the call's allocation and
// tavi_work_bytes() read. False when a size overflows.
static bool memory_layout_of(int groups, const int* size, int maxsize, memory_layout* L) {
  const std::int64_t k = groups;
  // Two groups need no tables: their one pair closes at once.
  const std::int64_t table_cells = groups > 2 ? interval_tables_doubles(groups, size) : 0;
  if (table_cells < 0) return false;
  const tavi_index engine_bytes = tavi_scratch_bytes(groups, maxsize);
  if (engine_bytes < 0) return false;
  std::int64_t at = 0;
  return place(&at, &L->size, k, sizeof(int)) &&
         place(&at, &L->data, k, sizeof(group_matrix)) &&
         place(&at, &L->ordering, k, sizeof(int)) &&
         place(&at, &L->wrong_rows, k, sizeof(int)) &&
         place(&at, &L->table, k, sizeof(double*)) &&
         place(&at, &L->tables, table_cells, sizeof(double)) &&
         place(&at, &L->engine, engine_bytes, 1) &&
         (L->total = at + 64, L->total <= PTRDIFF_MAX);
}

struct call_memory {
  void* raw;                 // what malloc returned, null once released
  char* base;                // raw rounded up to 64 bytes
  memory_layout layout;
};

static void release(call_memory* m) {
  std::free(m->raw);
  m->raw = nullptr;
  m->base = nullptr;
}

// Bytes the last taviccore() call that passed its checks asked malloc for as
// its work region, -1 before the first such call or when its layout
// overflowed. Read through tavi_work_bytes_requested(), so that tests hold
// the figure tavi_work_bytes() tells R to what a call really takes.
static std::int64_t work_bytes_requested = -1;

// Takes the call's work memory in one region, or raises the package's
// out-of-memory error (nothing is held then).
static void take_work_memory(const call_args& a, call_memory* m) {
  m->raw = nullptr;
  m->base = nullptr;
  work_bytes_requested = -1;
  if (memory_layout_of(a.k, a.size, a.maxsize, &m->layout)) {
    work_bytes_requested = m->layout.total;
    m->raw = alloc_array(m->layout.total, 1);
  }
  if (!m->raw)
    Rf_error("Tavi could not allocate work memory for %d groups of up to %d observations",
             a.k, a.maxsize);
  char* base = static_cast<char*>(m->raw);
  m->base = base + (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
}

// ---------------------------------------------------------------------------
// The orderings, run under R_UnwindProtect.

struct call_frame {
  tavi_problem pb;
  tavi_scratch scratch;
  int* ordering;              // the current ordering, 0-based
  const int* wrong_rows;      // per group: 1 if its row count differs from ncov
  const int* perm;
  R_xlen_t nperm;
  int ncov;
  int verbose;
};

// Carves the work memory and fills it: sizes, data matrices, interval tables
// and the engine's scratch.
static void build_problem(const call_args& a, call_memory* m, call_frame* f) {
  const memory_layout& L = m->layout;
  const int k = a.k;
  int* size = reinterpret_cast<int*>(m->base + L.size);
  group_matrix* data = reinterpret_cast<group_matrix*>(m->base + L.data);
  int* wrong_rows = reinterpret_cast<int*>(m->base + L.wrong_rows);
  double** table = reinterpret_cast<double**>(m->base + L.table);
  for (int g = 0; g < k; ++g) {
    size[g] = a.size[g];
    SEXP x = VECTOR_ELT(a.data, g);
    data[g].x = REAL(x);
    data[g].nrow = INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
    wrong_rows[g] = data[g].nrow != a.ncov;
  }
  if (k > 2)
    build_interval_tables(a.lpr, a.lpr_nrow, k, size,
                          reinterpret_cast<double*>(m->base + L.tables), table);
  f->pb.k = k;
  f->pb.size = size;
  f->pb.data = data;
  f->pb.lpr = a.lpr;
  f->pb.lpr_nrow = a.lpr_nrow;
  f->pb.upr = a.upr;
  f->pb.upr_nrow = a.upr_nrow;
  f->pb.table = k > 2 ? table : nullptr;
  f->pb.strict = false;
  tavi_scratch_init(&f->scratch, m->base + L.engine, f->pb, a.maxsize);
  f->ordering = reinterpret_cast<int*>(m->base + L.ordering);
  f->wrong_rows = wrong_rows;
  f->perm = a.perm;
  f->nperm = a.nperm;
  f->ncov = a.ncov;
  f->verbose = a.verbose;
}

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

static void load_ordering(const call_frame* f, R_xlen_t p) {
  for (int t = 0; t < f->pb.k; ++t)
    f->ordering[t] = f->perm[p + static_cast<R_xlen_t>(t) * f->nperm] - 1;
}

// Neighbouring pairs of the current ordering with a matrix of the wrong row
// count, each of which prints the data warning before every covariate.
static int wrong_pairs(const call_frame* f) {
  int n = 0;
  for (int t = 0; t + 1 < f->pb.k; ++t)
    if (f->wrong_rows[f->ordering[t]] || f->wrong_rows[f->ordering[t + 1]]) ++n;
  return n;
}

// The orderings, scored in batches that share each covariate's rank counts;
// the values do not depend on how orderings fall into batches. When lines
// are printed inside the loops (progress with `verbose`; the data warning
// of an ordering that pairs a group whose matrix has the wrong row count),
// each batch holds one ordering: those lines must come in exactly the order
// the reference prints them, interleaved with the orderings and covariates,
// which a batch sharing rank counts across orderings cannot give. The
// covariates are scored up to the next progress line (or the end) in one
// engine call.
static SEXP run_orderings(void* arg) {
  call_frame* f = static_cast<call_frame*>(arg);
  tavi_scratch* s = &f->scratch;
  const R_xlen_t ncov = f->ncov;
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, f->nperm));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, f->nperm));
  Rf_setAttrib(result, R_NamesSymbol, names);
  bool any_wrong = false;
  for (int g = 0; g < f->pb.k; ++g) any_wrong = any_wrong || f->wrong_rows[g];
  const bool one_at_a_time = f->verbose || any_wrong;
  R_xlen_t p = 0;
  while (p < f->nperm) {
    batch_clear(s);
    for (const R_xlen_t p0 = p; p < f->nperm && !(one_at_a_time && p > p0); ++p) {
      load_ordering(f, p);
      if (!batch_add(s, f->ordering, nullptr)) break;
      if (f->verbose) Rprintf("[info] Permutation %d started\n", static_cast<int>(p + 1));
      s->ord_out[s->n_ord - 1] = new_result(result, names, p, ncov);
    }
    // The data check depends only on the ordering: count once how many
    // neighbouring pairs hold a matrix with the wrong row count, and print
    // that many warnings before each covariate. [bits] One warning per pair
    // and per covariate, because the reference checks every pair there.
    const int pairs_wrong = one_at_a_time ? wrong_pairs(f) : 0;
    R_xlen_t c = 0;
    while (c < ncov) {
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
  const call_args a =
      check_arguments(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose);
  // The unwind token is an R allocation too: make it before the work memory,
  // so that its failure cannot strand any.
  SEXP token = Rf_protect(R_MakeUnwindCont());
  call_memory mem;
  take_work_memory(a, &mem);
  call_frame f;
  build_problem(a, &mem, &f);
  SEXP result = R_UnwindProtect(run_orderings, &f, after_orderings, &mem, token);
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Internal entry points about work memory.

// Bytes of work memory that taviccore() takes for groups of `sizes` (double,
// as taviccore() reads them; k = its length, at least 2) and `maxsize`, from
// the layout the call itself uses; Inf when that size overflows, as the call
// would then fail to allocate. The sizes are checked as taviccore() checks
// them, in the same words.
extern "C" SEXP tavi_work_bytes(SEXP sizes, SEXP maxsize) {
  check_type(sizes, REALSXP, "sizes");
  const int max_n = int_scalar(maxsize, "maxsize");
  const R_xlen_t k = XLENGTH(sizes);
  if (k < 2 || k > INT_MAX)
    Rf_error("`sizes` has %lld entries, but there must be 2 to %d groups",
             static_cast<long long>(k), INT_MAX);
  const double* sz = REAL(sizes);  // expands a compact vector; nothing is held yet
  const int* size = check_group_sizes(sz, static_cast<int>(k), max_n);
  memory_layout L;
  if (!memory_layout_of(static_cast<int>(k), size, max_n, &L)) return Rf_ScalarReal(R_PosInf);
  return Rf_ScalarReal(static_cast<double>(L.total));
}

// What the last taviccore() call that passed its checks asked malloc for (its
// request also when malloc refused it), NA before any such call or when the
// layout overflowed. A test hook: nothing in the R layer reads it.
extern "C" SEXP tavi_work_bytes_requested() {
  return Rf_ScalarReal(work_bytes_requested < 0 ? NA_REAL
                                                : static_cast<double>(work_bytes_requested));
}

// ---------------------------------------------------------------------------
// The user's score matrix written by the engine itself: score_orderings()
// under a sequential plan has every chunk scored straight into its rows of
// the one result matrix, log zero mapped there as user_scores() maps it
// (R/intake.R). taviccore()'s own result, a vector per ordering, would be
// the result's size again: on 6 x 8 with 720 orderings, writing it and then
// copying it into the matrix cost a third as much as the scores themselves,
// most of it the kernel handing out pages a second time.

// Covariates scored before their scores are mapped, so that the mapped
// values are still in the nearest caches (64 covariates of 720 orderings
// are 360 KiB).
constexpr R_xlen_t MAP_COVARIATES = 64;

struct into_frame {
  call_frame f;
  double* out;                // the result matrix, column p at out + p * out_nrow
  R_xlen_t out_nrow;
  R_xlen_t first;             // 0-based row of the chunk's first covariate
  log_zero_rule rule;
};

static SEXP run_into(void* arg) {
  into_frame* g = static_cast<into_frame*>(arg);
  call_frame* f = &g->f;
  tavi_scratch* s = &f->scratch;
  R_xlen_t p = 0;
  while (p < f->nperm) {
    batch_clear(s);
    const R_xlen_t p0 = p;
    for (; p < f->nperm; ++p) {
      load_ordering(f, p);
      if (!batch_add(s, f->ordering, g->out + g->first + p * g->out_nrow)) break;
    }
    for (R_xlen_t c = 0; c < f->ncov; c += MAP_COVARIATES) {
      const R_xlen_t stop = c + MAP_COVARIATES < f->ncov ? c + MAP_COVARIATES : f->ncov;
      score_covariates(f->pb, s, c, stop);
      for (R_xlen_t q = p0; q < p; ++q) {
        double* x = g->out + g->first + q * g->out_nrow + c;
        map_log_zero(g->rule, x, x, stop - c);
      }
    }
  }
  return R_NilValue;
}

// The result matrix of tavi_score_into(), or an error saying it could not be
// made. R's own allocation error is caught (nothing of ours is held yet) and
// told in the package's words, so that the R layer can class it.
struct result_shape {
  int rows;
  R_xlen_t cols;
};

static SEXP alloc_result_body(void* data) {
  const result_shape* shape = static_cast<const result_shape*>(data);
  return Rf_allocMatrix(REALSXP, shape->rows, static_cast<int>(shape->cols));
}

static SEXP alloc_result_failed(SEXP, void*) { return R_NilValue; }

static SEXP alloc_result(int rows, R_xlen_t cols) {
  result_shape shape{rows, cols};
  SEXP out = R_tryCatchError(alloc_result_body, &shape, alloc_result_failed, nullptr);
  if (out == R_NilValue)
    Rf_error("Tavi could not allocate work memory for a result of %d rows x %lld orderings",
             rows, static_cast<long long>(cols));
  return out;
}

// Scores the chunk (taviccore()'s first eight arguments; `ncov` covariates,
// every data matrix with exactly ncov rows) into rows first..first+ncov-1 of
// `out`, a double matrix with one column per ordering, in place, and returns
// `out`. With `out` NULL it first makes that matrix, `nrow` rows long, whose
// other rows hold whatever the memory held until later calls write them.
// `scale` and `limit` are the log-zero rule (log_zero.h); `strict` (TRUE or
// FALSE) the tie rule of the rank counts (count_below in engine.h: FALSE is
// taviccore()'s). Writing into an
// argument is safe only while no other R object holds it: score_orderings()'s
// collector made the matrix here and lets go of its own binding before each
// call, so that `out` arrives referenced once (by the caller's argument). An
// `out` that R counts as possibly shared (MAYBE_SHARED: a second binding, a
// copy made by `y <- x`, an element of a list) is copied first and the copy
// written and returned, so no other object ever sees the writes.
extern "C" SEXP tavi_score_into(SEXP data, SEXP sizes, SEXP lpr, SEXP upr, SEXP ngroups,
                                SEXP maxsize, SEXP ncov, SEXP perms, SEXP out, SEXP first,
                                SEXP nrow, SEXP scale, SEXP limit, SEXP strict) {
  SEXP no_progress = Rf_protect(Rf_ScalarInteger(0));
  const call_args a =
      check_arguments(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, no_progress);
  const bool strict_counts = flag_scalar(strict, "strict");
  for (int g = 0; g < a.k; ++g)
    if (INTEGER(Rf_getAttrib(VECTOR_ELT(data, g), R_DimSymbol))[0] != a.ncov)
      Rf_error("`data[[%d]]` has %d rows, but `ncov` is %d", g + 1,
               INTEGER(Rf_getAttrib(VECTOR_ELT(data, g), R_DimSymbol))[0], a.ncov);
  into_frame g;
  g.rule = check_log_zero_rule(scale, limit);
  const int first_row = int_scalar(first, "first");
  if (first_row < 1) Rf_error("`first` is %d, but rows are numbered from 1", first_row);
  if (out == R_NilValue) {
    const int rows = int_scalar(nrow, "nrow");
    if (rows < 0) Rf_error("`nrow` is %d, but it cannot be negative", rows);
    if (static_cast<std::int64_t>(first_row) - 1 + a.ncov > rows)
      Rf_error("`nrow` is %d, but the chunk fills rows %d to %lld", rows, first_row,
               static_cast<long long>(first_row) - 1 + a.ncov);
    // A broken size may ask for more than the machine has: that is refused in
    // the words of the core's own out-of-memory error, not R's.
    out = alloc_result(rows, a.nperm);
  }
  Rf_protect(out);
  check_type(out, REALSXP, "out");
  SEXP odim = matrix_dim(out, "out");
  g.out_nrow = INTEGER(odim)[0];
  if (INTEGER(odim)[1] != a.nperm)
    Rf_error("`out` has %d columns, but `perms` has %lld rows", INTEGER(odim)[1],
             static_cast<long long>(a.nperm));
  if (static_cast<std::int64_t>(first_row) - 1 + a.ncov > g.out_nrow)
    Rf_error("`out` has %lld rows, but the chunk fills rows %d to %lld",
             static_cast<long long>(g.out_nrow), first_row,
             static_cast<long long>(first_row) - 1 + a.ncov);
  // After every check, so that a refused call copies nothing.
  if (MAYBE_SHARED(out)) {
    out = Rf_duplicate(out);
    Rf_unprotect(1);
    Rf_protect(out);
  }
  g.out = REAL(out);
  g.first = first_row - 1;

  SEXP token = Rf_protect(R_MakeUnwindCont());
  call_memory mem;
  take_work_memory(a, &mem);
  build_problem(a, &mem, &g.f);
  g.f.pb.strict = strict_counts;
  R_UnwindProtect(run_into, &g, after_orderings, &mem, token);
  Rf_unprotect(3);
  return out;
}

// ---------------------------------------------------------------------------
// The compiled constants the R layer needs (constants.h), by name, so that R
// reads each of them from here rather than writing the figure again: a
// named double vector (every value is exact in a double).
extern "C" SEXP tavi_constants() {
  struct named {
    const char* name;
    double value;
  };
  static const named constants[] = {
      {"log_zero", LOG_ZERO},
      {"log_zero_limit", LOG_ZERO_LIMIT},
      {"log_zero_scale_up", LOG_ZERO_SCALE_UP},
      {"log_zero_scale_down", LOG_ZERO_SCALE_DOWN},
      {"progress_step", static_cast<double>(PROGRESS_STEP)},
      {"max_lex_groups", static_cast<double>(MAX_LEX_GROUPS)},
      {"max_near_ties", static_cast<double>(MAX_NEAR_TIES)},
      {"max_search_keep", static_cast<double>(MAX_SEARCH_KEEP)},
  };
  const int n = static_cast<int>(sizeof constants / sizeof constants[0]);
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    REAL(out)[i] = constants[i].value;
    SET_STRING_ELT(names, i, Rf_mkChar(constants[i].name));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}
