# The chunk runner: chunk order, errors and dead workers under parallel
# plans (multisession, multicore), chunk sizes from the plan, interrupts
# (sequential, multisession, large chunks in flight), and the holds that
# keep SIGINT out of a message to a worker and always give it back.

test_that("results come back in chunk order, and a chunk's error is the caller's", {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  chunks <- Tavi:::make_chunks(6L, 1L)
  # The first chunk finishes last, so collection order differs from chunk
  # order: it waits for a file the last chunk writes, while the other
  # worker runs chunks 2 to 6 (the wait is bounded only against a hang).
  slow_first <- function(chunk, shared, progress) {
    if (chunk$index == 1L) {
      for (i in 1:3000) if (!file.exists(shared$flag)) Sys.sleep(0.01) else break
    }
    if (chunk$index == 6L) file.create(shared$flag)
    chunk$index * shared$times
  }
  expect_identical(Tavi:::run_chunks(chunks, slow_first, list(times = 10, flag = tempfile())),
                   as.list(seq(10, 60, by = 10)))
  got <- integer()
  arrived <- integer()
  expect_null(Tavi:::run_chunks(chunks, slow_first, list(times = 1L, flag = tempfile()),
                                collect = function(r, chunk) {
                                  got[chunk$index] <<- r
                                  arrived <<- c(arrived, chunk$index)
                                }))
  expect_identical(got, 1:6)
  # Chunk 6 starts only once 2 to 5 are collected; 1 and 6 may then come in
  # one poll, in either order.
  expect_identical(arrived[1:4], 2:5)
  expect_setequal(arrived[5:6], c(1L, 6L))

  fails <- function(chunk, shared, progress) {
    if (chunk$index == 3L) stop(errorCondition("chunk 3 failed", class = "tavi_test_failure"))
    Sys.sleep(0.2)
    chunk$index
  }
  expect_error(Tavi:::run_chunks(chunks, fails, list()), class = "tavi_test_failure")
  # The other chunk in flight was collected: both workers are free again.
  expect_identical(as.integer(future::nbrOfFreeWorkers()), 2L)

  # A worker that dies is an error that says so and names the chunk, never
  # an interrupt; future's own condition is kept as its parent.
  dies <- function(chunk, shared, progress) {
    if (chunk$index == 2L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    chunk$index
  }
  cond <- tryCatch(Tavi:::run_chunks(Tavi:::make_chunks(6L, 2L), dies, list()),
                   condition = identity)
  expect_s3_class(cond, "tavi_error_worker")
  expect_false(inherits(cond, "interrupt"))
  expect_match(conditionMessage(cond),
               "^a worker of the future plan died or could not be reached while running chunk 2 \\(covariates 3 to 4\\); the call was stopped\nfuture reported: ")
  expect_s3_class(cond$parent, "FutureError")
  # The next call works (its workers' masks: see the test of forks and
  # relaunched workers below).
  expect_identical(Tavi:::run_chunks(chunks[1:2], function(chunk, shared, progress) chunk$n,
                                     list()), list(1L, 1L))

  # Progress from the workers reaches this process, one step per chunk.
  skip_if_not_installed("progressr")
  steps <- progress_steps(
    Tavi:::run_chunks(chunks, function(chunk, shared, progress) progress(), list()))
  expect_identical(steps, 6L)
})

test_that("default chunks come in whole rounds of the plan's workers", {
  skip_if_not_installed("future")
  # ncov, seconds per covariate, bytes per covariate -> chunk size
  cases <- list(
    list(1e5, 1e-5, 1000, 50000L),   # 1 s of work: two chunks of half a second
    list(1e5, 1e-7, 1e4, 6667L),     # at most 64 MB of data per chunk: 15 chunks
    list(10, 1, 10, 1L),             # never less than one covariate
    list(0, 1, 1, 1L)
  )
  for (cs in cases) {
    expect_identical(Tavi:::default_chunk_size(cs[[1]], cs[[2]], cs[[3]]), cs[[4]])
  }
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # Three chunks' worth of a second become four: two rounds of two workers.
  size <- Tavi:::default_chunk_size(1.5e5, 2e-5, 100)
  expect_identical(size, 37500L)
  expect_length(Tavi:::make_chunks(1.5e5, size), 4L)
  # Rows sent in messages: at most 8 MB a chunk, in whole rounds (18 chunks).
  expect_identical(Tavi:::default_chunk_size(1.5e5, 1e-7, 1000), 8334L)
})

test_that("a chunk's slice of the input gathers the same rows as the whole input", {
  set.seed(3)
  groups <- list(A = matrix(round(rnorm(40 * 3), 1), 40), B = matrix(rnorm(40 * 5), 40),
                 C = matrix(sample(1:4, 40 * 2, TRUE), 40))
  whole <- cbind(groups$B, groups$A, groups$C)
  labels <- rep(c("B", "A", "C"), c(5, 3, 2))
  for (input in list(Tavi:::prepare_data(groups, NULL), Tavi:::prepare_data(whole, labels))) {
    sliced <- Tavi:::slice_input(input, 11L, 30L)
    expect_null(sliced$rownames)
    expect_identical(Tavi:::gather_chunk(sliced, 11L, 30L), Tavi:::gather_chunk(input, 11L, 30L))
    expect_identical(Tavi:::gather_chunk(sliced, 17L, 17L), Tavi:::gather_chunk(input, 17L, 17L))
    # A slice of a slice keeps the covariate numbers of the whole input.
    again <- Tavi:::slice_input(sliced, 20L, 25L)
    expect_identical(Tavi:::gather_chunk(again, 21L, 25L), Tavi:::gather_chunk(input, 21L, 25L))
    expect_identical(Tavi:::chunk_source(again, 21L, 25L)[c("first", "last")],
                     list(first = 2L, last = 6L))
  }
})

test_that("holding SIGINT nests, gives it back, and refuses anything but one flag", {
  hold <- function(x) .Call("tavi_hold_sigint", x, PACKAGE = "Tavi")
  for (bad in list(NA, 1L, c(TRUE, TRUE), NULL, logical(0))) {
    expect_error(hold(bad), "`hold` must be TRUE or FALSE", fixed = TRUE)
  }
  # FALSE where it blocked the signal (a one-thread process), TRUE where it
  # leaves the mask alone; either way an inner hold reports it held, so the
  # inner one does not release it, and after the release it starts afresh.
  first <- hold(TRUE)
  expect_true(hold(TRUE))
  hold(FALSE)
  expect_identical(hold(TRUE), first)
  hold(FALSE)
  # The runner's wrapper gives back what it took, on errors too.
  expect_error(Tavi:::hold_interrupts(stop("inside")), "inside")
  expect_identical(hold(TRUE), first)
  hold(FALSE)
})

test_that("an interrupt around a hold never leaves SIGINT blocked", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if(is.na(sigblk()), "no /proc/<pid>/status here")
  # The child holds and releases over and over; each SIGINT lands wherever
  # the loop is, and is counted as caught (inside the loop's tryCatch) or
  # resumed from (anywhere else). The loop writes the count to a file from
  # where it is caught, so that the next signal comes only once the handler
  # of the last is over. Once the signals are sent the child reports its
  # mask and then spins in a loop only SIGINT can end.
  count_file <- tempfile()
  done_file <- tempfile()
  job <- callr::r_bg(function(count_file, done_file, sigblk) {
    n <- 0L
    shown <- -1L
    withCallingHandlers({
      while (!file.exists(done_file)) {
        tryCatch({
          if (n != shown) {
            cat(n, "\n", file = count_file)
            shown <- n
          }
          for (i in 1:1000) Tavi:::hold_interrupts(NULL)
        }, interrupt = function(e) n <<- n + 1L)
      }
    }, interrupt = function(e) {
      n <<- n + 1L
      invokeRestart("resume")
    })
    mask <- sigblk()
    cat("spinning\n", file = count_file)
    spun <- tryCatch({
      repeat {}
      "never"
    }, interrupt = function(e) "interrupted")
    list(mask = mask, spun = spun)
  }, args = list(count_file = count_file, done_file = done_file, sigblk = sigblk),
  libpath = .libPaths())
  withr::defer(if (job$is_alive()) job$kill())
  shown <- function() {
    if (!file.exists(count_file)) return("")
    paste(readLines(count_file, warn = FALSE), collapse = "")
  }
  count <- function() {
    v <- suppressWarnings(as.integer(trimws(shown())))
    if (length(v) == 1L && !is.na(v)) v else -1L
  }
  expect_true(await_child(job, function() count() == 0L))
  # One signal at a time; a signal that is never taken (SIGINT left
  # blocked) ends the sending.
  sent <- 0L
  for (k in 1:20) {
    job$interrupt()
    sent <- k
    if (!await_child(job, function() count() >= k, timeout = 20)) break
  }
  expect_identical(count(), sent)
  file.create(done_file)
  expect_true(await_child(job, function() shown() == "spinning"))
  job$interrupt()
  finish_child(job, timeout = 20)
  out <- tryCatch(job$get_result(), error = function(e) NULL)
  expect_false(sigint_in_mask(out$mask))
  expect_identical(out$spun, "interrupted")
})

