# The chunk runner: covariates are cut into chunks, and a chunk is the unit of
# parallel work, of progress and of interruption. Each covariate's result
# depends on its own row alone, so neither the chunking nor the plan changes
# a bit of any result.

# Chunks of at most `chunk_size` covariates: list(index, first, last, n).
make_chunks <- function(ncov, chunk_size) {
  if (ncov == 0L) {
    return(list())
  }
  # Integers throughout: the core takes a chunk's size as one.
  ncov <- as.integer(ncov)
  chunk_size <- as.integer(chunk_size)
  starts <- seq.int(1L, ncov, by = chunk_size)
  ends <- as.integer(pmin(starts + (chunk_size - 1L), ncov))
  lapply(seq_along(starts), function(i) {
    list(index = i, first = starts[i], last = ends[i], n = ends[i] - starts[i] + 1L)
  })
}

# The chunk_size of score_orderings() and top_orderings() (batched or
# searched): a size the user gives is checked and kept; NULL (the default)
# is estimated from the work by default_chunk_size(), with `cost` the
# estimated seconds of all the work one covariate gets in a chunk and
# `bytes` its data and result. test_orderings() sizes its two passes by
# test_chunk_sizes() and order_support() by its own cost, both through
# default_chunk_size(). Documented in the section "Chunks" of
# ?score_orderings.
chunk_size_for <- function(chunk_size, ncov, cost, bytes, least = 1) {
  if (is.null(chunk_size)) {
    default_chunk_size(ncov, cost, bytes, least)
  } else {
    check_chunk_size(chunk_size)
  }
}

# How many covariates a chunk holds when the user did not say. A chunk should
# take about half a second in this process (an interrupt waits for the
# running one) and a second on a worker (where every chunk also costs this
# process a launch and a collection), and hold at most CHUNK_BYTES of data
# and result (one chunk of every worker is in memory at once). Under plans
# whose workers get their rows in a message (multisession, cluster) the cap
# is smaller: this process sends the chunks one after another, and small
# ones let the first workers start while later chunks are still being sent
# (figures in bench/README.md, "Measured reasons in code comments"). Under a
# parallel plan the chunks come in whole rounds of the plan's workers, so
# that no worker waits through a half-empty last round.
#
# `cost` is the estimated seconds per covariate; `bytes` the bytes per
# covariate of a chunk's data and result; `least` the fewest covariates a
# chunk should hold when the time allows fewer, for work that calls the core
# many times per chunk (test_orderings() calls it once per relabelling, and
# each call costs a fixed time beside its covariates: bench/README.md,
# "Measured reasons in code comments"). The figures are CHUNK_SECONDS and
# CHUNK_BYTES (R/constants.R).

default_chunk_size <- function(ncov, cost, bytes, least = 1, seconds = CHUNK_SECONDS) {
  if (ncov == 0L) {
    return(1L)
  }
  workers <- plan_workers()
  parallel <- plan_workers(parallel_only = TRUE) > 0L
  seconds <- seconds[[if (parallel) "parallel" else "sequential"]]
  most <- CHUNK_BYTES[[if (parallel && !plan_forks()) "message" else "local"]]
  # Whole covariates; the nudge keeps 0.5 / 1e-5 from coming out as 49999.
  cap <- max(1, floor(min(max(seconds / cost, least), most / bytes) * (1 + 1e-9)))
  nchunks <- workers * ceiling(ncov / (workers * cap))
  as.integer(max(1, min(ncov, ceiling(ncov / nchunks))))
}

