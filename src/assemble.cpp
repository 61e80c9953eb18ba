// Putting score_orderings()'s result together: one covariates x orderings
// matrix, each chunk's scores copied straight from taviccore()'s list into
// their rows. Doing it here saves the R layer an unlist() copy, a scan for
// log zero and a first pass that fills the matrix with NA, which at many
// orderings cost about half as much as the core itself.
//
// Nothing here scores: the values are the core's, except that a score
// below LOG_ZERO_LIMIT (a sum that holds a log(0) term) becomes -Inf, the
// user API's word for an impossible ordering. NaN stays NaN (a NaN compares
// false), exactly as the R form out[which(out < LOG_ZERO_LIMIT)] <- -Inf.
//
// Every argument is checked before anything is written, and nothing with a
// destructor is ever alive here.

#include <R.h>
#include <Rinternals.h>

static const double LOG_ZERO_LIMIT = -1e49;

// tavi_alloc_scores(ncov, nperm): a double matrix, its values not set. The
// caller fills every row before anyone reads it.
extern "C" SEXP tavi_alloc_scores(SEXP ncov, SEXP nperm) {
  if (TYPEOF(ncov) != INTSXP || XLENGTH(ncov) != 1 || INTEGER(ncov)[0] < 0)
    Rf_error("`ncov` must be one non-negative integer");
  if (TYPEOF(nperm) != INTSXP || XLENGTH(nperm) != 1 || INTEGER(nperm)[0] < 0)
    Rf_error("`nperm` must be one non-negative integer");
  return Rf_allocMatrix(REALSXP, INTEGER(ncov)[0], INTEGER(nperm)[0]);
}

// tavi_fill_scores(scores, parts, first): copies element j of the list
// `parts` (one double vector per ordering, as taviccore() returns) into
// rows first.. of column j of `scores`, in place. `scores` must be the
// caller's own unshared matrix from tavi_alloc_scores(). Returns NULL.
extern "C" SEXP tavi_fill_scores(SEXP scores, SEXP parts, SEXP first) {
  if (TYPEOF(scores) != REALSXP || !Rf_isMatrix(scores))
    Rf_error("`scores` must be a double matrix");
  SEXP dim = Rf_getAttrib(scores, R_DimSymbol);
  const R_xlen_t nrow = INTEGER(dim)[0];
  const R_xlen_t ncol = INTEGER(dim)[1];
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != ncol)
    Rf_error("`parts` must be a list of %lld vectors, one per column of `scores`",
             static_cast<long long>(ncol));
  if (TYPEOF(first) != INTSXP || XLENGTH(first) != 1 || INTEGER(first)[0] < 1)
    Rf_error("`first` must be one positive integer");
  const R_xlen_t start = static_cast<R_xlen_t>(INTEGER(first)[0]) - 1;
  R_xlen_t n = -1;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    SEXP v = VECTOR_ELT(parts, j);
    if (TYPEOF(v) != REALSXP)
      Rf_error("`parts` element %lld must be a double vector", static_cast<long long>(j + 1));
    if (n < 0) n = XLENGTH(v);
    if (XLENGTH(v) != n)
      Rf_error("`parts` element %lld has %lld values, but element 1 has %lld",
               static_cast<long long>(j + 1), static_cast<long long>(XLENGTH(v)),
               static_cast<long long>(n));
  }
  if (n > 0 && start + n > nrow)
    Rf_error("rows %lld to %lld do not fit in the %lld rows of `scores`",
             static_cast<long long>(start + 1), static_cast<long long>(start + n),
             static_cast<long long>(nrow));
  double* out = REAL(scores);
  const double minus_inf = R_NegInf;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    const double* v = REAL(VECTOR_ELT(parts, j));
    double* col = out + j * nrow + start;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = v[i];
      col[i] = x < LOG_ZERO_LIMIT ? minus_inf : x;
    }
  }
  return R_NilValue;
}