test_that("an interrupt pending before a hold waits until a message is written whole", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("parallelly")
  skip_if(is.na(sigblk()), "no /proc/<pid>/status here")
  # R acts on its interrupt flag only every so often, so an interrupt can
  # still be pending when a hold starts; R's socket wait acts on that flag
  # even with interrupts suspended. The child raises the flag with
  # interrupts suspended, then writes a 64 MB message in a hold: the
  # message must reach the reader whole, and the interrupt come after.
  port <- parallelly::freePort()
  reader <- callr::r_bg(function(port) {
    con <- socketConnection(port = port, server = TRUE, blocking = TRUE, open = "r+b",
                            timeout = 120)
    on.exit(close(con))
    got <- tryCatch(unserialize(con), error = function(e) conditionMessage(e))
    identical(got, as.double(seq_len(2^23)))
  }, args = list(port = port), libpath = .libPaths())
  withr::defer(if (reader$is_alive()) reader$kill())
  writer <- callr::r_bg(function(port) {
    con <- NULL
    for (i in 1:600) {
      con <- tryCatch(socketConnection("localhost", port, blocking = TRUE, open = "r+b",
                                       timeout = 120), error = function(e) NULL)
      if (!is.null(con)) break
      Sys.sleep(0.05)
    }
    big <- as.double(seq_len(2^23))
    blocks <- Tavi:::holds_block_sigint()
    ended <- tryCatch({
      suspendInterrupts({
        # Delivered to this process before pskill() returns: R's handler
        # has set the flag, and the suspension keeps it pending.
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Tavi:::hold_interrupts(serialize(big, con))
      })
      Sys.sleep(60)
      "not interrupted"
    }, interrupt = function(e) "interrupted")
    close(con)
    list(blocks = blocks, ended = ended)
  }, args = list(port = port), libpath = .libPaths())
  withr::defer(if (writer$is_alive()) writer$kill())
  finish_child(writer, timeout = 60)
  finish_child(reader, timeout = 60)
  out <- writer$get_result()
  # In a process with other threads the holds leave SIGINT alone (see
  # src/interrupts.cpp), and nothing keeps the message whole.
  skip_if_not(out$blocks, "child R processes have other threads here")
  expect_identical(out$ended, "interrupted")
  expect_true(reader$get_result())
})

