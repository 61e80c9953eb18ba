# The exact search for the best orderings (src/search.cpp): a walk of the
# tree of ordering prefixes that skips the subtrees whose orderings cannot
# enter a covariate's top list. Its scores are the core's own, bit for bit,
# and its top list is the one fold_top() keeps over all orderings; it pays
# from about seven groups on, where the tree is large and most of it is
# skipped. How much is skipped depends on the data, so the work is counted
# in nodes visited (transitions and closes), estimated up front on a sample
# of covariates, and cut into calls of bounded work, between which an
# interrupt lands.

# From this many groups on top_orderings() searches all orderings (below
# it the batched core is as fast or faster: see bench/README.md).
SEARCH_MIN_GROUPS <- 7L
# All orderings are numbered in doubles: exact up to 18!.
MAX_SEARCH_GROUPS <- 18L
# A given set of orderings is searched through a trie of its rows when it
# is large enough for the tree to pay and small enough for the trie (about
# 24 bytes per row and group) to be cheap; otherwise the batched core
# scores it.
SEARCH_MIN_ROWS <- 1000
SEARCH_MAX_ROWS <- 2^18

# Rough seconds per node visited by the search, and per node of the whole
# tree for the batched core (which shares a prefix's rows only with the
# ordering before it, in blocks of covariates, with vector kernels), for
# k groups of n observations on average. Measured on the bench machine at
# 7 to 9 groups of 3 to 40 observations (bench/search.R, bench/README.md):
# a visited node also pays for the cheap bounds of its up to k children.
# Used only for estimates: the choice between the two, chunk sizes and the
# up-front refusal. No result depends on them.
search_node_seconds <- function(sizes) {
  n <- mean(as.double(sizes))
  (40 + 4 * length(sizes) + 0.045 * n * n) * 1e-9
}
# Seconds per covariate of the search: its nodes, and the table of the walk
# bound, k (k - 1) (k - 2) n^2 sums made once per covariate.
search_covariate_seconds <- function(nodes, sizes) {
  k <- length(sizes)
  n <- mean(as.double(sizes))
  nodes * search_node_seconds(sizes) + k * (k - 1) * max(k - 2, 1) * n * n * 0.5e-9
}
batched_node_seconds <- function(sizes) {
  n <- mean(as.double(sizes))
  (10 + 0.04 * n * n) * 1e-9
}
# Work per compiled call: about a tenth of a second, so that an interrupt
# waits no longer than that.
SEARCH_PIECE_NODES <- 2^22
# The up-front estimate: the search of this many covariates, spread over the
# input, visiting at most this many nodes.
SEARCH_PILOT_COVARIATES <- 32L
SEARCH_PILOT_NODES <- 2^24
# A search estimated to take longer than this (sequential) is refused,
# unless option tavi.max_search_seconds says otherwise.
SEARCH_MAX_SECONDS <- 24 * 3600

search_max_seconds <- function() {
  seconds_option(getOption("tavi.max_search_seconds"), "tavi.max_search_seconds",
                 SEARCH_MAX_SECONDS)
}

# Whether top_orderings() searches `perms` (lex_orderings() or a matrix):
# "search", "batched", or "measure" where either may win and the estimate
# decides (search_pays()). Beyond the batched core's reach (all orderings
# of more than 10 groups) it is always the search. Option tavi.search (TRUE
# or FALSE) forces the choice, for tests and benchmarks.
search_mode <- function(k, perms) {
  opt <- getOption("tavi.search")
  if (is.logical(opt) && length(opt) == 1L && !is.na(opt)) {
    return(if (opt && k >= 2L && (is.matrix(perms) || k <= MAX_SEARCH_GROUPS)) "search"
           else "batched")
  }
  if (k < SEARCH_MIN_GROUPS) {
    return("batched")
  }
  if (!is.matrix(perms)) {
    return(if (k > MAX_ALL_ORDERINGS_K) "search" else "measure")
  }
  if (nrow(perms) >= SEARCH_MIN_ROWS && nrow(perms) <= SEARCH_MAX_ROWS) "measure" else "batched"
}

# Whether the estimated search costs less than the batched core's pass
# over the whole tree.
search_pays <- function(estimate, sizes, k, perms) {
  search_covariate_seconds(estimate$per_covariate, sizes) <
    search_tree_nodes(k, perms) * batched_node_seconds(sizes)
}

