# The log-zero rule of the user API, written once: the core keeps a sum that
# holds a log(0) term as it is (a large negative number), and every function
# that builds on score_orderings() reports it as -Inf. Every R function that
# converts or compares the core's sums reads the rule here. The limit and
# the scaling factors are the compiled code's own (src/constants.h, read
# through compiled_constant()), and the compiled collectors
# (src/collect.cpp) take them from the calls in R/compiled.R.

# Scores below the core's log-zero limit are sums that hold a log(0) term:
# the ordering is impossible for that covariate, and the user API says so
# with -Inf (taviccore() itself keeps the sums). A caller that looks at only
# a few of the scores can ask for the sums and convert those. The limit is
# the compiled code's own (-1e49).
log_zero_limit <- function() compiled_constant("log_zero_limit")

# A score with no log-zero term must never be read as log zero. Its terms are
# table entries at or above the limit, or interval-table entries made from
# them, which are at most about 746 lower (log(1 - exp(-d)) for the least d
# between two doubles) or -Inf (equal entries, a true log(0)); a score with a
# log-zero term is below the limit, since no entry is above about 0. So the
# comparison with the limit tells the two apart exactly when every finite
# entry is at least this, for k groups (k terms): k of them, each down by
# 746, stay far above the limit. The table checks (prepare_table()) refuse
# entries between the limit and this, which are never log-probabilities of
# anything but a stand-in for zero (the lowest of -1e49 / (k + 1) is
# e^-9e47).
lowest_finite_entry <- function(k) {
  log_zero_limit() / (k + 1)
}

# The rule itself, for callers that convert only some of the sums; missing
# values stay missing.
log_zero_as_inf <- function(x) {
  x[which(x < log_zero_limit())] <- -Inf
  x
}

# Whether each of the core's sums is a score with no log-zero term (NA
# stays NA).
not_log_zero <- function(x) x >= log_zero_limit()

# The other way, for comparisons against the core's sums: -Inf becomes the
# double just below the limit (its spacing there is 2^110), so that a sum
# is above it exactly when it is not log zero.
log_zero_as_sum <- function(x) {
  x[which(x == -Inf)] <- log_zero_limit() - 2^110
  x
}

# Multiplying by 2^862 and then by 2^-862 gives back every double of
# magnitude below 2^162 bit for bit (scaling by a power of two is exact
# while nothing overflows, subnormals, signed zeros and NaN payloads
# included) and turns every larger one into the infinity of its sign.
# 2^162 is about 5.8e48, so every log-zero sum (below -1e49) becomes -Inf.
# The two products need no branch, which matters when most of a large
# result is log zero; src/collect.cpp applies them.
# The two factors, 2^862 and 2^-862, are the compiled code's own.
log_zero_scale <- function() {
  c(compiled_constant("log_zero_scale_up"), compiled_constant("log_zero_scale_down"))
}

# Whether the scaling maps exactly the scores the comparison would: no
# score may lie between 2^162 and the limit in magnitude. A score is a sum
# of k terms: lpr and upr entries, and interval-table entries, which are
# log zero, an lpr entry a, or a plus log(1 - exp(b - a)), a logarithm
# never below log(2^-53) (about -36.7) when finite. A sum with a term below
# the limit stays below it, as the tables hold nothing above 1e-12 to pull
# it back. So it suffices that every entry at or above the limit is small
# enough that k + 1 terms, each 64 further down, stay short of 2^161.
# Tables with entries that large (allowed, never met in practice) take the
# comparison instead.
scaling_finds_log_zero <- function(lpr, upr, k) {
  v <- c(lpr, upr)
  v <- v[!is.na(v) & not_log_zero(v)]
  bound <- if (length(v)) max(abs(v)) else 0
  (k + 1) * (bound + 64) < 2^161
}