test_that("a multicore plan gives the sequential result, and a chunk's error", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_if_not(future::supportsMulticore(), "forks are not available here")
  set.seed(11)
  groups <- list(A = matrix(rnorm(50 * 3), 50), B = matrix(rnorm(50 * 4), 50),
                 C = matrix(rnorm(50 * 2), 50))
  input <- Tavi:::prepare_data(groups, NULL)
  chunks <- Tavi:::make_chunks(50L, 7L)
  # Reads its rows from the shared input, as the package's own work does.
  rows <- function(chunk, shared, progress) {
    list(rows = Tavi:::gather_chunk(shared$input, chunk$first, chunk$last),
         pid = Sys.getpid())
  }
  shared <- list(input = input)
  tables <- log_tables(c(3, 4, 2))
  tab <- tables$lpr
  utab <- tables$upr
  seq_rows <- Tavi:::run_chunks(chunks, rows, shared)
  seq_scores <- score_orderings(groups, tab, utab, chunk_size = 7)

  old <- future::plan(future::multicore, workers = 2)
  withr::defer(future::plan(old))
  par_rows <- Tavi:::run_chunks(chunks, rows, shared)
  expect_identical(lapply(par_rows, `[[`, "rows"), lapply(seq_rows, `[[`, "rows"))
  expect_false(any(vapply(par_rows, `[[`, integer(1), "pid") == Sys.getpid()))
  got <- vector("list", length(chunks))
  expect_null(Tavi:::run_chunks(chunks, rows, shared,
                                collect = function(r, chunk) got[[chunk$index]] <<- r$rows))
  expect_identical(got, lapply(seq_rows, `[[`, "rows"))
  expect_identical(score_orderings(groups, tab, utab, chunk_size = 7), seq_scores)

  fails <- function(chunk, shared, progress) {
    if (chunk$index == 4L) stop(errorCondition("chunk 4 failed", class = "tavi_test_failure"))
    chunk$index
  }
  expect_error(Tavi:::run_chunks(chunks, fails, list()), "chunk 4 failed",
               class = "tavi_test_failure")
  expect_identical(Tavi:::run_chunks(chunks[1:3], fails, list()), list(1L, 2L, 3L))
  # A fork that dies is a worker error too (parallel also warns that a job
  # delivered no result).
  dies <- function(chunk, shared, progress) {
    if (chunk$index == 2L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    chunk$index
  }
  expect_error(suppressWarnings(Tavi:::run_chunks(chunks, dies, list())),
               "running chunk 2 (covariates 8 to 14)", fixed = TRUE,
               class = "tavi_error_worker")
  expect_identical(Tavi:::run_chunks(chunks[1:2], fails, list()), list(1L, 2L))
})