# One compiled call over covariates from..ncov of prepared rows (see
# gather_chunk()), stopping after the covariate at which `max_nodes` nodes
# are reached, or abandoning the covariate that reaches `abandon_nodes`.
# With `threshold` (one value per covariate) it is the exceed form.
search_call <- function(rows, problem, perms, keep, tolerance = 0, threshold = NULL,
                        from = 1L, max_nodes = Inf, abandon_nodes = Inf, cap = NULL) {
  .Call("tavi_search", rows, problem$sizes, problem$lpr, problem$upr,
        if (is.matrix(perms)) perms else NULL, as.integer(c(keep, cap)), as.double(tolerance),
        threshold, as.integer(from), as.double(c(max_nodes, abandon_nodes)),
        isTRUE(problem$strict), PACKAGE = "Tavi")
}

# The top list (list(value, index), as fold_top() keeps it: log zero as
# -Inf) of prepared rows over `perms`, searched in calls of bounded work;
# `after_piece` is called after each call. Also returns the nodes visited
# per covariate.
#
# With a `tolerance` above 0 it also returns, per covariate, the near ties
# of the list's last place (`candidate_value`, `candidate_index`, and their
# number in `candidates`, -1 where there were too many to keep): every
# ordering whose finite score is at least v - tolerance max(1, |v|), v the
# last place's score. A rule that ties scores within a relative tolerance t
# picks its list from the top list and these, given tolerance >= 2 t; a row
# with -1 needs all its orderings scored.
search_top <- function(rows, problem, perms, ncov, keep, after_piece = NULL,
                       tolerance = 0, cap = NULL) {
  value <- matrix(NA_real_, ncov, keep)
  index <- matrix(NA_real_, ncov, keep)
  nodes <- rep(NA_real_, ncov)
  near <- NULL
  from <- 1L
  while (from <= ncov) {
    res <- search_call(rows, problem, perms, keep, tolerance = tolerance, from = from,
                       max_nodes = SEARCH_PIECE_NODES, cap = cap)
    d <- res$done
    at <- from - 1L + seq_len(d)
    value[at, ] <- res$value[seq_len(d), , drop = FALSE]
    index[at, ] <- res$index[seq_len(d), , drop = FALSE]
    nodes[at] <- res$nodes[seq_len(d)]
    if (tolerance > 0) {
      if (is.null(near)) {
        cap <- ncol(res$candidate_value)
        near <- list(candidate_value = matrix(NA_real_, ncov, cap),
                     candidate_index = matrix(NA_real_, ncov, cap),
                     candidates = rep(NA_integer_, ncov))
      }
      near$candidate_value[at, ] <- res$candidate_value[seq_len(d), , drop = FALSE]
      near$candidate_index[at, ] <- res$candidate_index[seq_len(d), , drop = FALSE]
      near$candidates[at] <- res$candidates[seq_len(d)]
    }
    from <- from + d
    if (!is.null(after_piece)) after_piece()
  }
  value[which(value < LOG_ZERO_LIMIT)] <- -Inf
  if (ordering_count(perms) <= .Machine$integer.max) {
    storage.mode(index) <- "integer"
    if (!is.null(near)) storage.mode(near$candidate_index) <- "integer"
  }
  c(list(value = value, index = index, nodes = nodes), near)
}

# Whether some ordering of `perms` scores at least threshold[c] (log zero
# as -Inf) at covariate c; NA where the threshold is NA. Stops at the first
# such ordering.
search_exceed <- function(rows, problem, perms, ncov, threshold) {
  reached <- rep(NA, ncov)
  threshold <- as.double(threshold)
  from <- 1L
  while (from <= ncov) {
    res <- search_call(rows, problem, perms, 1L, threshold = threshold, from = from,
                       max_nodes = SEARCH_PIECE_NODES)
    at <- from - 1L + seq_len(res$done)
    reached[at] <- res$reached[seq_len(res$done)]
    from <- from + res$done
  }
  reached
}

# Nodes of the whole tree: what an exhaustive walk visits per covariate
# (transitions and closes, the first group's row being free).
search_tree_nodes <- function(k, perms) {
  if (is.matrix(perms)) {
    return(as.double(nrow(perms)) * (k - 1))
  }
  sum(vapply(2:k, function(d) prod(seq.int(k - d + 1, k)), numeric(1)))
}

