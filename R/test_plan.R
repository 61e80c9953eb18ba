# test_orderings(), its plan: how many relabellings and resamples, how the
# two passes are cut into chunks and units, and what they hold, from the
# arguments alone, before any work.

# The chunk sizes of test_orderings()'s two passes. A chunk_size the user
# gives cuts both. By default each pass is cut by its own work: the observed
# statistics by one scoring of each covariate, the relabellings and
# resamples by all of them (each is one more scoring of every ordering), so
# that a chunk of the second pass holds few covariates when there are many
# draws, but never fewer than make one core call worth TEST_CALL_SECONDS.
# The second pass then splits a chunk's draws into units (make_units()) of
# TEST_UNIT_SECONDS each, and its chunks are cut by that time too. Its
# chunks hold the rows, their pooled and relabelled copies, and a few
# numbers per covariate; the core's scores come in batches of a fixed size.

test_chunk_sizes <- function(chunk_size, ncov, sizes, nperm, draws, stability) {
  if (!is.null(chunk_size)) {
    return(list(observe = chunk_size, draws = chunk_size))
  }
  once <- score_cost(sizes, nperm)
  bytes <- 8 * (3 * sum(sizes) + 4)
  list(observe = default_chunk_size(ncov, once, bytes),
       draws = default_chunk_size(ncov, (draws + stability) * once, bytes,
                                  least = ceiling(TEST_CALL_SECONDS / once),
                                  seconds = TEST_UNIT_SECONDS))
}

# What the test will draw and hold, from the arguments alone: the number of
# relabellings per covariate (all of them when they are at most B), how many
# rows of shared relabellings are made (every relabelling when enumerated, the
# column relabellings with fwer = TRUE), the resamples, and the units of the
# second pass. Both the memory check and the allocations read it.
plan_draws <- function(sizes, chunks, nperm, B, null, fwer, stability) {
  count <- relabelling_count(sizes)
  exact <- count <= B
  draws <- if (exact) as.integer(count) else B
  seconds <- unit_seconds()
  per <- vapply(chunks, function(ch) unit_draws(ch$n, sizes, nperm, seconds), numeric(1))
  fallback <- if (null == "pooled" && !exact) max(0L, FALLBACK_DRAWS - draws) else 0L
  # Whether the second pass stops each covariate's relabellings early: maxT
  # needs every covariate's statistic of every draw, so not with fwer.
  early <- null == "covariate" && !exact && !fwer
  null_units <- if (early) {
    length(chunks) + ceiling(fallback / per)
  } else {
    ceiling((draws + fallback) / per)
  }
  list(sizes = sizes, count = count, exact = exact, draws = draws, null = null,
       fwer = fwer, stability = stability, nperm = nperm,
       relabelling_rows = if (exact || fwer) draws else 0L,
       fallback = as.integer(fallback), early = early, unit_seconds = seconds,
       units = sum(null_units + ceiling(stability / per)))
}

# Draws (or resamples) of one unit of a chunk of n covariates: as many as
# take TEST_UNIT_SECONDS by the estimate of score_cost(), each
# draw one more scoring of every ordering of each covariate, so that what a
# unit costs beside its work (one pooling of its chunk; under a parallel
# plan a future's launch, message and collection) stays small however many
# orderings there are, and at most UNIT_CELLS null statistics. Units counted
# in ordering scores instead were estimated at 0.4 s each at 720 orderings
# (k = 6 x 10, 1e4 covariates: 216 units of 0.16 s, 2.4x on 4 workers), at
# a second at 24.
unit_draws <- function(n, sizes, nperm, seconds) {
  n <- as.double(n)
  max(1, floor(min(seconds / (n * score_cost(sizes, nperm)), UNIT_CELLS / n)))
}

unit_seconds <- function() {
  TEST_UNIT_SECONDS[[if (plan_workers(parallel_only = TRUE) > 0L) "parallel" else "sequential"]]
}

# Bytes of everything the test holds that grows with its arguments.
draw_bytes <- function(draw_plan, ncov) {
  N <- sum(draw_plan$sizes)
  k <- length(draw_plan$sizes)
  ncov <- as.double(ncov)
  c(
    # The label matrix (integers), and while every relabelling is enumerated
    # the previous position's rows and the pieces being bound, with the
    # counts left per group: at most four copies (measured: 4.2 times the
    # final matrix at 3 groups of 5, 4 x (N + k) / N = 4.8 here).
    relabellings = as.double(draw_plan$relabelling_rows) * 4 * (if (draw_plan$exact) 4 * (N + k) else N),
    # One integer vector per group and resample.
    resamples = as.double(draw_plan$stability) * (4 * N + 56 * k + 64),
    # Pooled null: every null statistic in the units' matrices and their
    # kept parts, then with its class in one vector, keyed and ordered: about
    # 80 bytes a statistic at the peak (the whole default call on 12625
    # covariates peaked at 104 MB above its start, garbage included).
    null = if (draw_plan$null == "pooled") 80 * ncov * draw_plan$draws else 0,
    # The largest null statistic of every draw, per unit and combined.
    maxt = if (draw_plan$fwer) 24 * as.double(draw_plan$draws) else 0,
    # The rows of the covariates that fall back to their own relabellings
    # (at most all of them), copied out of the data.
    fallback = if (draw_plan$fallback > 0L) 8 * ncov * N else 0,
    # The units themselves, and the per-covariate tallies and result.
    units = 1024 * draw_plan$units,
    tally = 160 * ncov
  )
}

# Stops before any work when the test cannot fit (see check_fits()).
check_draws_fit <- function(draw_plan, ncov, sizes) {
  bytes <- draw_bytes(draw_plan, ncov)
  parts <- c(relabellings = sprintf("the group numbers of %s relabellings of %d observations",
                              format(draw_plan$relabelling_rows, big.mark = ",", scientific = FALSE),
                              sum(sizes)),
             resamples = sprintf("%d bootstrap resamples", draw_plan$stability),
             null = sprintf("the pooled null statistics of %s covariates x %s relabellings",
                            ncov, draw_plan$draws),
             maxt = sprintf("the maxT null of %s relabellings", draw_plan$draws),
             fallback = "the rows of covariates that fall back to their own relabellings",
             units = sprintf("%s units of work", format(draw_plan$units, scientific = FALSE)),
             tally = sprintf("the tallies of %s covariates", ncov))
  big <- names(bytes)[bytes > 0]
  big <- big[order(-bytes[big])][seq_len(min(2L, length(big)))]
  what <- sprintf("the test's draws (%s)",
                  paste(sprintf("%s: %s", parts[big], vapply(bytes[big], format_bytes, "")),
                        collapse = "; "))
  check_fits(sum(bytes), sizes, what,
             "use a smaller `B` or `stability`, fwer = FALSE, or fewer covariates per call")
}
