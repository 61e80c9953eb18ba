// The user's log-zero rule, the one place the compiled side writes it:
// scores that are sums holding a log(0) term become -Inf. The collector
// (collect.cpp) and the in-place scoring (interface.cpp) apply it to whole
// results, either by the two products of LOG_ZERO_SCALE_UP and
// LOG_ZERO_SCALE_DOWN (constants.h), which leave every smaller double as it
// is, or by comparing with the limit, whichever the R layer chose for the
// tables; the null statistics (null_max.cpp) and the search (search.cpp)
// apply the comparison to the values they keep.

#ifndef TAVI_LOG_ZERO_H
#define TAVI_LOG_ZERO_H

#include <limits>

#include <R.h>
#include <Rinternals.h>

#include "constants.h"

// A score as the user API reports it: -Inf below the limit, else the sum
// itself (NaN and NA stay as they are: no comparison holds for them). The
// limit is LOG_ZERO_LIMIT, or the one a caller passed (the same figure, read
// by the R layer from tavi_constants()).
// -Inf as a constant, not R's R_NegInf (a variable, loaded at every use),
// since the search applies the rule at every node it weighs; the same bits.
inline double log_zero_as_inf(double x, double limit = LOG_ZERO_LIMIT) {
  return x < limit ? -std::numeric_limits<double>::infinity() : x;
}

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
    for (R_xlen_t j = 0; j < len; ++j) to[j] = log_zero_as_inf(from[j], lim);
  }
}

#endif