# The up-front estimate of the search's work: nodes per covariate, measured
# on a sample of covariates spread over the input (at most
# SEARCH_PILOT_NODES in all). list(per_covariate, covariates, partial),
# where `partial` says a covariate was abandoned (the figure is then a
# floor).
search_estimate <- function(input, problem, perms, keep) {
  ncov <- input$ncov
  at <- unique(as.integer(round(seq(1, ncov, length.out = min(ncov, SEARCH_PILOT_COVARIATES)))))
  parts <- lapply(at, function(i) gather_chunk(input, i, i))
  rows <- lapply(seq_along(input$sizes), function(g) {
    do.call(rbind, lapply(parts, `[[`, g))
  })
  res <- search_call(rows, problem, perms, keep, max_nodes = SEARCH_PILOT_NODES,
                     abandon_nodes = SEARCH_PILOT_NODES)
  d <- res$done
  # A covariate run but not done was abandoned; one not run was never begun.
  partial <- d < length(at) && !is.na(res$nodes[d + 1L])
  seen <- d + partial
  total <- sum(res$nodes[seq_len(seen)])
  # The share of the covariates done that have a possible ordering (for the
  # word before a long test: see test_search_work()).
  best <- res$value[seq_len(d), 1L]
  list(per_covariate = total / max(seen, 1), covariates = seen, partial = partial,
       possible = if (d > 0L) mean(best >= LOG_ZERO_LIMIT) else 1)
}

# Refuses a search whose estimate is beyond SEARCH_MAX_SECONDS, with the
# numbers.
check_search_work <- function(estimate, ncov, k, perms, keep, input_sizes) {
  seconds <- search_covariate_seconds(estimate$per_covariate, input_sizes) * ncov
  limit <- search_max_seconds()
  if (seconds <= limit) {
    return(invisible(seconds))
  }
  nperm <- ordering_count(perms)
  big <- function(x) format(signif(x, 3), big.mark = ",", scientific = FALSE)
  tavi_stop("too_large", "the search for the top %d of %s orderings of %d groups would visit %s%s nodes per covariate (estimated on %d covariate%s), %s for %s covariates, more than the %s allowed (option tavi.max_search_seconds); score fewer covariates per call, pass `orderings` with fewer orderings, or use fewer groups",
            keep, format(nperm, big.mark = ",", scientific = FALSE), k,
            if (estimate$partial) "at least " else "about ",
            big(estimate$per_covariate), estimate$covariates,
            if (estimate$covariates == 1) "" else "s", format_seconds(seconds),
            format(ncov, big.mark = ",", scientific = FALSE),
            format_seconds(limit))
}

format_seconds <- function(s) {
  if (s < 120) sprintf("%.3g s", s) else if (s < 7200) sprintf("%.3g min", s / 60)
  else sprintf("%.3g hours", s / 3600)
}

# top_orderings() by the search: the same intake, refusals, chunks and
# result, with the work estimated up front where it matters (a chunk size to
# choose, or a tree too large to be sure of).
search_orderings <- function(job, perms, top, keep, chunk_size, na, verbose,
                             estimate = NULL) {
  ncov <- job$input$ncov
  sizes <- job$input$sizes
  k <- length(sizes)
  nperm <- ordering_count(perms)
  check_fits(top_bytes(ncov, keep, top), sizes,
             sprintf("the top %d orderings of %s covariates", keep, ncov),
             "ask for a smaller `top`, or score fewer covariates per call")
  problem <- core_problem(job)
  worst <- search_covariate_seconds(search_tree_nodes(k, perms), sizes) * ncov
  if (is.null(estimate) && ncov > 0L &&
      (is.null(chunk_size) || worst > search_max_seconds())) {
    estimate <- search_estimate(job$input, problem, perms, keep)
  }
  if (!is.null(estimate)) {
    check_search_work(estimate, ncov, k, perms, keep, sizes)
  }
  per <- if (is.null(estimate)) search_tree_nodes(k, perms) else estimate$per_covariate
  chunk_size <- chunk_size_for(chunk_size, ncov, 1e-6 + search_covariate_seconds(per, sizes),
                               8 * (sum(sizes) + 2 * keep))
  if (is.null(estimate) && ncov > 0L &&
      worst / max(1L, plan_workers(parallel_only = TRUE)) > long_call_seconds()) {
    # The tree's size alone says it may be long: measure before saying so.
    estimate <- search_estimate(job$input, problem, perms, keep)
    per <- estimate$per_covariate
  }
  announce_long_call("top_orderings()", ncov * search_covariate_seconds(per, sizes),
                     sprintf("%s (searched)", work_text(ncov, nperm, k)),
                     c(group_cuts(k, untested = FALSE), "a smaller `top`",
                       "pass `orderings` to rank fewer orderings"))
  chunks <- make_chunks(ncov, chunk_size)
  shared <- list(input = job$input, problem = problem, perms = perms, top = keep,
                 nchunks = length(chunks), chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Searching %d covariates over %s orderings in %d chunk%s%s",
                    ncov, format_count(nperm),
                    length(chunks), if (length(chunks) == 1L) "" else "s",
                    if (is.null(estimate)) "" else
                      sprintf(", about %s nodes per covariate of %s",
                              format(signif(estimate$per_covariate, 3), big.mark = ",",
                                     scientific = FALSE),
                              format(search_tree_nodes(k, perms), big.mark = ",",
                                     scientific = FALSE))))
  }
  parts <- run_chunks(chunks, search_chunk, shared)
  top_parts_frame(parts, keep, job, na, perms, top,
                  if (nperm <= .Machine$integer.max) integer(0) else numeric(0))
}

