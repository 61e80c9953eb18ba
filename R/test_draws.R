# test_orderings(), the draws: the relabellings and resamples (what they
# are, how they are dealt into units), the work of one unit, and the
# further draws of small tie classes under the pooled null.

# The shared relabellings, one per row: all of them when enumerated, else
# with fwer = TRUE the random column relabellings (drawn here, from R's
# generator), else none.
draw_relabellings <- function(draw_plan) {
  if (draw_plan$exact) {
    return(enumerate_relabellings(draw_plan$sizes))
  }
  if (!draw_plan$fwer) {
    return(NULL)
  }
  start <- rep.int(seq_along(draw_plan$sizes), draw_plan$sizes)
  relabellings <- matrix(0L, nrow = draw_plan$relabelling_rows, ncol = length(start))
  for (b in seq_len(draw_plan$relabelling_rows)) relabellings[b, ] <- sample(start)
  relabellings
}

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
make_units <- function(chunks, draw_plan, obs) {
  units <- list()
  for (ch in chunks) {
    per <- unit_draws(ch$n, draw_plan$sizes, draw_plan$nperm, draw_plan$unit_seconds)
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
                   slice = slice, sequential = kind == "null" && isTRUE(draw_plan$early)))
      })
    }
    # A stopping unit draws its chunk's relabellings in order: all of them.
    null_per <- if (isTRUE(draw_plan$early)) draw_plan$draws else per
    units <- c(units, add("null", draw_plan$draws, null_per), add("stability", draw_plan$stability, per))
  }
  for (i in seq_along(units)) units[[i]]$index <- i
  units
}

# ---- the work of one chunk or unit --------------------------------------------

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
  tallies <- is.null(max_null) && is.null(pool_stats) && is.null(search)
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
    m <- round_draws(length(draw_ids) - done, length(active), NULL_ROUND_CELLS)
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
    # Only the draws up to each covariate's stop count.
    stop <- stop_round(hit, exceed[active], h)$stop
    live <- is.na(stop)
    counted <- col(hit) <= ifelse(live, m, stop)
    e <- exceed[active] + rowSums(hit & counted)
    v <- valid[active] + rowSums(drawn & counted)
    exceed[active] <- e
    valid[active] <- v
    stopped[active] <- !live
    active <- active[live]
    done <- done + m
  }
  list(exceed = exceed, valid = valid, stopped = stopped)
}

# The null statistics of the draws `draws` of the pooled sorted rows: a
# covariates x draws matrix, column i the best score over the orderings of
# relabelling draws[i] (NA/NaN skipped, NA where every ordering is missing,
# log zero as -Inf). The compiled routine relabels and takes the maximum
# beside the engine (null_max()), whatever `verbose` is: the core's own
# progress lines come from the calls of taviccore() (the observed pass, the
# resamples), not from the relabellings. With `threshold`, only the two
# tallies of null_max(). Under the search (`search`, from seven groups on)
# each relabelling is made and searched in turn (search_null_statistic()).
null_stats <- function(pooled, shared, key_first, draw_ids, draw_offset, ncov, search = NULL,
                       threshold = NULL) {
  random <- is.null(shared$relabellings)
  order <- if (!random && shared$fwer) pooled$order else NULL
  if (is.null(search)) {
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
    t[, i] <- search_null_statistic(rows, shared$problem, shared$perms, ncov, search$threshold,
                                    search$skip, exact_value = search$exact_value)
  }
  t
}

# A resample counts by how much of its tied best it shares with the data's:
# with T the orderings tied for best in the data and R those of the resample,
# |T and R| / (|T| |R|), the chance that one ordering drawn at random from
# each is the same. A resample whose best is the data's alone counts 1, one
# whose best ties two orderings with it 1/2. No rule that picks one of the
# tied orderings (the first in the orderings' order, which depends on the
# groups' names) enters. The tied sets come from the top lists of both
# paths, the batched core's and the search's, which list the first
# STABILITY_TIES tied orderings.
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
  found <- if (isTRUE(shared$search)) {
    search_best(rows, shared$problem, shared$perms, ncov, keep)
  } else {
    score_best(rows, shared$problem, shared$perms, ncov, top = keep, batch = shared$batch)
  }
  n <- found$n_best
  n[is.na(n)] <- 0L
  index <- found$index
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

# Under the pooled null, the covariates of tie classes too small to pool
# usefully (fewer than FALLBACK_DRAWS relabellings in the class) are
# tested on their own relabellings instead: the draws they had in the
# second pass and up to draw_plan$fallback more, FALLBACK_DRAWS in all, stopped
# at the NULL_EXCEEDANCES-th exceedance as under the covariate null (a
# covariate that reaches it in the second pass stops there, and draws no
# more). The extra draws run on those covariates' rows alone, each from the
# stream of (seed, FALLBACK_KEY + its place among them, draw), which no
# other draw uses and which no plan or chunk size changes.
fallback_pass <- function(tally, obs, draw_plan, shared, chunk_size, verbose) {
  tally$fallback <- rep(FALSE, length(obs$stat))
  if (draw_plan$fallback == 0L) {
    return(tally)
  }
  # Decided on draws, not on the statistics that could be tested: a class
  # of many covariates whose relabellings are often impossible still pools
  # more statistics than the same share of FALLBACK_DRAWS own draws would give.
  rows <- which(!is.na(tally$null_size) & tally$pool_draws < FALLBACK_DRAWS)
  if (length(rows) == 0L) {
    return(tally)
  }
  own_stop <- tally$own$stop_null_size[rows]
  done <- !is.na(own_stop)
  shared$input <- subset_input(shared$input, rows)
  shared$relabellings <- NULL
  shared$fwer <- FALSE
  shared$pooled_null <- FALSE
  shared$stop_positions <- FALSE
  sizing <- test_chunk_sizes(chunk_size, length(rows), draw_plan$sizes, draw_plan$nperm,
                             draw_plan$fallback, 0L)
  chunks <- make_chunks(length(rows), sizing$draws)
  sub_plan <- draw_plan
  sub_plan$draws <- draw_plan$fallback
  sub_plan$stability <- 0L
  sub_plan$early <- TRUE
  # A covariate stopped in the second pass starts at the stop (so draws no
  # more); the others with the second pass's counts.
  exceed <- tally$own$exceed[rows]
  null_size <- tally$own$null_size[rows]
  exceed[done] <- NULL_EXCEEDANCES
  null_size[done] <- own_stop[done]
  units <- make_units(chunks, sub_plan, list(threshold = obs$threshold[rows],
                                             skip = rep(FALSE, length(rows)),
                                             index = obs$index[rows],
                                             exceed = exceed, valid = null_size))
  for (i in seq_along(units)) {
    units[[i]]$key_offset <- FALLBACK_KEY - 1L
    units[[i]]$draw_offset <- draw_plan$draws
  }
  if (verbose >= 1L) {
    message(sprintf("[info] %d covariates in small tie classes: up to %d more relabellings each, %d units",
                    length(rows), draw_plan$fallback, length(units)))
  }
  parts <- run_chunks(units, test_unit, shared)
  stopped <- logical(length(rows))
  for (i in seq_along(parts)) {
    at <- units[[i]]$first:units[[i]]$last
    exceed[at] <- parts[[i]]$exceed
    null_size[at] <- parts[[i]]$valid
    stopped[at] <- parts[[i]]$stopped
  }
  tally$exceed[rows] <- exceed
  tally$null_size[rows] <- null_size
  tally$stopped[rows] <- stopped
  tally$fallback[rows] <- TRUE
  tally
}
