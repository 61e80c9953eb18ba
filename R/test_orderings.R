# test_orderings(): whether each covariate's groups differ at all, judged by
# its best score over the orderings scored; the null distribution comes from
# relabellings of the observations across groups, group sizes kept. The
# call plans its draws (and refuses what cannot fit), then runs through the
# chunk runner the observed scores chunk by chunk, the relabellings (and
# bootstrap resamples) in units of one chunk and a round of draws, so that
# the draws of one chunk can run in parallel too, and under the pooled null
# the further relabellings of covariates in small tie classes; then it
# tallies and builds the result.
#
# Nothing random happens in the workers through R's generator: every random
# relabelling comes from a counter-based stream keyed by (seed, covariate,
# draw), and the shared column relabellings and resamples are drawn once in
# the calling process. So after set.seed() the result is the same, bit for
# bit, under any plan and any chunk_size; every per-covariate tally is a sum
# of whole numbers or a maximum, which no split of the work can change.

# Ordering scores held at once by one core call (16 MB of doubles).
ORDERING_CELLS <- 2^21
# Null statistics per unit of the second pass at most (under the pooled
# null a unit returns them all: 32 MB).
UNIT_CELLS <- 2^22
# Under the pooled null a tie class whose pool would rest on fewer
# relabellings than this (its covariates times B) is too small to pool
# usefully: its covariates fall back to their own relabellings, this many of
# them, so that each can still reach p = 1 / (FALLBACK_DRAWS + 1) where all
# its relabellings can be tested, small enough for BH at 0.05 once 1 % of
# 10^4 covariates are found.
FALLBACK_DRAWS <- 1999L
# Their further draws come from the streams of covariate numbers from here
# on, which no data set reaches, so that they share no stream with the
# second pass and do not depend on how many covariates there are.
FALLBACK_KEY <- 1073741824L
# Under the covariate null without maxT, and in the fallback of small tie
# classes, a covariate's relabellings stop once this many of its null
# statistics reach its own (Besag and Clifford's sequential p-value, h / L
# after L draws, else (1 + e) / (L + 1) after all of them; see
# test_result()). 10, the rule of order_support(), leaves p-values below
# 10 / B on all B draws, and stops noise covariates after a few dozen
# draws with their p-values within about a third of the full draw's.
NULL_EXCEEDANCES <- 10L
# Null statistics per round of a stopping unit: enough to make the round's
# call small beside its work, few enough to stop soon after a covariate is
# decided.
NULL_ROUND_CELLS <- 4096L
# Above this smallest q-value the relabellings limit the discoveries at the
# usual FDR levels, and the call says so.
Q_RESOLUTION <- 0.05

test_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL, B = 99L,
                           null = c("pooled", "covariate"), fwer = FALSE, stability = 0L,
                           chunk_size = NULL, na = c("error", "pass", "na"),
                           ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L) {
  na <- check_choice(na, c("error", "pass", "na"), "`na`")
  ties <- check_ties(ties)
  null <- check_choice(null, c("pooled", "covariate"), "`null`")
  verbose <- check_verbose(verbose)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay),
                     build_all = FALSE, ties = ties)
  B <- as.integer(check_whole(B, "`B`", min = 1, max = .Machine$integer.max))
  fwer <- check_flag(fwer, "`fwer`")
  stability <- as.integer(check_whole(stability, "`stability`", min = 0,
                                      max = .Machine$integer.max))
  if (!is.null(chunk_size)) chunk_size <- check_chunk_size(chunk_size)
  input <- job$input
  ncov <- input$ncov
  sizes <- as.integer(input$sizes)
  # From seven groups on the statistics come from the search (search.R).
  searching <- test_searches(length(sizes), job$perms)
  perms <- test_perms(job$perms, searching)
  nperm <- ordering_count(perms)
  if (nperm == 0L) {
    tavi_stop("orderings", "`orderings` has no rows: the statistic needs at least one ordering")
  }

  # Chunks of the second pass are cut by its draws (see test_chunk_sizes()),
  # which the plan knows before it knows the chunks; the further draws of
  # small tie classes cut their own (fallback_pass()).
  # The search's work is counted as the batched core's orderings it costs.
  draws <- plan_draws(sizes, list(), nperm, B, null, fwer, stability)$draws
  work <- if (searching) test_search_work(job, perms, draws, stability)
  work_nperm <- if (searching) work$nperm else nperm
  # The word before a long test: said now, or after the first pass, once
  # the tie classes are known, if their own draws make it long (long_call.R).
  long_call <- test_long_call(ncov, sizes, nperm, draws, stability,
                              plan_draws(sizes, list(), nperm, B, null, fwer, stability)$fallback,
                              work)
  said <- announce_test_call(long_call)
  sizing <- test_chunk_sizes(chunk_size, ncov, sizes, work_nperm, draws, stability)
  chunks <- make_chunks(ncov, sizing$draws)
  plan <- plan_draws(sizes, chunks, work_nperm, B, null, fwer, stability)
  check_draws_fit(plan, ncov, sizes)
  # The one draw from R's generator; everything random follows from it.
  seed <- sample.int(.Machine$integer.max, 2L)
  relabellings <- draw_relabellings(plan)
  resample <- if (stability > 0L) draw_resamples(input, stability) else NULL

  batch <- as.integer(max(1, min(nperm, floor(ORDERING_CELLS / min(max(sizing$observe, sizing$draws), max(ncov, 1L))))))
  shared <- list(input = input, problem = core_problem(job, verbose >= 2L), perms = perms,
                 batch = batch, sizes = sizes, pooled_null = null == "pooled",
                 fwer = fwer, stability = stability, chunk_verbose = verbose >= 1L,
                 search = searching, stop_positions = plan$fallback > 0L)
  if (verbose >= 1L) {
    message(sprintf("[info] Testing %d covariates over %s orderings%s: %d %s relabellings%s",
                    ncov, format_count(nperm), if (searching) " (searched)" else "", plan$draws, if (plan$exact) "(all)" else "random",
                    if (stability > 0L) sprintf(", %d bootstrap resamples", stability) else ""))
  }

  obs <- observe_pass(make_chunks(ncov, sizing$observe), shared, job, na)
  if (!said) announce_test_call(long_call, obs$class, observed = TRUE)
  shared$seed <- seed
  shared$relabellings <- relabellings
  shared$resample <- resample
  units <- make_units(chunks, plan, obs)
  if (verbose >= 1L) {
    message(sprintf("[info] %d units of work", length(units)))
  }
  parts <- run_chunks(units, test_unit, shared)
  tally <- tally_units(parts, units, plan, obs)
  tally <- fallback_pass(tally, obs, plan, shared, chunk_size, verbose)
  out <- test_result(obs, tally, plan, input, test_stored_perms(perms), B)
  # The container's gene annotation travels with the result, for
  # top_covariates().
  attr(out, "annotation") <- data_annotation(data)
  out
}

