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
#include "log_zero.h"

log_zero_rule check_log_zero_rule(SEXP scale, SEXP limit) {
  log_zero_rule r;
  r.by_scaling = scale != R_NilValue;
  r.up = r.down = 1;
  if (r.by_scaling) {
    check_type(scale, REALSXP, "scale");
    if (XLENGTH(scale) != 2)
      Rf_error("`scale` has %lld elements, but it must hold 2 factors",
               static_cast<long long>(XLENGTH(scale)));
    r.up = REAL(scale)[0];
    r.down = REAL(scale)[1];
  }
  check_type(limit, REALSXP, "limit");
  if (XLENGTH(limit) != 1)
    Rf_error("`limit` has %lld elements, but it must hold 1", static_cast<long long>(XLENGTH(limit)));
  r.limit = REAL(limit)[0];
  return r;
}

// `pieces`: a list of double vectors (NULL elements count as empty);
// `scale` and `limit`: the rule (log_zero.h), whose figures are R/intake.R's.
// Returns one double vector.
extern "C" SEXP tavi_collect_scores(SEXP pieces, SEXP scale, SEXP limit) {
  check_type(pieces, VECSXP, "pieces");
  const log_zero_rule rule = check_log_zero_rule(scale, limit);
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
    map_log_zero(rule, REAL(p), o, XLENGTH(p));
    o += XLENGTH(p);
  }
  Rf_unprotect(1);
  return out;
}