# One chunk of the search: gather and sort its rows once, then search them
# in calls of bounded work.
search_chunk <- function(chunk, shared, progress) {
  if (shared$chunk_verbose) {
    message(sprintf("[info] Chunk %d of %d started: covariates %d to %d",
                    chunk$index, shared$nchunks, chunk$first, chunk$last))
  }
  rows <- gather_chunk(shared$input, chunk$first, chunk$last)
  # Each call of bounded work shows as an update without a step, so that
  # progress handlers see the chunk moving; the step comes with the chunk.
  res <- search_best(rows, shared$problem, shared$perms, chunk$n, shared$top,
                     after_piece = function() progress(amount = 0))
  progress()
  res[c("value", "index", "n_best")]
}

# The tie-resolved top list of prepared rows by the search, as score_best()
# gives it over the same orderings (list(value, index, n_best, max)). The
# search is asked for twice the tie tolerance, so that every ordering tied
# with the best is either in its top list or among the near ties of the
# last place; resolve_ties() then settles the ties as everywhere else,
# reading those near ties where it would score the covariate again. A
# covariate with more near ties than the search keeps is searched again
# with more room (search_again()).
search_best <- function(rows, problem, perms, ncov, top, after_piece = NULL) {
  found <- search_top(rows, problem, perms, ncov, top, after_piece,
                      tolerance = 2 * TIE_TOLERANCE)
  acc <- found[c("value", "index")]
  out <- resolve_ties(acc, search_rescan(found, rows, problem, perms))
  out$max <- acc$value[, 1L]
  out
}

# The rescan of resolve_ties() for a search's result: the first `keep` tied
# orderings (in the orderings' order) and their number, from the top list
# and the near ties of each covariate, or from every ordering scored again
# where the near ties were too many to keep.
search_rescan <- function(found, rows, problem, perms) {
  function(at, floor, keep) {
    m <- length(at)
    value <- matrix(NA_real_, m, keep)
    index <- matrix(if (is.integer(found$index)) NA_integer_ else NA_real_, m, keep)
    count <- integer(m)
    full <- found$candidates[at] < 0L
    for (i in which(!full)) {
      r <- at[i]
      nc <- found$candidates[r]
      v <- c(found$value[r, ], found$candidate_value[r, seq_len(nc)])
      j <- c(found$index[r, ], found$candidate_index[r, seq_len(nc)])
      ok <- !is.na(v) & v >= floor[i] & !duplicated(j)
      v <- v[ok]
      j <- j[ok]
      o <- order(j)
      count[i] <- length(j)
      s <- seq_len(min(keep, length(j)))
      value[i, s] <- v[o][s]
      index[i, s] <- j[o][s]
    }
    for (i in which(full)) {
      again <- search_again(rows, problem, perms, at[i], floor[i], keep, ncol(found$value))
      value[i, ] <- again$value
      index[i, ] <- again$index
      count[i] <- again$count
    }
    list(value = value, index = index, count = count)
  }
}

# Near ties a covariate may keep when it is searched again (src/search.cpp's
# MAX_NEAR_TIES), and the factor by which the room grows each time.
SEARCH_MAX_NEAR_TIES <- 2^24
SEARCH_NEAR_TIES_GROWTH <- 16
# Bytes per near tie of such a search: three doubles of scratch and two of
# result.
SEARCH_NEAR_TIE_BYTES <- 40