# ---- the plan: how many draws, and what they take ------------------------------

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
draw_bytes <- function(plan, ncov) {
  N <- sum(plan$sizes)
  k <- length(plan$sizes)
  ncov <- as.double(ncov)
  c(
    # The label matrix (integers), and while every relabelling is enumerated
    # the previous position's rows and the pieces being bound, with the
    # counts left per group: at most four copies (measured: 4.2 times the
    # final matrix at 3 groups of 5, 4 x (N + k) / N = 4.8 here).
    relabellings = as.double(plan$relabelling_rows) * 4 * (if (plan$exact) 4 * (N + k) else N),
    # One integer vector per group and resample.
    resamples = as.double(plan$stability) * (4 * N + 56 * k + 64),
    # Pooled null: every null statistic in the units' matrices and their
    # kept parts, then with its class in one vector, keyed and ordered: about
    # 80 bytes a statistic at the peak (the whole default call on 12625
    # covariates peaked at 104 MB above its start, garbage included).
    null = if (plan$null == "pooled") 80 * ncov * plan$draws else 0,
    # The largest null statistic of every draw, per unit and combined.
    maxt = if (plan$fwer) 24 * as.double(plan$draws) else 0,
    # The rows of the covariates that fall back to their own relabellings
    # (at most all of them), copied out of the data.
    fallback = if (plan$fallback > 0L) 8 * ncov * N else 0,
    # The units themselves, and the per-covariate tallies and result.
    units = 1024 * plan$units,
    tally = 160 * ncov
  )
}

# Stops before any work when the test cannot fit (see check_fits()).
check_draws_fit <- function(plan, ncov, sizes) {
  bytes <- draw_bytes(plan, ncov)
  parts <- c(relabellings = sprintf("the group numbers of %s relabellings of %d observations",
                              format(plan$relabelling_rows, big.mark = ",", scientific = FALSE),
                              sum(sizes)),
             resamples = sprintf("%d bootstrap resamples", plan$stability),
             null = sprintf("the pooled null statistics of %s covariates x %s relabellings",
                            ncov, plan$draws),
             maxt = sprintf("the maxT null of %s relabellings", plan$draws),
             fallback = "the rows of covariates that fall back to their own relabellings",
             units = sprintf("%s units of work", format(plan$units, scientific = FALSE)),
             tally = sprintf("the tallies of %s covariates", ncov))
  big <- names(bytes)[bytes > 0]
  big <- big[order(-bytes[big])][seq_len(min(2L, length(big)))]
  what <- sprintf("the test's draws (%s)",
                  paste(sprintf("%s: %s", parts[big], vapply(bytes[big], format_bytes, "")),
                        collapse = "; "))
  check_fits(sum(bytes), sizes, what,
             "use a smaller `B` or `stability`, fwer = FALSE, or fewer covariates per call")
}

# The shared relabellings, one per row: all of them when enumerated, else
# with fwer = TRUE the random column relabellings (drawn here, from R's
# generator), else none.
draw_relabellings <- function(plan) {
  if (plan$exact) {
    return(enumerate_relabellings(plan$sizes))
  }
  if (!plan$fwer) {
    return(NULL)
  }
  start <- rep.int(seq_along(plan$sizes), plan$sizes)
  relabellings <- matrix(0L, nrow = plan$relabelling_rows, ncol = length(start))
  for (b in seq_len(plan$relabelling_rows)) relabellings[b, ] <- sample(start)
  relabellings
}

# ---- pass 1: the observed statistic --------------------------------------------

