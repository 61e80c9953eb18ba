# The chunk_size default of score_orderings(), top_orderings() and
# test_orderings(): NULL sizes chunks from the estimated work, about half a
# second each under a sequential plan; an explicit size is kept; neither
# changes a bit of any result.

# k groups of n observations, ncov covariates, with the tables of the tests.
chunk_case <- function(k, n, ncov, seed = 1) {
  set.seed(seed)
  data <- lapply(seq_len(k), function(g) matrix(round(rnorm(ncov * n, mean = g / 3), 1), ncov))
  names(data) <- LETTERS[seq_len(k)]
  tab <- log_tables(rep(n, k))
  list(data = data, lpr = tab$lpr, upr = tab$upr)
}

# The covariate ranges "first to last" of the verbose messages matching `pattern`.
message_ranges <- function(expr, pattern) {
  msgs <- character()
  withCallingHandlers(expr, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  hit <- regmatches(msgs, regexec(pattern, msgs))
  hit <- hit[lengths(hit) > 0L]
  unique(t(vapply(hit, function(h) as.integer(h[2:3]), integer(2))))
}

test_that("by default a k = 9 top_orderings() job comes in chunks of about half a second", {
  if (requireNamespace("future", quietly = TRUE)) {
    old <- future::plan(future::sequential)
    withr::defer(future::plan(old))
  }
  # The batched core's chunks (the search sizes its own from its estimate).
  withr::local_options(tavi.search = FALSE)
  e <- chunk_case(9, 2, 120)
  ranges <- message_ranges(top_orderings(e$data, e$lpr, e$upr, verbose = TRUE),
                           "Chunk [0-9]+ of [0-9]+ started: covariates ([0-9]+) to ([0-9]+)")
  # A fixed 2500 made this one chunk of the whole job, so under a parallel
  # plan an interrupt waited for all of it.
  expect_gt(nrow(ranges), 1L)
  expect_identical(ranges[, 1], c(1L, head(ranges[, 2], -1L) + 1L))
  expect_identical(ranges[nrow(ranges), 2], 120L)
  seconds <- (ranges[, 2] - ranges[, 1] + 1) * score_cost(rep(2, 9), factorial(9))
  expect_true(all(seconds <= 0.5 & seconds >= 0.25), label = paste(seconds, collapse = ", "))
})

test_that("by default test_orderings() sizes its chunks by each covariate's draws", {
  if (requireNamespace("future", quietly = TRUE)) {
    old <- future::plan(future::sequential)
    withr::defer(future::plan(old))
  }
  e <- chunk_case(4, 5, 20000)
  # 50 draws cannot resolve q <= 0.05 over 20000 covariates, and the call says so.
  expect_warning(
    ranges <- message_ranges(test_orderings(e$data, e$lpr, e$upr, B = 50, null = "covariate",
                                            verbose = TRUE),
                             "Unit [0-9]+: covariates ([0-9]+) to ([0-9]+)"),
    class = "tavi_warning_resolution")
  # Chunks of 1000 covariates x 50 draws were a tenth of the target.
  seconds <- (ranges[, 2] - ranges[, 1] + 1) * 50 * score_cost(rep(5, 4), 24)
  expect_true(all(seconds <= 0.5 & seconds >= 0.25), label = paste(seconds, collapse = ", "))
  expect_identical(ranges[nrow(ranges), 2], 20000L)
})

test_that("default and explicit chunk sizes give identical results", {
  e <- tavi_example
  x <- e$data[1:45, ]
  for (size in list(NULL, 1, 7, 1000)) {
    set.seed(3)
    got <- list(
      score = score_orderings(x, e$lpr, e$upr, groups = e$groups, chunk_size = size),
      top = top_orderings(x, e$lpr, e$upr, groups = e$groups, top = 3, chunk_size = size),
      test = test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 25, stability = 2,
                            fwer = TRUE, chunk_size = size))
    if (is.null(size)) ref <- got else expect_identical(got, ref, label = paste("chunk_size", size))
  }
  expect_error(top_orderings(x, e$lpr, e$upr, groups = e$groups, chunk_size = 0),
               "`chunk_size` must be one whole number, at least 1", fixed = TRUE)
  expect_error(test_orderings(x, e$lpr, e$upr, groups = e$groups, chunk_size = "a"),
               class = "tavi_error_argument")
})