# The rescan of one covariate (row `r` of prepared rows) whose near ties
# overflowed what the search keeps: it is searched again, alone, with
# SEARCH_NEAR_TIES_GROWTH times the room each time, until its near ties fit.
# Room for every ordering always fits, so this ends; only where that room
# is beyond SEARCH_MAX_NEAR_TIES or the memory the call may take are its
# orderings scored in full, a batch at a time (interruptible), and that only
# when the estimated seconds are within what a search may take (option
# tavi.max_search_seconds), else the call is refused with the numbers.
search_again <- function(rows, problem, perms, r, floor, keep, top) {
  one <- lapply(rows, function(m) m[r, , drop = FALSE])
  nperm <- ordering_count(perms)
  room <- (memory_limit() - core_work_bytes(problem$sizes)) / SEARCH_NEAR_TIE_BYTES
  most <- min(SEARCH_MAX_NEAR_TIES, nperm, max(room, 0))
  cap <- 4 * top + 64
  while (cap < most) {
    cap <- min(most, cap * SEARCH_NEAR_TIES_GROWTH)
    found <- search_top(one, problem, perms, 1L, top, tolerance = 2 * TIE_TOLERANCE,
                        cap = cap)
    if (found$candidates[1L] >= 0L) {
      return(search_rescan(found, one, problem, perms)(1L, floor, keep))
    }
  }
  seconds <- score_cost(problem$sizes, nperm)
  limit <- search_max_seconds()
  if (seconds > limit) {
    tavi_stop("too_large", "a covariate has more than %s orderings within the tie tolerance of its best, more than the search can keep, and scoring all %s orderings to count them would take about %s, more than the %s allowed (option tavi.max_search_seconds); pass `orderings` with fewer orderings, or leave such covariates out",
              format_count(cap), format_count(nperm), format_seconds(seconds),
              format_seconds(limit))
  }
  core_rescan(one, problem, perms, 4096L)(1L, floor, keep)
}

# ---- test_orderings() by the search ----------------------------------------------
#
# From SEARCH_MIN_GROUPS groups on test_orderings() finds its statistics by
# the search: the observed best ordering, margin and ties (search_best(),
# the same as score_best()), the bootstrap's best orderings alike, and for
# each relabelling the best score itself (the pooled null and the maxT
# adjustment need its value) or, under the covariate null without fwer,
# only whether it reaches the threshold, which the exceed form answers at
# the first ordering that does. Every answer is the batched path's, bit for
# bit, so the p-values are too.

# Whether test_orderings() searches `perms` (lex_orderings() or a matrix):
# where top_orderings() would search or measure (search_mode(); option
# tavi.search forces the choice either way).
test_searches <- function(k, perms) {
  search_mode(k, perms) != "batched"
}

# The orderings test_orderings() scores: all of them come from the intake
# as lex_orderings(), which the search walks without a matrix; the batched
# core needs the matrix, which exists up to MAX_ALL_ORDERINGS_K groups.
test_perms <- function(perms, searching) {
  if (is.matrix(perms) || searching) {
    return(perms)
  }
  if (perms$k > MAX_ALL_ORDERINGS_K) refuse_all_orderings(perms$k, MAX_ALL_ORDERINGS_K)
  all_orderings(perms$k)
}

# The orderings the result keeps as its attribute, the same object whichever
# path ran: the matrix of all orderings up to 9 groups (13 MB at 9), and
# lex_orderings(k) (list(k, n): all of them, in the order of all_orderings())
# beyond, where the matrix would take 145 MB or more for a result of a few
# columns per covariate. Orderings the user gave are kept as given.
test_stored_perms <- function(perms) {
  if (is.matrix(perms) || perms$k >= MAX_ALL_ORDERINGS_K) perms else all_orderings(perms$k)
}

# score_best() for test_orderings() (top two), by the search where the
# call searches.
test_best <- function(rows, shared, ncov) {
  top <- as.integer(min(2, ordering_count(shared$perms)))
  if (isTRUE(shared$search)) {
    search_best(rows, shared$problem, shared$perms, ncov, top)
  } else {
    score_best(rows, shared$problem, shared$perms, ncov, top = top, batch = shared$batch)
  }
}