# The statistic, best ordering, margin and ties of every covariate, which
# covariates take part in the null (not missing under na = "na", and
# testable: some ordering scores above -Inf), and under the pooled null the
# tie class of each.
observe_pass <- function(chunks, shared, job, na) {
  ncov <- job$input$ncov
  observed <- run_chunks(chunks, observe_chunk, shared)
  gather <- function(name, empty) {
    out <- unlist(lapply(observed, `[[`, name), use.names = FALSE)
    if (is.null(out)) empty else out
  }
  obs <- list(stat = gather("stat", numeric(0)), best = gather("best", numeric(0)),
              second = gather("second", numeric(0)), index = gather("index", integer(0)),
              n_best = gather("n_best", integer(0)))
  missing_rows <- job$missing_rows
  for (name in c("stat", "best", "second")) obs[[name]][missing_rows] <- NA_real_
  obs$index[missing_rows] <- NA_integer_
  obs$n_best[missing_rows] <- NA_integer_
  is_missing <- seq_len(ncov) %in% missing_rows
  obs$missing <- is_missing
  obs$untestable <- !is_missing & (is.na(obs$stat) | obs$stat == -Inf)
  obs$skip <- is_missing | obs$untestable
  obs$threshold <- tie_floor(obs$stat)
  if (shared$pooled_null) {
    pattern <- gather("pattern", character(0))
    pattern[obs$skip] <- NA_character_
    obs$class <- match(pattern, unique(pattern[!obs$skip]))
  }
  if (any(obs$untestable)) {
    message_untestable(sum(obs$untestable), ncov,
                       paste0("ordering, p.value, q.value", if (shared$fwer) ", fwer",
                              if (shared$stability > 0L) ", stability"),
                       paste0(", and they take no part in the q-values",
                              if (shared$fwer) " (their relabellings still count in the maxT null)"))
  }
  obs
}

observe_chunk <- function(chunk, shared, progress) {
  input <- shared$input
  rows <- gather_chunk(input, chunk$first, chunk$last)
  top <- test_best(rows, shared, chunk$n)
  out <- list(stat = top$max, best = top$value[, 1L],
              second = if (ncol(top$value) > 1L) top$value[, 2L] else rep(NA_real_, chunk$n),
              index = top$index[, 1L], n_best = top$n_best)
  if (shared$pooled_null) {
    out$pattern <- tie_patterns(pool_chunk(input, chunk$first, chunk$last)$pooled)
  }
  progress()
  out
}

# The tie pattern of each pooled sorted row, as one string: per position
# "<" (above the value before it, or the first), "=" (equal to it) or "."
# (missing; missing values sort last). The statistic depends on the values
# only through their order, ties included, so covariates with the same
# pattern have the same null distribution, and pooling their null statistics
# is exact.
tie_patterns <- function(pooled) {
  n <- nrow(pooled)
  N <- ncol(pooled)
  if (n == 0L || N == 0L) {
    return(rep("", n))
  }
  code <- matrix("<", n, N)
  code[is.na(pooled[, 1L]), 1L] <- "."
  if (N > 1L) {
    same <- pooled[, -1L, drop = FALSE] == pooled[, -N, drop = FALSE]
    rest <- matrix("<", n, N - 1L)
    rest[which(same)] <- "="
    rest[is.na(same)] <- "."
    code[, -1L] <- rest
  }
  do.call(paste0, lapply(seq_len(N), function(j) code[, j]))
}

# ---- what the draws are -------------------------------------------------------

# The number of distinct relabellings, N! / (n_1! ... n_k!), as a double
# (Inf when it is beyond any B).
relabelling_count <- function(sizes) {
  lcount <- lfactorial(sum(sizes)) - sum(lfactorial(sizes))
  if (lcount > log(.Machine$integer.max) + 1) Inf else round(exp(lcount))
}

# Every relabelling once: the distinct arrangements of the multiset of group
# numbers, one per row (entry j is the group of position j).
enumerate_relabellings <- function(sizes) {
  k <- length(sizes)
  lab <- matrix(0L, nrow = 1L, ncol = 0L)
  left <- matrix(as.integer(sizes), nrow = 1L)
  for (pos in seq_len(sum(sizes))) {
    parts <- lapply(seq_len(k), function(g) {
      ok <- which(left[, g] > 0L)
      l <- left[ok, , drop = FALSE]
      l[, g] <- l[, g] - 1L
      list(lab = cbind(lab[ok, , drop = FALSE], g), left = l)
    })
    lab <- do.call(rbind, lapply(parts, `[[`, "lab"))
    left <- do.call(rbind, lapply(parts, `[[`, "left"))
  }
  dimnames(lab) <- NULL
  storage.mode(lab) <- "integer"
  lab
}

# S bootstrap resamples of the columns within each group, the same for every
# covariate: resample s of group g is the column indices res[[s]][[g]], in
# the frame gather_sorted() reads (columns of the one matrix, or of the
# group's own matrix).
#
# The draws do not depend on the groups' names or order: each resample takes
# one uniform number per column, in the order of the columns (of the one
# matrix, or of the groups one after the other), and the column that takes
# u is replaced by the group's floor(u * n_g) + 1-th column in ascending
# order. Renaming the groups then leaves every resample as it was.
draw_resamples <- function(input, S) {
  cols <- if (is.null(input$cols)) {
    start <- cumsum(c(0L, input$sizes))
    lapply(seq_along(input$sizes), function(g) start[g] + seq_len(input$sizes[g]))
  } else {
    lapply(input$cols, sort)
  }
  N <- sum(lengths(cols))
  frame <- sort(unlist(cols))
  local <- if (is.null(input$cols)) lapply(input$sizes, seq_len) else cols
  lapply(seq_len(S), function(s) {
    u <- numeric(max(frame))
    u[frame] <- stats::runif(N)
    lapply(seq_along(cols), function(g) {
      n <- length(cols[[g]])
      local[[g]][pmin(n, floor(u[cols[[g]]] * n) + 1)]
    })
  })
}

