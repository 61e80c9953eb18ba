# The chunk runner: chunk order, errors and dead workers under a parallel
# plan, chunk sizes from the plan, and interrupts (sequential, multisession,
# and an interrupt that lands while a large chunk is being sent).

test_that("results come back in chunk order, and a chunk's error is the caller's", {
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  chunks <- Tavi:::make_chunks(6L, 1L)
  # The first chunk finishes last, so collection order differs from chunk order.
  slow_first <- function(chunk, shared, progress) {
    Sys.sleep(if (chunk$index == 1L) 0.4 else 0.02)
    chunk$index * shared$times
  }
  expect_identical(Tavi:::run_chunks(chunks, slow_first, list(times = 10)),
                   as.list(seq(10, 60, by = 10)))
  got <- integer()
  expect_null(Tavi:::run_chunks(chunks, slow_first, list(times = 1L),
                                collect = function(r, chunk) got[chunk$index] <<- r))
  expect_identical(got, 1:6)

  fails <- function(chunk, shared, progress) {
    if (chunk$index == 3L) stop(errorCondition("chunk 3 failed", class = "tavi_test_failure"))
    Sys.sleep(0.2)
    chunk$index
  }
  expect_error(Tavi:::run_chunks(chunks, fails, list()), class = "tavi_test_failure")
  # The other chunk in flight was collected: both workers are free again.
  expect_identical(as.integer(future::nbrOfFreeWorkers()), 2L)

  # A worker that dies is an error, never an interrupt.
  dies <- function(chunk, shared, progress) {
    if (chunk$index == 2L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    chunk$index
  }
  cond <- tryCatch(Tavi:::run_chunks(chunks, dies, list()), condition = identity)
  expect_s3_class(cond, "error")
  expect_false(inherits(cond, "interrupt"))
  expect_identical(Tavi:::run_chunks(chunks[1:2], function(chunk, shared, progress) chunk$n,
                                     list()), list(1L, 1L))

  # Progress from the workers reaches this process, one step per chunk.
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  steps <- 0L
  withCallingHandlers(
    Tavi:::run_chunks(chunks, function(chunk, shared, progress) progress(), list()),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1L)
  expect_identical(steps, 6L)
})

test_that("default chunks come in whole rounds of the plan's workers", {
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

# Runs in a child R process: scores 4 groups of 30 observations (`ncov`
# covariates, chunks of `chunk_size`) under `plan`, writes a line to
# `log_file` as the call starts and one per finished chunk, and returns how
# the call ended, how long a second, small call took, and whether that
# second call gave the right scores.
scoring_child <- function(log_file, plan, ncov, chunk_size) {
  options(progressr.enable = TRUE)
  if (plan != "sequential") future::plan(plan, workers = 2)
  set.seed(1)
  n <- 30L
  x <- matrix(rnorm(ncov * n), ncol = n)
  lpr <- matrix(log(seq_len(n) / (n + 1)), 4, n, byrow = TRUE)
  upr <- matrix(log((n + 1 - 0:n) / (n + 1)), 4, n + 1, byrow = TRUE)
  small <- list(x[1:300, ], x[1:300, ], x[1:300, ], x[1:300, ])
  # Workers up and the expected small result known before the long call.
  expected <- Tavi::score_orderings(small, lpr, upr, chunk_size = 50)
  cat("start\n", file = log_file)
  cond <- tryCatch({
    withCallingHandlers(
      Tavi::score_orderings(list(x, x, x, x), lpr, upr, chunk_size = chunk_size),
      progression = function(p) {
        if (identical(p$type, "update")) {
          cat("chunk\n", file = log_file, append = TRUE)
          # Each chunk waits a little, so that the 500 chunks outlast the
          # interrupt on any machine.
          Sys.sleep(0.02)
        }
      })
    NULL
  }, interrupt = identity, error = identity)
  started <- Sys.time()
  again <- Tavi::score_orderings(small, lpr, upr, chunk_size = 50)
  list(cond = cond, second = as.numeric(difftime(Sys.time(), started, units = "secs")),
       same = identical(again, expected))
}

test_that("an interrupt ends the call as R's interrupt, and the next call works", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("progressr")
  # 500 chunks of 200 covariates: far more than can finish before the
  # interrupt arrives.
  for (plan in c("sequential", "multisession")) {
    out <- interrupt_child_call(scoring_child, list(plan = plan, ncov = 1e5, chunk_size = 200L),
                                delay = 0.5, timeout = 30)
    expect_s3_class(out$result$cond, "interrupt")
    expect_lt(out$lines - 1L, 500L)
    expect_true(out$result$same)
  }
})

test_that("an interrupt while a large chunk is being sent leaves no broken worker", {
  skip_on_cran()
  skip_if_not_installed("callr")
  # Chunks of 1e5 covariates are messages of 92 MB, each taking a good part
  # of a second to send: an interrupt soon after the start lands in a send.
  # A cut message used to make the next call hang.
  for (delay in c(0.15, 0.4)) {
    out <- interrupt_child_call(scoring_child,
                                list(plan = "multisession", ncov = 3e5, chunk_size = 1e5),
                                delay = delay, timeout = 30)
    expect_s3_class(out$result$cond, "interrupt")
    expect_true(out$result$same)
    expect_lt(out$result$second, 10)
  }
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