# Runs work(chunk, shared, progress) for every element of `chunks`: chunks
# of covariates from make_chunks(), or any pieces of work that say which
# covariates they read by `first` and `last` (test_orderings() cuts its
# chunks into units of draws). `work` must be a function of this namespace
# that needs nothing but its arguments. `shared` holds what every piece
# reads; under a plan whose workers get their data in a message, its `input`
# (the prepared data) holds only the piece's rows (slice_shared()), so
# `work` must find its rows through chunk_source(), which gather_chunk()
# does, rather than index `shared$input$x` as if it were whole.
# `progress` is a function to call once per step of work, `steps` times per
# piece in all.
#
# Without `collect`, returns the list of the results in chunk order. With
# it, calls collect(result, chunk) in this process as each chunk's result
# arrives (in any order) and returns NULL, so that the caller can put each
# piece in its place and drop it.
#
# Under a sequential plan, or without the future package, the chunks run in
# a plain loop in this process: nothing is gained by any machinery there,
# and an interrupt arrives as R's own interrupt condition as soon as the
# running chunk's core call returns. Under any other plan see run_futures().
# The package never sets a plan or a future option.
run_chunks <- function(chunks, work, shared, steps = 1L, collect = NULL) {
  if (length(chunks) == 0L) {
    return(if (is.null(collect)) list() else invisible(NULL))
  }
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(chunks) * steps)
  } else {
    function(...) invisible(NULL)
  }
  if (plan_workers(parallel_only = TRUE) == 0L) {
    out <- if (is.null(collect)) vector("list", length(chunks))
    for (i in seq_along(chunks)) {
      result <- work(chunks[[i]], shared, progress)
      if (is.null(collect)) {
        out[i] <- list(result)
      } else {
        collect(result, chunks[[i]])
      }
      result <- NULL
    }
    return(if (is.null(collect)) out else invisible(NULL))
  }
  run_futures(chunks, work, shared, progress, collect)
}

# The line a chunk's work says first under verbose >= 1 (`shared$chunk_verbose`),
# the same for every function that runs chunks: which chunk of how many
# (`shared$nchunks`), and its covariates.
say_chunk_started <- function(chunk, shared) {
  if (isTRUE(shared$chunk_verbose)) {
    message(sprintf("[info] Chunk %d of %d started: covariates %d to %d",
                    chunk$index, shared$nchunks, chunk$first, chunk$last))
  }
}

# The plan's number of workers: 1 under a sequential plan or without future
# (or 0 there with `parallel_only`). No plan can have been set unless future
# is loaded, or named in its option or environment variable.
plan_workers <- function(parallel_only = FALSE) {
  none <- if (parallel_only) 0L else 1L
  if (!isNamespaceLoaded("future")) {
    named <- !is.null(getOption("future.plan")) || nzchar(Sys.getenv("R_FUTURE_PLAN"))
    if (!named || !requireNamespace("future", quietly = TRUE)) {
      return(none)
    }
  }
  if (inherits(future::plan(), "uniprocess")) {
    return(none)
  }
  w <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  # A plan may report Inf workers (a scheduler without a limit), which no
  # integer holds: the count is capped.
  if (length(w) != 1L || is.na(w) || w < 1) 1L else as.integer(min(w, 1024))
}

# Whether the plan's workers are forks of this process (multicore), which
# read the input from its memory rather than from a message.
plan_forks <- function() {
  plan_workers(parallel_only = TRUE) > 0L && inherits(future::plan(), "multicore")
}