# The units of the second pass: per chunk, rounds of draws (kind "null") and
# rounds of resamples (kind "stability"). Each unit carries its chunk's
# slice of the per-covariate values it reads (one slice object shared by the
# units of a chunk), so that a unit sent to a worker holds nothing of other
# chunks' covariates.
make_units <- function(chunks, plan, obs) {
  units <- list()
  for (ch in chunks) {
    per <- unit_draws(ch$n, plan$sizes, plan$nperm, plan$unit_seconds)
    at <- ch$first:ch$last
    slice <- list(threshold = obs$threshold[at], skip = obs$skip[at],
                  missing = obs$missing[at], best_index = obs$index[at])
    # The counts a stopping unit starts from (the fallback's second pass).
    if (!is.null(obs$exceed)) {
      slice$exceed <- obs$exceed[at]
      slice$valid <- obs$valid[at]
    }
    add <- function(kind, total, per) {
      if (total == 0L) return(list())
      from <- seq.int(1, total, by = per)
      lapply(from, function(f) {
        c(ch, list(kind = kind, from = as.integer(f), to = as.integer(min(total, f + per - 1)),
                   slice = slice, sequential = kind == "null" && isTRUE(plan$early)))
      })
    }
    # A stopping unit draws its chunk's relabellings in order: all of them.
    null_per <- if (isTRUE(plan$early)) plan$draws else per
    units <- c(units, add("null", plan$draws, null_per), add("stability", plan$stability, per))
  }
  for (i in seq_along(units)) units[[i]]$index <- i
  units
}

# ---- the work of one chunk or unit --------------------------------------------

# The best score over the orderings of prepared rows, NA/NaN skipped (NA
# where every ordering is missing): the row maxima of core_scores(), log zero
# as -Inf. Only the value is needed here, so neither the top list nor the
# score matrix is built: one pmax() over the core's result vectors, and the
# log-zero rule applied to the maxima alone, which gives the same values
# because the rule never reorders two scores. null_max() gives the same
# maxima in compiled code; this is its definition, and the path of the null
# statistics while the core prints its progress lines.
max_score <- function(rows, problem, perms, ncov, batch) {
  best <- NULL
  nperm <- nrow(perms)
  start <- 1L
  while (start <= nperm) {
    end <- min(nperm, start + batch - 1L)
    res <- core_list(rows, problem, perms[start:end, , drop = FALSE], ncov)
    names(res) <- NULL
    if (!is.null(best)) res <- c(res, list(best))
    best <- do.call(pmax, c(res, list(na.rm = TRUE)))
    start <- end + 1L
  }
  log_zero_as_inf(best)
}

test_unit <- function(unit, shared, progress) {
  if (shared$chunk_verbose) {
    message(sprintf("[info] Unit %d: covariates %d to %d, %s %d to %d", unit$index,
                    unit$first, unit$last,
                    if (unit$kind == "null") "relabellings" else "resamples",
                    unit$from, unit$to))
  }
  out <- if (unit$kind != "null") {
    stability_unit(unit, shared)
  } else if (isTRUE(unit$sequential)) {
    sequential_unit(unit, shared)
  } else {
    null_unit(unit, shared)
  }
  progress()
  out
}

