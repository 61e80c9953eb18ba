# Log tables for the tests of the user API: for a group of n observations,
# lpr = log(j / (n + 1)) for j = 1..n (a rising log distribution function)
# and upr = log((n + 1 - j) / (n + 1)) for j = 0..n, one vector per group.
# The vectors are named by the group names `labels` (by default the names
# of `sizes`).
log_tables <- function(sizes, labels = names(sizes)) {
  lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
  upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
  names(lpr) <- names(upr) <- labels
  list(lpr = lpr, upr = upr)
}

# Groups with ties (whole numbers, means two apart) and tables that depend on
# the group size alone, so that equal scores are common; group A's lpr
# starts at log(0). Most orderings of many groups are impossible (-Inf).
top_case <- function(sizes, ncov, seed, missing = 0) {
  set.seed(seed)
  k <- length(sizes)
  data <- lapply(seq_len(k), function(g) {
    x <- matrix(round(rnorm(ncov * sizes[g], mean = 2 * g)), ncov,
                dimnames = list(sprintf("r%d", seq_len(ncov)), NULL))
    x[runif(length(x)) < missing] <- NA
    x
  })
  names(data) <- LETTERS[seq_len(k)]
  tabs <- log_tables(sizes, names(data))
  tabs$lpr[[1]][1] <- -Inf
  list(data = data, lpr = tabs$lpr, upr = tabs$upr)
}

# Random groups with ties (values rounded to one decimal) so that sorting and
# the ties rule of the rank counts both matter.
make_groups <- function(sizes, ncov, seed) {
  set.seed(seed)
  data <- lapply(seq_along(sizes), function(g) {
    matrix(round(rnorm(ncov * sizes[g], mean = g / 3), 1), nrow = ncov,
           dimnames = list(sprintf("c%d", seq_len(ncov)), NULL))
  })
  names(data) <- LETTERS[seq_along(sizes)]
  data
}

# The same tables as matrices, one row per group, padded to `width` columns
# (lpr) and `width + 1` (upr) with `pad`: the form taviccore() takes.
log_table_matrices <- function(sizes, width = max(sizes), pad = NA_real_) {
  tabs <- log_tables(sizes)
  fill <- function(tab, extra) {
    t(vapply(tab, function(v) c(v, rep(pad, width + extra - length(v))), numeric(width + extra)))
  }
  list(lpr = unname(fill(tabs$lpr, 0L)), upr = unname(fill(tabs$upr, 1L)))
}

# The tie rule, from its definition in ?best_orderings: a score ties with
# the best when it is at least best - 1e-10 max(1, |best|).
ref_tie_floor <- function(best) best - 1e-10 * pmax(1, abs(best))

# The log-zero rule of the user API, from its definition: a core sum below
# -1e49 is the score -Inf.
ref_log_zero_as_inf <- function(x) {
  x[!is.na(x) & x < REF_LOG_ZERO_LIMIT] <- -Inf
  x
}

# Three small groups with exact zeros in their tables (test-intake.R,
# test-plots.R).
small_case <- function(sizes = c(A = 3L, B = 4L, C = 2L), ncov = 12L, seed = 5) {
  set.seed(seed)
  data <- lapply(sizes, function(n) matrix(round(rnorm(ncov * n), 1), ncov))
  # An empirical distribution function that starts at 0 and a survival
  # function that ends at 0: exact zeros, as users' tables have them.
  lpr <- lapply(sizes, function(n) log((seq_len(n) - 1) / n))
  upr <- lapply(sizes, function(n) log((n - 0:n) / n))
  list(data = data, lpr = lpr, upr = upr)
}