# Chunks through the user's future plan, one future per chunk and never more
# futures in flight than the plan has workers, so that after an interrupt
# every worker stops once its running chunk is done. The rules that make an
# interrupt safe:
#
# - Creating a future (which sends it, under multisession and cluster
#   plans), asking whether it is resolved (which may read relayed progress)
#   and collecting its value all run with interrupts suspended: an interrupt
#   that cut a message on a worker's connection in half would leave that
#   connection unusable, and the next call would hang reading it.
# - Interrupts land only while this process waits between polls, in plain R
#   code, so the caller gets R's own interrupt condition.
# - Whatever way the loop is left (interrupt, a chunk's error, a dead
#   worker), the futures still in flight are waited for and collected, so
#   that no worker stays busy with a result nobody reads.
#
# - A worker that dies, or whose connection breaks, is an error of class
#   "tavi_error_worker" that names the chunk (see worker_failure()), never
#   an interrupt; afterwards every worker is given this process's signal
#   mask again (see reopen_workers()).
#
# Under a multicore plan the workers are forks that read the whole input
# from this process's memory. Under every other plan each future carries
# only its chunk's rows (see slice_input()), so the data cross once in all.
run_futures <- function(chunks, work, shared, progress, collect) {
  work <- worker_entry(work, holds_block_sigint())
  n <- length(chunks)
  width <- min(n, plan_workers())
  forked <- plan_forks()
  packages <- c("Tavi", if (requireNamespace("progressr", quietly = TRUE)) "progressr")
  free_workers <- if (exists("nbrOfFreeWorkers", asNamespace("future"))) {
    future::nbrOfFreeWorkers
  } else {
    function(...) Inf
  }
  out <- if (is.null(collect)) vector("list", n)
  running <- list()
  running_chunk <- integer(0)
  lost_worker <- FALSE
  on.exit({
    settle_futures(running)
    if (lost_worker) reopen_workers(free_workers)
  })

  launched <- 0L
  while (launched < n || length(running) > 0L) {
    while (launched < n && length(running) < width &&
           hold_interrupts(free_workers()) >= 1) {
      chunk <- chunks[[launched + 1L]]
      piece <- if (forked) shared else slice_shared(shared, chunk)
      # The future is recorded inside the same hold that launches it: an
      # interrupt delivered between the two would leave a launched future
      # that on.exit() does not know to wait for.
      hold_interrupts({
        f <- launch_future(work, chunk, piece, progress, packages)
        running <- c(running, list(f))
        running_chunk <- c(running_chunk, launched + 1L)
        launched <- launched + 1L
      })
      piece <- NULL
      f <- NULL
    }
    ready <- hold_interrupts(vapply(running, future::resolved, logical(1)))
    if (!any(ready)) {
      Sys.sleep(0.005)
      next
    }
    for (j in which(ready)) {
      f <- running[[j]]
      i <- running_chunk[j]
      running[j] <- list(NULL)
      # Errors are caught inside the suspension and raised outside it, so an
      # interrupt that came meanwhile is not delivered in the middle of
      # raising an error.
      result <- hold_interrupts(tryCatch(future::value(f), error = function(e) {
        structure(list(e), class = "tavi_chunk_failure")
      }))
      f <- NULL
      if (inherits(result, "tavi_chunk_failure")) {
        running <- Filter(Negate(is.null), running)
        failure <- worker_failure(result[[1L]], chunks[[i]])
        lost_worker <- inherits(failure, "tavi_error_worker")
        stop(failure)
      }
      if (is.null(collect)) {
        out[i] <- list(result)
      } else {
        collect(result, chunks[[i]])
      }
      result <- NULL
    }
    keep <- !vapply(running, is.null, logical(1))
    running <- running[keep]
    running_chunk <- running_chunk[keep]
  }
  if (is.null(collect)) out else invisible(NULL)
}

# One chunk's future, launched: work(chunk, shared, progress) with exactly
# those four globals.
#
# The future asks its worker for no garbage collection after the chunk.
# future does that by default under cluster plans (not under multisession),
# through blocking calls whose functions are closures over the launching and
# the collecting frames: each of them serialized the whole future again, its
# globals and result and the plan's backend with every node's options and
# call stack, so that every future cost this process a fixed time of
# serialize() whatever its size, and localhost cluster workers ran
# test_orderings() slower than one process (figures in bench/README.md,
# "Measured reasons in code comments").
# The worker still clears the previous chunk's globals before the next one
# (future does that at every launch unless the plan is persistent), and R
# collects its garbage as usual. A future that is made lazy keeps the `gc`
# it carries when it is launched; should future stop honouring that, the
# chunks still run, only as slowly as before.
launch_future <- function(work, chunk, shared, progress, packages) {
  # future versions without run() launch it at once.
  lazy <- "run" %in% getNamespaceExports("future")
  f <- future::future(
    work(chunk, shared, progress),
    globals = list(work = work, chunk = chunk, shared = shared, progress = progress),
    packages = packages, seed = NULL, lazy = lazy,
    label = sprintf("Tavi-chunk-%d", chunk$index))
  if (!lazy) {
    return(f)
  }
  if (is.environment(f)) {
    f[["gc"]] <- FALSE
  }
  future::run(f)
}

# The work of one chunk as its future runs it. Forks (multicore) are made,
# and a worker that future relaunches after one died is launched, inside a
# hold, so they start with SIGINT blocked; a launched worker would keep it
# for life. So where this process's holds block SIGINT (`unblock`), the
# worker unblocks it before the chunk: it then has the mask this process has
# outside a hold. Elsewhere the worker's mask is left alone.
worker_entry <- function(work, unblock) {
  force(work)
  force(unblock)
  function(chunk, shared, progress) {
    if (unblock) hold_sigint(FALSE)
    work(chunk, shared, progress)
  }
}