null_unit <- function(unit, shared) {
  input <- shared$input
  threshold <- unit$slice$threshold
  keep <- !unit$slice$skip
  # The maxT null's maximum runs over every covariate with data, those that
  # cannot be tested included: a relabelling can give any of them a high
  # score, and leaving them out made the adjustment anti-conservative.
  in_max <- if (is.null(unit$slice$missing)) rep(TRUE, unit$n) else !unit$slice$missing
  pooled <- pool_chunk(input, unit$first, unit$last)
  draw_ids <- unit$from:unit$to
  # Covariate and draw numbers of the streams (see fallback_pass()).
  key_first <- unit$first + (if (is.null(unit$key_offset)) 0L else unit$key_offset)
  draw_offset <- if (is.null(unit$draw_offset)) 0L else unit$draw_offset
  exceed <- numeric(unit$n)
  valid <- numeric(unit$n)
  max_null <- if (shared$fwer) rep(-Inf, length(draw_ids)) else NULL
  # The statistics themselves, kept for the pooled null.
  pool_stats <- if (shared$pooled_null) matrix(NA_real_, unit$n, length(draw_ids)) else NULL
  # Where the unit's first exceedances of each covariate fall, for the
  # covariates that may fall back to their own relabellings (fallback_pass()):
  # column j the null statistics counted (those above -Inf) up to and with
  # the j-th at or above the threshold, within the unit.
  nth <- if (isTRUE(shared$stop_positions)) matrix(NA_real_, unit$n, NULL_EXCEEDANCES) else NULL
  run_exceed <- numeric(unit$n)
  run_valid <- numeric(unit$n)
  # The statistics come a slab of draws at a time, NULL_SLAB_CELLS at most.
  per <- max(1L, as.integer(NULL_SLAB_CELLS %/% unit$n))
  # From seven groups on the search finds them; for the covariate null alone
  # (no pool, no maxT) it needs only whether each reaches its threshold.
  search <- if (isTRUE(shared$search)) {
    list(threshold = threshold, skip = if (is.null(max_null)) !keep else !in_max,
         exact_value = !is.null(pool_stats) || !is.null(max_null))
  }
  # The covariate null alone needs only the tallies, which the compiled
  # routine keeps itself when it makes the statistics.
  tallies <- is.null(max_null) && is.null(pool_stats) && is.null(search) &&
    compiled_null(shared)
  for (from in seq.int(1L, length(draw_ids), by = per)) {
    at <- from:min(length(draw_ids), from + per - 1L)
    if (tallies) {
      counts <- null_stats(pooled, shared, key_first, draw_ids[at], draw_offset, unit$n,
                           threshold = threshold)
      exceed <- exceed + counts[, 1L]
      valid <- valid + counts[, 2L]
      next
    }
    t <- null_stats(pooled, shared, key_first, draw_ids[at], draw_offset, unit$n, search)
    # A missing null statistic (NaN data under na = "pass") counts as
    # exceeding: the p-value errs on the safe side.
    exceed <- exceed + rowSums(is.na(t) | t >= threshold)
    valid <- valid + rowSums(is.na(t) | t > -Inf)
    if (!is.null(max_null)) {
      for (i in seq_along(at)) {
        tk <- t[in_max, i]
        max_null[at[i]] <- if (anyNA(tk)) NA_real_ else if (length(tk)) max(tk) else -Inf
      }
    }
    if (!is.null(pool_stats)) pool_stats[, at] <- t
    if (!is.null(nth)) {
      hit <- is.na(t) | t >= threshold
      hit[is.na(hit)] <- FALSE
      drawn <- is.na(t) | t > -Inf
      for (i in seq_along(at)) {
        run_exceed <- run_exceed + hit[, i]
        run_valid <- run_valid + drawn[, i]
        now <- which(hit[, i] & run_exceed <= NULL_EXCEEDANCES)
        nth[cbind(now, run_exceed[now])] <- run_valid[now]
      }
    }
  }
  list(exceed = exceed, valid = valid, max_null = max_null, pool_stats = pool_stats, nth = nth)
}

# The relabellings of a chunk's covariates drawn in order, each covariate's
# stopped at its NULL_EXCEEDANCES-th null statistic at or above its
# threshold (see test_result()). Rounds of draws go to the covariates still
# drawing; a round may draw a covariate past its stop, and those draws are
# not counted, so every tally depends on the covariate's own stream alone,
# never on the rounds, the chunk or the plan. The counts start from the
# slice's (the second pass's, in the fallback of small tie classes) or
# from 0. Returns the tallies and which covariates stopped.
sequential_unit <- function(unit, shared) {
  h <- NULL_EXCEEDANCES
  n <- unit$n
  slice <- unit$slice
  threshold <- slice$threshold
  exceed <- if (is.null(slice$exceed)) numeric(n) else slice$exceed
  valid <- if (is.null(slice$valid)) numeric(n) else slice$valid
  stopped <- !slice$skip & exceed >= h
  active <- which(!slice$skip & !stopped)
  pooled <- pool_chunk(shared$input, unit$first, unit$last)$pooled
  # Covariate and draw numbers of the streams (see fallback_pass()).
  key_first <- unit$first + (if (is.null(unit$key_offset)) 0L else unit$key_offset)
  draw_offset <- if (is.null(unit$draw_offset)) 0L else unit$draw_offset
  draw_ids <- unit$from:unit$to
  done <- 0L
  while (length(active) > 0L && done < length(draw_ids)) {
    m <- as.integer(min(length(draw_ids) - done,
                        max(1L, ceiling(NULL_ROUND_CELLS / length(active)))))
    n_active <- length(active)
    search <- if (isTRUE(shared$search)) {
      list(threshold = threshold[active], skip = rep(FALSE, n_active), exact_value = FALSE)
    }
    # Each covariate keeps its own stream wherever it sits among the rows.
    t <- null_stats(list(pooled = pooled[active, , drop = FALSE]), shared,
                    as.integer(key_first + active - 1L), draw_ids[done + seq_len(m)],
                    draw_offset, n_active, search)
    # As in null_unit(): a missing null statistic counts as exceeding.
    hit <- is.na(t) | t >= threshold[active]
    drawn <- is.na(t) | t > -Inf
    e <- exceed[active]
    v <- valid[active]
    live <- rep(TRUE, n_active)
    for (i in seq_len(m)) {
      e <- e + (hit[, i] & live)
      v <- v + (drawn[, i] & live)
      live <- live & e < h
    }
    exceed[active] <- e
    valid[active] <- v
    stopped[active] <- !live
    active <- active[live]
    done <- done + m
  }
  list(exceed = exceed, valid = valid, stopped = stopped)
}

# Null statistics held at once by one unit (8 MB of doubles).
NULL_SLAB_CELLS <- 2^20