# Runs in a child R process (one thread, so that its holds block SIGINT):
# the masks of forked workers, and of multisession workers after one died
# and future relaunched it inside one of the runner's holds, or after one
# died while another was left with SIGINT blocked.
worker_masks_child <- function(sigblk) {
  chunks <- Tavi:::make_chunks(4L, 1L)
  report <- function(chunk, shared, progress) c(Sys.getpid(), shared$sigblk())
  future::plan(future::multicore, workers = 2)
  forks <- Tavi:::run_chunks(chunks, report, list(sigblk = sigblk))
  future::plan(future::multisession, workers = 2)
  dies <- function(chunk, shared, progress) {
    if (chunk$index == 2L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    chunk$index
  }
  died <- tryCatch(Tavi:::run_chunks(chunks, dies, list()), error = function(e) class(e))
  again <- Tavi:::run_chunks(chunks[1:2], function(chunk, shared, progress) chunk$n, list())
  # Each of the two workers busy with a future of its own, outside Tavi.
  fs <- lapply(1:2, function(i) {
    future::future(c(Sys.getpid(), sigblk()), globals = list(sigblk = sigblk))
  })
  later <- lapply(fs, future::value)
  # Workers left with SIGINT blocked, as future leaves a worker it launches
  # while the runner collects a dead worker's future; then a call whose one
  # chunk kills its worker, so that the other runs no chunk of it.
  fs <- lapply(1:2, function(i) {
    future::future({
      .Call("tavi_hold_sigint", TRUE, PACKAGE = "Tavi")
      sigblk()
    }, globals = list(sigblk = sigblk), packages = "Tavi")
  })
  blocked <- lapply(fs, future::value)
  lone <- tryCatch(Tavi:::run_chunks(chunks[2], dies, list()), error = function(e) class(e))
  fs <- lapply(1:2, function(i) {
    future::future(c(Sys.getpid(), sigblk()), globals = list(sigblk = sigblk))
  })
  reopened <- lapply(fs, future::value)
  future::plan(future::sequential)
  list(blocks = Tavi:::holds_block_sigint(), pid = Sys.getpid(), parent = sigblk(),
       forks = forks,
       died = died, again = again, later = later, blocked = blocked, lone = lone,
       reopened = reopened)
}

test_that("forked and relaunched workers do not start with SIGINT blocked", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if(is.na(sigblk()), "no /proc/<pid>/status here")
  skip_if_not(future::supportsMulticore(), "forks are not available here")
  out <- callr::r(worker_masks_child, args = list(sigblk = sigblk), libpath = .libPaths(),
                  timeout = 120)
  # The child's holds block SIGINT (unless it has other threads), so the
  # forks and the relaunch happen with it blocked in the child.
  skip_if_not(out$blocks, "child R processes have other threads here")
  expect_false(sigint_in_mask(out$parent))
  masked <- function(reports) vapply(reports, function(r) sigint_in_mask(r[2]), logical(1))
  expect_false(any(vapply(out$forks, `[`, "", 1) == out$pid))
  expect_false(any(masked(out$forks)))
  expect_true("tavi_error_worker" %in% out$died)
  expect_identical(out$again, list(1L, 1L))
  expect_false(identical(out$later[[1]][1], out$later[[2]][1]))
  expect_false(any(masked(out$later)))
  # After a worker died, every worker is given back this process's mask.
  expect_true(all(vapply(out$blocked, sigint_in_mask, logical(1))))
  expect_true("tavi_error_worker" %in% out$lone)
  expect_false(identical(out$reopened[[1]][1], out$reopened[[2]][1]))
  expect_false(any(masked(out$reopened)))
})
