// The user's log-zero rule, shared by the compiled collector (collect.cpp)
// and the in-place scoring (interface.cpp): scores that are sums holding a
// log(0) term become -Inf, either by two products (R/intake.R's SCALE_UP and
// SCALE_DOWN, which leave every smaller double as it is) or by comparing with
// the limit, whichever the R layer chose for the tables.

#ifndef TAVI_LOG_ZERO_H
#define TAVI_LOG_ZERO_H

#include <R.h>
#include <Rinternals.h>

struct log_zero_rule {
  bool by_scaling;
  double up, down, limit;
};

// `scale`: the two factors, or NULL for the comparison; `limit`: one double.
// Checked as every entry point checks its arguments.
log_zero_rule check_log_zero_rule(SEXP scale, SEXP limit);

// to[j] = from[j] with the rule applied, j < len (to may be from).
// [bits] Two products in this order, as R would compute them (a quiet NaN
// comes out where R's NA goes in, as in R).
inline void map_log_zero(const log_zero_rule& r, const double* from, double* to,
                         R_xlen_t len) {
  if (r.by_scaling) {
    const double up = r.up, down = r.down;
    for (R_xlen_t j = 0; j < len; ++j) to[j] = from[j] * up * down;
  } else {
    const double lim = r.limit;
    for (R_xlen_t j = 0; j < len; ++j) to[j] = from[j] < lim ? R_NegInf : from[j];
  }
}

#endif