# The null statistics of the draws `draws` of the pooled sorted rows: a
# covariates x draws matrix, column i the best score of relabelling
# draws[i] as max_score() gives it. The compiled routine relabels and takes
# the maximum beside the engine (null_max()); while the core prints its
# progress lines (verbose >= 2) each relabelling goes through taviccore()
# instead, so that they still come.
# With `threshold`, only the two tallies of null_max() (the compiled path
# only, see compiled_null()).
null_stats <- function(pooled, shared, key_first, draw_ids, draw_offset, ncov, search = NULL,
                       threshold = NULL) {
  random <- is.null(shared$relabellings)
  order <- if (!random && shared$fwer) pooled$order else NULL
  if (is.null(search) && compiled_null(shared)) {
    if (random) {
      return(null_max(pooled$pooled, shared$sizes, NULL, NULL, shared$seed, key_first,
                      draw_ids + draw_offset, shared$problem, shared$perms, shared$batch,
                      threshold))
    }
    return(null_max(pooled$pooled, shared$sizes, shared$relabellings, order, NULL, NULL, draw_ids,
                    shared$problem, shared$perms, shared$batch, threshold))
  }
  t <- matrix(NA_real_, ncov, length(draw_ids))
  for (i in seq_along(draw_ids)) {
    d <- draw_ids[i]
    rows <- if (random) {
      relabel_random(pooled$pooled, shared$sizes, shared$seed, key_first, d + draw_offset)
    } else {
      relabel(pooled$pooled, shared$sizes, shared$relabellings[d, ], order)
    }
    t[, i] <- if (is.null(search)) {
      max_score(rows, shared$problem, shared$perms, ncov, shared$batch)
    } else {
      search_null_statistic(rows, shared$problem, shared$perms, ncov, search$threshold,
                            search$skip, exact_value = search$exact_value)
    }
  }
  t
}

# Whether the null statistics come from the compiled routine: always, except
# while the core prints its own progress lines.
compiled_null <- function(shared) isTRUE(shared$problem$core_verbose == 0L)

# A resample counts by how much of its tied best it shares with the data's:
# with T the orderings tied for best in the data and R those of the resample,
# |T and R| / (|T| |R|), the chance that one ordering drawn at random from
# each is the same. A resample whose best is the data's alone counts 1, one
# whose best ties two orderings with it 1/2. No rule that picks one of the
# tied orderings (the first in the orderings' order, which depends on the
# groups' names) enters. The tied sets come from the top lists of both
# paths, the batched core's and the search's, which list the first
# STABILITY_TIES tied orderings: beyond that many ties the count covers
# those listed.
STABILITY_TIES <- 24L

stability_unit <- function(unit, shared) {
  input <- shared$input
  best <- unit$slice$best_index
  observed <- best_set(gather_chunk(input, unit$first, unit$last), shared, unit$n)
  stable <- numeric(unit$n)
  for (s in unit$from:unit$to) {
    rows <- gather_chunk_columns(input, shared$resample[[s]], unit$first, unit$last)
    stable <- stable + shared_best(observed, best_set(rows, shared, unit$n))
  }
  stable[is.na(best)] <- NA_real_
  list(stable = stable)
}

# The orderings tied for best of prepared rows, the first STABILITY_TIES of
# them: list(index, n), index NA past the tied ones, n how many tie (0 where
# every score is -Inf or missing).
best_set <- function(rows, shared, ncov) {
  keep <- as.integer(min(STABILITY_TIES, ordering_count(shared$perms)))
  top <- if (isTRUE(shared$search)) {
    search_best(rows, shared$problem, shared$perms, ncov, keep)
  } else {
    score_best(rows, shared$problem, shared$perms, ncov, top = keep, batch = shared$batch)
  }
  n <- top$n_best
  n[is.na(n)] <- 0L
  index <- top$index
  index[col(index) > n] <- NA
  list(index = index, n = n)
}

# Each covariate's share of the tied best of `observed` in that of
# `resample` (see stability_unit()).
shared_best <- function(observed, resample) {
  both <- numeric(length(observed$n))
  for (j in seq_len(ncol(observed$index))) {
    for (l in seq_len(ncol(resample$index))) {
      same <- observed$index[, j] == resample$index[, l]
      both <- both + (!is.na(same) & same)
    }
  }
  out <- both / (as.double(observed$n) * resample$n)
  out[observed$n == 0 | resample$n == 0] <- 0
  out
}

# ---- the tally and the result ---------------------------------------------------

