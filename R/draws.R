# What test_orderings() and order_support() share in drawing relabellings:
# the one draw from R's generator that keys every stream, and the rounds of
# draws that stop each covariate (or pair) at its h-th draw at least as
# extreme as the data (Besag and Clifford's sequential p-value, h / L for a
# stop after L draws). Every relabelling itself comes from the
# counter-based streams of src/relabel.cpp (relabel_random(), null_max(),
# score_sum_null() in R/compiled.R), keyed by (seed, covariate, draw), so
# that no plan or chunk size changes a draw.

# The key of a call's streams: two integers from R's generator, the call's
# only draw from it for its relabellings, so that set.seed() fixes them all.
stream_seed <- function() {
  sample.int(.Machine$integer.max, 2L)
}

# Draws of the next round when `active` rows still draw and `left` draws
# remain: about `cells` statistics in all, enough to make the round's
# compiled call small beside its work, few enough to stop soon after a row
# is decided.
round_draws <- function(left, active, cells) {
  as.integer(min(left, max(1L, ceiling(cells / active))))
}

# One round of stopping draws. `hit` is an active rows x draws logical
# matrix, in draw order, without NA (TRUE: the draw is at least as extreme
# as the data); `before` the hits each row had before the round (below h).
# list(stop, hits): the draw of the round at which each row reaches its
# h-th hit (NA where it does not), and the hits of the round in all.
stop_round <- function(hit, before, h) {
  n <- nrow(hit)
  at <- which(t(hit), arr.ind = TRUE)
  row_of <- at[, 2L]
  nth <- seq_along(row_of) - match(row_of, row_of) + 1L
  pick <- nth == h - before[row_of]
  stop <- rep(NA_integer_, n)
  stop[row_of[pick]] <- at[pick, 1L]
  list(stop = stop, hits = tabulate(row_of, n))
}