# The null statistic of every covariate of relabelled rows, by the search,
# as null_unit() reads max_score(): the best score itself (NA where every
# ordering is missing, log zero as -Inf) where `exact_value`; otherwise
# only what null_unit() asks of it, whether it is missing, -Inf, at or
# above `threshold` or below it, is answered, and a value standing for it
# is returned: the threshold itself when some ordering reaches it (the
# exceed form, which stops there), NA, -Inf, or -.Machine$double.xmax for a
# finite statistic below the threshold (any finite statistic is at least
# that, so a threshold that one is below is above it). Covariates in `skip`
# (not tested) get NA in that form.
search_null_statistic <- function(rows, problem, perms, ncov, threshold, skip,
                                  exact_value) {
  if (exact_value) {
    return(search_top(rows, problem, perms, ncov, 1L)$value[, 1L])
  }
  out <- rep(NA_real_, ncov)
  thr <- as.double(threshold)
  thr[skip] <- NA_real_
  reached <- search_exceed(rows, problem, perms, ncov, thr)
  hit <- which(reached)
  out[hit] <- thr[hit]
  # Below the threshold: finite (some ordering at least the lowest finite
  # double), -Inf (some ordering scores at all), or missing.
  open <- which(!is.na(reached) & !reached)
  if (length(open)) {
    thr[] <- NA_real_
    thr[open] <- -.Machine$double.xmax
    finite <- search_exceed(rows, problem, perms, ncov, thr)[open]
    out[open[finite]] <- -.Machine$double.xmax
    rest <- open[!finite]
    if (length(rest)) {
      thr[] <- NA_real_
      thr[rest] <- -Inf
      any_score <- search_exceed(rows, problem, perms, ncov, thr)[rest]
      out[rest[any_score]] <- -Inf
    }
  }
  out
}

# The chunk sizes, units and up-front refusal of test_orderings() read its
# work as a number of orderings the batched core would score per covariate
# and draw (score_cost()); under the search that is the estimated search
# work, measured on a sample of covariates as observed and as relabelled
# once (the null pass's statistics are those of relabelled rows). A search
# whose estimate is beyond the allowed seconds (SEARCH_MAX_SECONDS, option
# tavi.max_search_seconds) is refused here, before any work, with the
# numbers.
test_search_work <- function(job, perms, draws, stability) {
  input <- job$input
  sizes <- input$sizes
  k <- length(sizes)
  ncov <- input$ncov
  if (ncov == 0L) {
    return(list(nperm = 1, seconds = 0))
  }
  problem <- core_problem(job)
  observed <- search_estimate(input, problem, perms, 2L)
  at <- unique(as.integer(round(seq(1, ncov, length.out = min(ncov, SEARCH_PILOT_COVARIATES)))))
  pooled <- lapply(at, function(i) pool_chunk(input, i, i)$pooled)
  pooled <- do.call(rbind, pooled)
  # A fixed stream: the estimate draws nothing from R's generator.
  rows <- relabel_random(pooled, as.integer(sizes), c(1L, 1L), 1L, 1L)
  res <- search_call(rows, problem, perms, 1L, max_nodes = SEARCH_PILOT_NODES,
                     abandon_nodes = SEARCH_PILOT_NODES)
  d <- res$done
  partial <- d < length(at) && !is.na(res$nodes[d + 1L])
  seen <- d + partial
  null_nodes <- sum(res$nodes[seq_len(seen)]) / max(seen, 1)
  null_possible <- if (d > 0L) mean(res$value[seq_len(d), 1L] >= LOG_ZERO_LIMIT) else 1
  per_draw <- search_covariate_seconds(null_nodes, sizes)
  per_observed <- search_covariate_seconds(observed$per_covariate, sizes)
  seconds <- ncov * (per_observed * (1 + stability) + per_draw * draws)
  limit <- search_max_seconds()
  if (seconds > limit) {
    big <- function(x) format(signif(x, 3), big.mark = ",", scientific = FALSE)
    tavi_stop("too_large", "the test over %s orderings of %d groups would search %s%s nodes per covariate for the observed statistic and %s%s per relabelling (estimated on %d covariate%s), %s for %s covariates and %s relabellings, more than the %s allowed (option tavi.max_search_seconds); test fewer covariates per call, use a smaller `B`, pass `orderings` with fewer orderings, or use fewer groups",
              format_count(ordering_count(perms)), k,
              if (observed$partial) "at least " else "about ", big(observed$per_covariate),
              if (partial) "at least " else "about ", big(null_nodes),
              length(at), if (length(at) == 1L) "" else "s", format_seconds(seconds),
              format_count(ncov), format_count(draws), format_seconds(limit))
  }
  # The batched core's orderings that cost as much as one search of a
  # relabelled covariate (see score_cost()).
  n <- mean(as.double(sizes))
  per_ordering <- score_cost(sizes, 1) - score_cost(sizes, 0)
  list(nperm = max(1, per_draw / per_ordering), seconds = seconds, per_draw = per_draw,
       per_observed = per_observed, possible = observed$possible,
       null_possible = null_possible)
}