# Under the pooled null, the covariates of tie classes too small to pool
# usefully (fewer than FALLBACK_DRAWS relabellings in the class) are
# tested on their own relabellings instead: the draws they had in the
# second pass and up to plan$fallback more, FALLBACK_DRAWS in all, stopped
# at the NULL_EXCEEDANCES-th exceedance as under the covariate null (a
# covariate that reaches it in the second pass stops there, and draws no
# more). The extra draws run on those covariates' rows alone, each from the
# stream of (seed, FALLBACK_KEY + its place among them, draw), which no
# other draw uses and which no plan or chunk size changes.
fallback_pass <- function(tally, obs, plan, shared, chunk_size, verbose) {
  tally$fallback <- rep(FALSE, length(obs$stat))
  if (plan$fallback == 0L) {
    return(tally)
  }
  # Decided on draws, not on the statistics that could be tested: a class
  # of many covariates whose relabellings are often impossible still pools
  # more statistics than the same share of FALLBACK_DRAWS own draws would give.
  rows <- which(!is.na(tally$size) & tally$pool_draws < FALLBACK_DRAWS)
  if (length(rows) == 0L) {
    return(tally)
  }
  own_stop <- tally$own$stop_size[rows]
  done <- !is.na(own_stop)
  shared$input <- subset_input(shared$input, rows)
  shared$relabellings <- NULL
  shared$fwer <- FALSE
  shared$pooled_null <- FALSE
  shared$stop_positions <- FALSE
  sizing <- test_chunk_sizes(chunk_size, length(rows), plan$sizes, plan$nperm,
                             plan$fallback, 0L)
  chunks <- make_chunks(length(rows), sizing$draws)
  sub_plan <- plan
  sub_plan$draws <- plan$fallback
  sub_plan$stability <- 0L
  sub_plan$early <- TRUE
  # A covariate stopped in the second pass starts at the stop (so draws no
  # more); the others with the second pass's counts.
  exceed <- tally$own$exceed[rows]
  size <- tally$own$size[rows]
  exceed[done] <- NULL_EXCEEDANCES
  size[done] <- own_stop[done]
  units <- make_units(chunks, sub_plan, list(threshold = obs$threshold[rows],
                                             skip = rep(FALSE, length(rows)),
                                             index = obs$index[rows],
                                             exceed = exceed, valid = size))
  for (i in seq_along(units)) {
    units[[i]]$key_offset <- FALLBACK_KEY - 1L
    units[[i]]$draw_offset <- plan$draws
  }
  if (verbose >= 1L) {
    message(sprintf("[info] %d covariates in small tie classes: up to %d more relabellings each, %d units",
                    length(rows), plan$fallback, length(units)))
  }
  parts <- run_chunks(units, test_unit, shared)
  stopped <- logical(length(rows))
  for (i in seq_along(parts)) {
    at <- units[[i]]$first:units[[i]]$last
    exceed[at] <- parts[[i]]$exceed
    size[at] <- parts[[i]]$valid
    stopped[at] <- parts[[i]]$stopped
  }
  tally$exceed[rows] <- exceed
  tally$size[rows] <- size
  tally$stopped[rows] <- stopped
  tally$fallback[rows] <- TRUE
  tally
}

# The prepared input (see prepare_data()) holding only the covariates
# `rows`, renumbered 1..length(rows).
subset_input <- function(input, rows) {
  cut <- function(m) {
    m <- m[rows, , drop = FALSE]
    dimnames(m) <- NULL
    m
  }
  input$x <- if (is.null(input$cols)) lapply(input$x, cut) else cut(input$x)
  input$ncov <- length(rows)
  input$rownames <- NULL
  input$offset <- NULL
  # Their ties are broken as in the whole input: by their own numbers.
  input$key_rows <- if (is.null(input$key_rows)) as.integer(rows) else input$key_rows[rows]
  input
}

# The per-covariate counts from the units: null statistics at or above each
# threshold (pooled within each tie class, or the covariate's own), and how
# many null statistics each p-value rests on; the largest null statistic of
# every draw (maxT); the bootstrap hits.
tally_units <- function(parts, units, plan, obs) {
  ncov <- length(obs$stat)
  draws <- plan$draws
  exceed <- numeric(ncov)
  valid <- numeric(ncov)
  stable <- numeric(ncov)
  stopped <- rep(FALSE, ncov)
  # Under the pooled null, the null statistics counted up to and with each
  # covariate's NULL_EXCEEDANCES-th exceedance among its own draws, where
  # the second pass reaches it (the units of a chunk come in draw order).
  stop_valid <- rep(NA_real_, ncov)
  max_null <- rep(-Inf, draws)
  pool <- vector("list", length(parts))
  for (i in seq_along(parts)) {
    u <- units[[i]]
    part <- parts[[i]]
    at <- u$first:u$last
    if (u$kind == "null") {
      if (!is.null(part$nth)) {
        need <- NULL_EXCEEDANCES - exceed[at]
        now <- which(!is.na(need) & need >= 1 & need <= part$exceed)
        stop_valid[at[now]] <- valid[at[now]] + part$nth[cbind(now, need[now])]
      }
      if (isTRUE(u$sequential)) {
        stopped[at] <- part$stopped
      }
      exceed[at] <- exceed[at] + part$exceed
      valid[at] <- valid[at] + part$valid
      if (plan$fwer) {
        d <- u$from:u$to
        max_null[d] <- pmax(max_null[d], part$max_null)
      }
      if (plan$null == "pooled") {
        cls <- obs$class[at]
        in_pool <- !is.na(cls)
        v <- part$pool_stats[in_pool, , drop = FALSE]
        # A missing null statistic counts as exceeding, as for one covariate;
        # a relabelling that no ordering fits (-Inf) is no draw of the
        # statistic's null given that the covariate can be tested.
        v[is.na(v)] <- Inf
        vc <- rep.int(cls[in_pool], ncol(v))
        drawn <- which(v > -Inf)
        pool[[i]] <- list(value = v[drawn], class = vc[drawn])
      }
    } else {
      stable[at] <- stable[at] + part$stable
    }
  }
  size <- valid
  own <- list(exceed = exceed, size = valid, stop_size = stop_valid)
  if (plan$null == "pooled") {
    pooled <- pooled_exceed(pool, obs$class, obs$threshold)
    exceed <- pooled$exceed
    size <- pooled$size
  }
  size[obs$skip] <- NA_real_
  # The draws behind each covariate's pool: its class's covariates times the
  # relabellings of each (what the pool would hold if every draw could be
  # tested), which fallback_pass() compares with its own draws.
  pool_draws <- rep(NA_real_, ncov)
  if (plan$null == "pooled") {
    cls <- obs$class
    members <- tabulate(cls[!is.na(cls)], max(c(0L, cls), na.rm = TRUE))
    pool_draws[!is.na(cls)] <- members[cls[!is.na(cls)]] * as.double(draws)
  }
  list(exceed = exceed, own = own, size = size, pool_draws = pool_draws,
       max_null = max_null, stable = stable, stopped = stopped)
}