# After a worker died, future may have launched its replacement inside one
# of this process's holds (while collecting the dead worker's future), and it
# would keep SIGINT blocked until its first chunk. So, where this process's
# holds block SIGINT, each free worker gets one small future that unblocks
# it. Made one after another and collected only at the end, they land on
# different workers. Nothing here is worth an error of its own.
reopen_workers <- function(free_workers) {
  if (plan_forks() || !holds_block_sigint()) {
    return(invisible(NULL))
  }
  fs <- list()
  tryCatch({
    free <- min(plan_workers(), hold_interrupts(free_workers()))
    for (i in seq_len(free)) {
      fs[[i]] <- hold_interrupts(future::future(
        hold_sigint(FALSE), globals = list(hold_sigint = hold_sigint),
        packages = "Tavi", seed = NULL, label = "Tavi-reopen"))
    }
  }, error = function(e) NULL)
  settle_futures(fs)
}

# The error to give the caller when collecting `chunk` failed. A chunk's own
# error comes back as it was raised. An error of future's own machinery
# (class FutureError: the worker died, or its connection broke) says so in
# the package's words, with future's condition as `parent`: future calls a
# dead worker "interrupted", though nobody interrupted anything.
worker_failure <- function(e, chunk) {
  if (!inherits(e, "FutureError")) {
    return(e)
  }
  what <- if (chunk$first == chunk$last) {
    sprintf("covariate %d", chunk$first)
  } else {
    sprintf("covariates %d to %d", chunk$first, chunk$last)
  }
  missing <- worker_missing_package(conditionMessage(e))
  cond <- if (!is.null(missing)) {
    # The worker is alive and answered: it lacks a package the chunk needs.
    errorCondition(
      sprintf("a worker of the future plan could not run chunk %d (%s): package %s is not available in the worker's library; install future and Tavi on every worker, in the versions this session uses; the call was stopped\nfuture reported: %s",
              chunk$index, what, missing, conditionMessage(e)),
      class = c("tavi_error_worker_setup", "tavi_error"), call = NULL)
  } else {
    errorCondition(
      sprintf("a worker of the future plan died or could not be reached while running chunk %d (%s); the call was stopped\nfuture reported: %s",
              chunk$index, what, conditionMessage(e)),
      class = c("tavi_error_worker", "tavi_error"), call = NULL)
  }
  cond$parent <- e
  cond
}

# The package a worker reported missing in future's message ("Package
# 'future' is not available", or R's "there is no package called 'x'"),
# or NULL.
worker_missing_package <- function(msg) {
  for (pattern in c("[Pp]ackage ['\u2018]([^'\u2019]+)['\u2019] is not available",
                    "there is no package called ['\u2018]([^'\u2019]+)['\u2019]")) {
    hit <- regmatches(msg, regexec(pattern, msg))[[1L]]
    if (length(hit) == 2L) return(hit[2L])
  }
  NULL
}

# Waits for the futures still in flight and drops their values, with
# interrupts suspended: each holds one chunk, so this takes at most about as
# long as a running chunk.
settle_futures <- function(running) {
  running <- Filter(Negate(is.null), running)
  if (length(running) == 0L) {
    return(invisible(NULL))
  }
  hold_interrupts(for (f in running) {
    tryCatch(future::value(f, stdout = FALSE, signal = FALSE),
             error = function(e) NULL)
  })
  invisible(NULL)
}

# Runs `expr` with R's interrupts suspended and, in a process with one
# thread, SIGINT blocked (see src/interrupts.cpp: suspension alone does not
# keep an interrupt out of a socket wait). An interrupt that comes meanwhile
# is delivered right after.
#
# The block and the release both happen inside the suspension: an interrupt
# can land neither between the block and the setting up of the release nor
# in the middle of the release (an interrupt pending when a release in
# on.exit() ran after the suspension could abort it and leave SIGINT
# blocked for the rest of the session). The release also runs when `expr`
# fails or is left by a jump.
hold_interrupts <- function(expr) {
  suspendInterrupts({
    held <- TRUE
    tryCatch({
      held <- hold_sigint(TRUE)
      expr
    }, finally = if (!held) hold_sigint(FALSE))
  })
}

# Whether this process's holds block SIGINT: it has one thread and SIGINT is
# not blocked already.
holds_block_sigint <- function() {
  suspendInterrupts({
    was <- hold_sigint(TRUE)
    if (!was) hold_sigint(FALSE)
    !was
  })
}
