# Random argument sets for taviccore(), all inside the core's data model:
# whole sizes of at least 1, maxsize at least the largest size, group numbers
# in 1..k, matrices wide enough for every read. Within that they reach for the
# awkward corners: ties, a few unsorted rows, repeated groups in an ordering,
# the log-zero threshold and its neighbours, infinities, NaN and NA, signed
# zeros, data matrices and lpr/upr tables with one row too many.
#
# The caller sets the seed; random_core_case() only draws from the stream.

# Doubles around the log-zero threshold, built exactly: the spacing of doubles
# near 1e49 is 2^110, so these are the neighbours one step either side.
just_below_limit <- function() -1e49 - 2^110
just_above_limit <- function() -1e49 + 2^110

special_values <- function() {
  c(NaN, NA, Inf, -Inf, -1e50, -1e49, just_below_limit(), just_above_limit(),
    -1e49 * (1 + 2^-52), -1.5e49, -2e50, 0, neg_zero())
}

pick <- function(x, size = 1) x[sample.int(length(x), size, replace = TRUE)]

# Sprinkle values from `pool` over x, each entry with probability `rate`.
sprinkle <- function(x, pool, rate) {
  hit <- stats::runif(length(x)) < rate
  x[hit] <- pick(pool, sum(hit))
  x
}

# One row of log-scale values of length n.
random_log_row <- function(n, style) {
  switch(style,
    smooth = sort(log(stats::runif(n))),
    # few distinct values, so equal neighbours (log-differences of -Inf)
    coarse = sort(pick(c(-3, -2, -1, -0.5, 0), n)),
    # no order at all, so decreasing pairs (log-differences of NaN)
    shuffled = log(stats::runif(n)) * 3,
    # zeros of both signs around log zero, so signed zeros reach the results
    zeros = pick(c(0, neg_zero(), neg_zero(), -1e50, -1.5e49, -1e49), n)
  )
}

random_data_row <- function(n, style) {
  x <- switch(style,
    ties = pick(0:4, n),
    fine = round(stats::rnorm(n), 1),
    wide = stats::rnorm(n) * 1e3
  )
  if (stats::runif(1) < 0.92) sort(x) else x
}

random_core_case <- function() {
  k <- sample(2:6, 1, prob = c(0.3, 0.25, 0.2, 0.15, 0.1))
  sizes <- sample(1:8, k, replace = TRUE, prob = 8:1)
  if (stats::runif(1) < 0.1) sizes[sample.int(k, 1)] <- sample(9:16, 1)
  maxsize <- max(sizes) + pick(c(0, 0, 0, 1, 4))
  ncov <- if (stats::runif(1) < 0.06) 0L else sample(1:20, 1)
  nmax <- max(sizes)

  specials <- special_values()
  rate <- pick(c(0, 0, 0.03, 0.1, 0.3))

  data_style <- pick(c("ties", "fine", "wide"))
  data <- lapply(seq_len(k), function(g) {
    extra_row <- stats::runif(1) < 0.04
    extra_cols <- if (stats::runif(1) < 0.1) sample(1:2, 1) else 0
    nr <- ncov + extra_row
    nc <- sizes[g] + extra_cols
    x <- matrix(0, nr, nc)
    for (i in seq_len(nr)) x[i, ] <- random_data_row(nc, data_style)
    x[] <- sprinkle(x, c(NaN, NA, Inf, -Inf, 0, neg_zero()), rate / 3)
    x
  })

  table_rows <- function() k + (stats::runif(1) < 0.05)
  log_style <- pick(c("smooth", "smooth", "coarse", "shuffled", "zeros"))
  lpr_cols <- nmax + if (stats::runif(1) < 0.1) 1 else 0
  lpr <- matrix(0, table_rows(), lpr_cols)
  for (i in seq_len(nrow(lpr))) lpr[i, ] <- random_log_row(lpr_cols, log_style)
  lpr[] <- sprinkle(lpr, specials, rate)

  upr_style <- if (log_style == "zeros") "zeros" else pick(c("smooth", "shuffled"))
  upr_cols <- nmax + 1 + if (stats::runif(1) < 0.1) 1 else 0
  upr <- matrix(0, table_rows(), upr_cols)
  for (i in seq_len(nrow(upr))) upr[i, ] <- random_log_row(upr_cols, upr_style)
  upr[] <- sprinkle(upr, specials, rate)

  nperm <- sample(0:4, 1, prob = c(0.05, 0.35, 0.3, 0.15, 0.15))
  perms <- matrix(0L, nperm, k)
  for (p in seq_len(nperm)) {
    # Repeated group numbers are allowed, and the core must cope with them.
    perms[p, ] <- if (stats::runif(1) < 0.8) sample.int(k) else
      sample.int(k, k, replace = TRUE)
  }

  list(
    data = data,
    sizes = as.double(sizes),
    lpr = lpr,
    upr = upr,
    ngroups = as.integer(k),
    maxsize = as.integer(maxsize),
    ncov = as.integer(ncov),
    perms = perms,
    verbose = pick(c(0L, 0L, 1L, 2L, -1L))
  )
}

# Does any input hold R's NA? Without one, no result may come out as NA.
case_has_na <- function(args) {
  any(vapply(args$data, function(x) any(is_r_na(x)), logical(1))) ||
    any(is_r_na(args$lpr)) || any(is_r_na(args$upr))
}

# Compares the core with the reference on one case; returns the differences
# (empty when they agree).
compare_case <- function(args) {
  actual <- run_core(args)
  expected <- do.call(reference_taviccore, args)
  d <- bit_differences(actual, expected)
  if (!case_has_na(args) && is.list(actual$value) &&
      any(vapply(actual$value, function(x) any(is_r_na(x)), logical(1)))) {
    d <- c(d, "an NA came out although no input holds NA")
  }
  d
}