# For each covariate of a tie class, how many pooled null statistics of its
# class are at or above its threshold, and how many the class has: one
# radix order of (class, value), thresholds before equal values.
pooled_exceed <- function(pool, class, threshold) {
  value <- unlist(lapply(pool, `[[`, "value"), use.names = FALSE)
  pclass <- unlist(lapply(pool, `[[`, "class"), use.names = FALSE)
  pool <- NULL
  ncov <- length(class)
  exceed <- rep(NA_real_, ncov)
  size <- rep(NA_real_, ncov)
  tested <- which(!is.na(class))
  if (length(tested) == 0L) {
    return(list(exceed = exceed, size = size))
  }
  np <- length(value)
  all_class <- c(pclass, class[tested])
  kind <- c(rep.int(1L, np), rep.int(0L, length(tested)))
  o <- order(all_class, c(value, threshold[tested]), kind, method = "radix")
  value <- pclass <- NULL
  sorted_kind <- kind[o]
  below <- cumsum(sorted_kind)
  per_class <- tabulate(all_class[kind == 1L], max(all_class))
  ends <- cumsum(per_class)
  at <- which(sorted_kind == 0L)
  who <- o[at] - np
  exceed[tested[who]] <- ends[class[tested[who]]] - below[at]
  size[tested] <- per_class[class[tested]]
  list(exceed = exceed, size = size)
}

test_result <- function(obs, tally, plan, input, perms, B) {
  draws <- plan$draws
  exact <- plan$exact
  skip <- obs$skip
  size <- tally$size
  # Besag and Clifford's sequential p-value where a covariate's own draws
  # stopped at the NULL_EXCEEDANCES-th exceedance after `size` of them.
  p <- if (exact) tally$exceed / size else (1 + tally$exceed) / (size + 1)
  stopped <- tally$stopped & !skip
  p[stopped] <- NULL_EXCEEDANCES / size[stopped]
  p[skip] <- NA_real_
  index <- obs$index
  index[obs$untestable] <- NA_integer_
  names_at <- sort(unique(index[!is.na(index)]))
  ordering <- ordering_names(ordering_rows(perms, names_at), input$labels)[match(index, names_at)]
  n_best <- obs$n_best
  n_best[obs$untestable] <- NA_integer_
  q <- stats::p.adjust(p, method = "BH")
  out <- data.frame(ordering = ordering, score = obs$best,
                    margin = score_margin(obs$best, obs$second, n_best), n_best = n_best,
                    p.value = p, q.value = q, null.size = size,
                    stringsAsFactors = FALSE)
  if (plan$fwer) {
    # As the p-values, conditional on testability: a relabelling under which
    # no tested covariate has a possible ordering (maximum -Inf) is no draw.
    # A missing maximum counts as exceeding. The adjusted p-value is never
    # below the covariate's own.
    known <- sort(tally$max_null[!is.na(tally$max_null)], method = "radix")
    counted <- sum(known > -Inf) + sum(is.na(tally$max_null))
    ge <- length(known) - findInterval(obs$threshold, known, left.open = TRUE) +
      sum(is.na(tally$max_null))
    out$fwer <- pmax(if (exact) ge / counted else (1 + ge) / (counted + 1), p)
    out$fwer[skip] <- NA_real_
  }
  if (plan$stability > 0L) {
    out$stability <- tally$stable / plan$stability
    out$stability[skip] <- NA_real_
  }
  rownames(out) <- input$rownames
  if (!exact) warn_resolution(p, q, size, plan, stopped)
  attr(out, "B") <- B
  attr(out, "null") <- plan$null
  attr(out, "relabellings") <- draws
  attr(out, "exact") <- exact
  attr(out, "tolerance") <- TIE_TOLERANCE
  attr(out, "stability") <- plan$stability
  attr(out, "orderings") <- perms
  as_tavi_tests(out)
}

# Warns when the relabellings, not the data, keep every q-value above
# Q_RESOLUTION: more covariates sit at the smallest p-value their null
# statistics can give than chance puts there (about one in size + 1 under
# the null), and even their q-value is above it. A covariate whose draws
# stopped early is not at that smallest p-value, and would have reached it
# by chance as often as with all its draws (about one in plan$draws + 1).
warn_resolution <- function(p, q, size, plan, stopped) {
  tested <- which(!is.na(p))
  floor_p <- 1 / (ifelse(stopped[tested], plan$draws, size[tested]) + 1)
  at_floor <- tested[p[tested] <= floor_p * (1 + 1e-9)]
  by_chance <- sum(floor_p)
  if (length(at_floor) <= 2 * by_chance + 1) {
    return(invisible(NULL))
  }
  best_q <- min(q[at_floor])
  if (best_q <= Q_RESOLUTION) {
    return(invisible(NULL))
  }
  warning(warningCondition(
    sprintf("the smallest q-value these relabellings can give is %s, above %s: %d of %d tested covariates have the smallest p-value their %s null statistics can give (%s). Use a larger `B`%s",
            format(signif(best_q, 3)), format(Q_RESOLUTION), length(at_floor), length(tested),
            format(min(size[at_floor]), big.mark = ",", scientific = FALSE),
            format(signif(min(p[at_floor]), 3)),
            if (plan$null == "covariate") " or null = \"pooled\"" else ""),
    class = "tavi_warning_resolution"))
}
