# score_orderings(): the scores of every ordering for every covariate, as one
# covariates x orderings matrix. The intake (intake.R) turns what the user
# has into the core's arguments; the chunk runner (chunks.R) scores the
# covariates chunk by chunk through the user's future plan; this file puts
# the result together.

score_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL,
                            chunk_size = NULL, na = c("error", "pass", "na"),
                            ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L) {
  na <- check_na(na)
  ties <- check_ties(ties)
  verbose <- check_verbose(verbose)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay),
                     fits = score_fits, ties = ties)
  ncov <- job$input$ncov
  perms <- job$perms
  chunk_size <- chunk_size_for(chunk_size, ncov, score_cost(job$input$sizes, nrow(perms)),
                               8 * (sum(job$input$sizes) + nrow(perms)))

  announce_long_call("score_orderings()", ncov * score_cost(job$input$sizes, nrow(perms)),
                     work_text(ncov, nrow(perms), length(job$input$sizes)),
                     c(group_cuts(length(job$input$sizes), untested = FALSE),
                       "top_orderings(), which keeps only the best orderings of each covariate",
                       "pass `orderings` to score fewer orderings"))
  chunks <- make_chunks(ncov, chunk_size)
  shared <- list(input = job$input, problem = core_problem(job, verbose >= 2L),
                 perms = perms, nchunks = length(chunks), chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Scoring %d covariates for %d orderings in %d chunk%s",
                    ncov, nrow(perms), length(chunks),
                    if (length(chunks) == 1L) "" else "s"))
  }
  collector <- new_collector(ncov, nrow(perms), length(chunks), job$input$sizes,
                             shared$problem)
  shared$sink <- collector$sink
  run_chunks(chunks, score_chunk, shared, collect = collector$collect)
  rm(shared)
  scores <- collector$finish()
  rm(collector)

  if (length(job$missing_rows) > 0L) {
    scores[job$missing_rows, ] <- NA_real_
  }
  dimnames(scores) <- list(job$input$rownames, ordering_names(perms, job$input$labels))
  attr(scores, "orderings") <- perms
  scores
}

# Refuses, before any ordering is built or read, a result that could not be
# made: more orderings than are named in reasonable time (every column is
# named; see MAX_NAMED_ORDERINGS), or more than fits in the memory the call
# may take: the scores, the orderings kept as an attribute, their names,
# and the core's work memory.
score_fits <- function(nperm, input) {
  way_out <- "pass `orderings` to score fewer orderings, score fewer covariates per call, or use top_orderings(), which keeps only the best orderings of each covariate"
  if (nperm > MAX_NAMED_ORDERINGS) {
    tavi_stop("too_large", "scoring %s orderings would name %s columns, and R makes names of permutations ever more slowly (its string cache hashes them into few buckets, so the time grows with the square of their number: tens of minutes for the orderings of 10 groups); score_orderings() names at most %s (the orderings of 9 groups): %s",
              format_count(nperm), format_count(nperm), format_count(MAX_NAMED_ORDERINGS),
              way_out)
  }
  k <- length(input$sizes)
  result_bytes <- 8 * as.double(input$ncov) * nperm + 4 * nperm * k +
    ordering_names_bytes(nperm, input$labels)
  check_fits(result_bytes, input$sizes,
             sprintf("the result of %s covariates x %s orderings, with the orderings and their names,",
                     input$ncov, format_count(nperm)),
             way_out)
}

# The collector of score_orderings(): collect(part, chunk) takes each chunk's
# core list as it arrives, in any order, and finish() returns the
# covariates x orderings matrix, log zero as -Inf, and lets go of
# everything it held. new_collector() picks one of three strategies, each
# built by its own constructor:
#
# pieces_collector(): each chunk's core list is kept as it arrives, its vectors slotted into
# one list in the column-major order of the result, so that one unlist()
# at the end writes the result matrix in a single pass, and log zero is
# mapped on that fresh vector in place (user_scores()). Element by element
# assignment into a matrix costs several times as much in R. The kept
# lists are the result's size, so for a moment the result exists twice.
# When that would not fit in the memory the call may take (check_fits()
# allows for the result once), lean_collector(): each chunk's scores go
# straight into their rows of one result matrix instead: slower, never more than the
# result and two chunks.
#
# sink_collector(): when the chunks run in this process (no parallel plan)
# and the core prints nothing of its own, neither copy is made: `sink` is an environment
# whose matrix `scores` each chunk's scores are written into by the engine
# itself (score_into()), log zero already mapped, so the result exists
# once and is written once. The chunks then hand back nothing. Under a
# parallel plan `sink` is NULL: a worker's copy of an environment would
# take the writes.
new_collector <- function(ncov, nperm, nchunks, sizes, problem,
                          in_place = plan_workers(parallel_only = TRUE) == 0L &&
                            isTRUE(problem$core_verbose == 0L)) {
  if (in_place) {
    return(sink_collector(ncov, nperm, sizes))
  }
  lean <- 2 * 8 * as.double(ncov) * nperm + core_work_bytes(sizes) > memory_limit()
  if (lean) lean_collector(ncov, nperm, sizes, problem)
  else pieces_collector(ncov, nperm, nchunks, sizes, problem)
}

