// The user's score vector put together from the core's result vectors in
// one pass: the concatenation of the pieces with log zero as -Inf, as the R
// layer's user_scores() defines it, without the copy of unlist() and the
// passes over it that R would make after.
//
// The entry point checks every argument before it allocates its result, and
// no C++ object with a destructor is ever alive here.
#include <cstdint>

#include <R.h>
#include <Rinternals.h>

#include "checks.h"

// `pieces`: a list of double vectors (NULL elements count as empty);
// `scale`: the two factors of user_scores(), which map log zero by two
// products where the tables allow it, or NULL to compare with `limit`
// instead (the rules and the figures are R/intake.R's). Returns one double
// vector.
extern "C" SEXP tavi_collect_scores(SEXP pieces, SEXP scale, SEXP limit) {
  check_type(pieces, VECSXP, "pieces");
  const bool by_scaling = scale != R_NilValue;
  double up = 1, down = 1;
  if (by_scaling) {
    check_type(scale, REALSXP, "scale");
    if (XLENGTH(scale) != 2)
      Rf_error("`scale` has %lld elements, but it must hold 2 factors",
               static_cast<long long>(XLENGTH(scale)));
    up = REAL(scale)[0];
    down = REAL(scale)[1];
  }
  check_type(limit, REALSXP, "limit");
  if (XLENGTH(limit) != 1)
    Rf_error("`limit` has %lld elements, but it must hold 1", static_cast<long long>(XLENGTH(limit)));
  const double lim = REAL(limit)[0];
  const R_xlen_t n = XLENGTH(pieces);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP p = VECTOR_ELT(pieces, i);
    if (p == R_NilValue) continue;
    if (TYPEOF(p) != REALSXP)
      Rf_error("`pieces[[%lld]]` must be of type double, not %s", static_cast<long long>(i + 1),
               Rf_type2char(TYPEOF(p)));
    (void)REAL(p);  // expand a compact vector now, before the result exists
    if (__builtin_add_overflow(total, XLENGTH(p), &total) || total > R_XLEN_T_MAX)
      Rf_error("`pieces` holds more values than a vector can");
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, total));
  double* o = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP p = VECTOR_ELT(pieces, i);
    if (p == R_NilValue) continue;
    const double* x = REAL(p);
    const R_xlen_t len = XLENGTH(p);
    if (by_scaling) {
      // [bits] Two products in this order, as R would compute them (a quiet
      // NaN comes out where R's NA goes in, as in R).
      for (R_xlen_t j = 0; j < len; ++j) o[j] = x[j] * up * down;
    } else {
      for (R_xlen_t j = 0; j < len; ++j) o[j] = x[j] < lim ? R_NegInf : x[j];
    }
    o += len;
  }
  Rf_unprotect(1);
  return out;
}