# The engine writes each chunk into the sink's matrix itself; the collector
# only hands the matrix over at the end.
sink_collector <- function(ncov, nperm, sizes) {
  sink <- new.env(parent = emptyenv())
  pace <- gc_pacer(ncov, nperm, sizes, 0)
  collect <- function(part, chunk) {
    # Written in place by the chunk already.
    pace(chunk$n)
  }
  finish <- function() {
    out <- sink$scores
    if (is.null(out)) {
      return(matrix(NA_real_, nrow = ncov, ncol = nperm))
    }
    # The sink lets go of the matrix, so that the caller's dimnames<- and
    # NA rows change it in place instead of copying it.
    rm(list = "scores", envir = sink)
    out
  }
  list(collect = collect, finish = finish, sink = sink)
}

# Each chunk's core list kept, its vectors slotted in the result's
# column-major order, and written into the result in one pass at the end.
pieces_collector <- function(ncov, nperm, nchunks, sizes, problem) {
  force(problem)
  pieces <- vector("list", nchunks * nperm)
  pace <- gc_pacer(ncov, nperm, sizes, 0)
  collect <- function(part, chunk) {
    pieces[chunk$index + nchunks * (seq_len(nperm) - 1L)] <<- part
    part <- NULL
    pace(chunk$n)
  }
  finish <- function() {
    pace(0, last = TRUE)
    out <- user_scores(pieces, problem)
    pieces <<- NULL
    dim(out) <- c(ncov, nperm)
    out
  }
  list(collect = collect, finish = finish, sink = NULL)
}

# Each chunk's scores written into their rows of one result matrix as they
# arrive: never more than the result and two chunks.
lean_collector <- function(ncov, nperm, sizes, problem) {
  force(problem)
  scores <- NULL
  pace <- gc_pacer(ncov, nperm, sizes, 16 * nperm)
  collect <- function(part, chunk) {
    part <- user_scores(part, problem)
    dim(part) <- c(chunk$n, nperm)
    if (chunk$n == ncov) {
      scores <<- part
    } else {
      if (is.null(scores)) scores <<- matrix(NA_real_, nrow = ncov, ncol = nperm)
      scores[chunk$first:chunk$last, ] <<- part
    }
    part <- NULL
    pace(chunk$n)
  }
  finish <- function() {
    out <- if (is.null(scores)) matrix(NA_real_, nrow = ncov, ncol = nperm) else scores
    scores <<- NULL
    out
  }
  list(collect = collect, finish = finish, sink = NULL)
}

# R collects garbage only when its heap reaches a trigger that may be twice
# what is alive, and each chunk leaves its gathered rows behind (in this
# process, unless forked workers gather their own), and `extra` bytes per
# covariate of the collector's own. On a large job that would raise the
# peak by much of the input, so pace(n), called after each chunk of n
# covariates, forces a collection once those leftovers reach 20 % of input
# and result, and pace(0, last = TRUE) once more before the result is
# written where anything is left (a full collection costs tens of
# milliseconds, so small jobs never pay for one).
gc_pacer <- function(ncov, nperm, sizes, extra) {
  job_bytes <- 8 * as.double(ncov) * (sum(sizes) + nperm)
  chunk_bytes <- (if (plan_forks()) 0 else 8 * sum(sizes)) + extra
  large <- job_bytes >= 2^28
  leftover <- 0
  function(n, last = FALSE) {
    leftover <<- leftover + n * chunk_bytes
    if (large && (if (last) leftover > 0 else leftover >= 0.2 * job_bytes)) {
      gc(verbose = FALSE)
      leftover <<- 0
    }
  }
}

# The sink's matrix (NULL before the first chunk), its binding removed.
take_scores <- function(sink) {
  out <- get0("scores", envir = sink, inherits = FALSE)
  if (!is.null(out)) rm(list = "scores", envir = sink)
  out
}

# Rough seconds per covariate of one core call (measured on this package's
# engine: a fixed cost per covariate, one per ordering, plus one per
# interior candidate), to size chunks and to tell the user of a long call
# (R/long_call.R); no result depends on it. The term per ordering is what
# small groups cost. Calibrated on the workloads of bench/long-call.R (the
# core's benchmark shapes, test_orderings() on 12625 x 4 groups), where the
# engine now runs about twice as fast as the figures this held before
# (1e-6, 2e-8, 1.5e-10): measured over estimated 0.6 to 1.2 with these
# (bench/README.md). Groups of 256 and more take the engine's structured
# search, whose transitions cost about n log2(n) (1e-9 s each: measured
# 0.8 to 0.95 of that at n = 300 to 2000, bench/large-groups.R) rather
# than n^2.
score_cost <- function(sizes, nperm) {
  n <- mean(as.double(sizes))
  per_step <- if (n >= 256) 1e-9 * n * log2(n) else 7e-11 * n * n
  5e-7 + nperm * (1e-8 + max(length(sizes) - 1L, 1L) * per_step)
}

# One chunk: gather and sort its rows, call the core once with every
# ordering, and return the core's list (without its names, which nothing
# reads). Sorting here rather than before splitting lets parallel workers
# share that work.
score_chunk <- function(chunk, shared, progress) {
  say_chunk_started(chunk, shared)
  rows <- gather_chunk(shared$input, chunk$first, chunk$last)
  sink <- shared$sink
  if (!is.null(sink)) {
    # The matrix leaves the sink for the call (take_scores()), so that it
    # reaches the compiled code referenced once and is written in place
    # rather than copied (see tavi_score_into in src/interface.cpp).
    sink$scores <- score_into(rows, shared$problem, shared$perms, chunk$n, take_scores(sink),
                              chunk$first, shared$input$ncov)
    progress()
    return(NULL)
  }
  out <- core_list(rows, shared$problem, shared$perms, chunk$n)
  names(out) <- NULL
  progress()
  out
}
