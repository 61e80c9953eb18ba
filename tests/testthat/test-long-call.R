# The word before a long call: one message of class tavi_message_long_call
# when the estimated work passes option tavi.long_call_seconds, none below
# it. The estimates are formulas of the sizes (and, under the search, node
# counts on a sample), never timings, so these tests force the message with
# the option rather than with a slow workload.

long_calls <- function(expr) {
  said <- list()
  withCallingHandlers(expr, tavi_message_long_call = function(m) {
    said[[length(said) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  said
}

test_that("every scoring function says so once before a call past the option", {
  e <- tavi_example
  x <- e$data[1:40, ]
  withr::local_options(tavi.long_call_seconds = 0)
  set.seed(1)
  calls <- list(
    score_orderings = quote(score_orderings(x, groups = e$groups)),
    top_orderings = quote(top_orderings(x, groups = e$groups)),
    test_orderings = quote(test_orderings(x, groups = e$groups, B = 19)),
    order_support = quote(order_support(x, groups = e$groups, screen = "none", B = 199))
  )
  for (name in names(calls)) {
    said <- long_calls(eval(calls[[name]]))
    expect_length(said, 1L)
    m <- said[[1]]
    expect_s3_class(m, c("tavi_message_long_call", "message", "condition"), exact = TRUE)
    text <- conditionMessage(m)
    expect_match(text, paste0("^", name, "\\(\\): about "), label = name)
    expect_match(text, "40 covariates x 24 orderings of 4 groups", fixed = TRUE, label = name)
    expect_match(text, "progressr::handlers(global = TRUE)", fixed = TRUE, label = name)
    expect_match(text, "future::plan(future::multisession", fixed = TRUE, label = name)
    expect_gt(m$seconds, 0)
    expect_identical(m$workers, 0L)
  }
  # The figure is the estimate that sizes the chunks.
  m <- long_calls(score_orderings(x, groups = e$groups))[[1]]
  expect_identical(m$seconds, 40 * Tavi:::score_cost(tabulate(e$groups), 24))
  # 40 covariates x 19 relabellings pool fewer than 1999 statistics, so the
  # test counts the draws of their own they fall back to; 200 x 19 do not.
  m <- long_calls(test_orderings(x, groups = e$groups, B = 19))[[1]]
  expect_equal(m$seconds, (40 * 20 + 40 * (1999 - 19)) * Tavi:::score_cost(tabulate(e$groups), 24),
               tolerance = 1e-12)
  m <- long_calls(test_orderings(e$data[1:200, ], groups = e$groups, B = 19))[[1]]
  expect_equal(m$seconds, 200 * 20 * Tavi:::score_cost(tabulate(e$groups), 24), tolerance = 1e-12)
  expect_match(conditionMessage(m), "a smaller `B`", fixed = TRUE)
  # Muffled by its class alone; other messages still pass.
  expect_silent(suppressMessages(score_orderings(x, groups = e$groups),
                                 classes = "tavi_message_long_call"))
})

test_that("below the option nothing is said, and the option is checked", {
  e <- tavi_example
  x <- e$data[1:40, ]
  # 40 covariates are far below the default 10 s on any estimate.
  withr::local_options(tavi.long_call_seconds = NULL)
  expect_length(long_calls(score_orderings(x, groups = e$groups)), 0L)
  withr::local_options(tavi.long_call_seconds = Inf)
  set.seed(1)
  expect_length(long_calls(test_orderings(x, groups = e$groups, B = 19)), 0L)
  # Just above and just below the estimate itself.
  seconds <- 40 * Tavi:::score_cost(tabulate(e$groups), 24)
  withr::local_options(tavi.long_call_seconds = seconds * 0.99)
  expect_length(long_calls(score_orderings(x, groups = e$groups)), 1L)
  withr::local_options(tavi.long_call_seconds = seconds * 1.01)
  expect_length(long_calls(score_orderings(x, groups = e$groups)), 0L)
  for (bad in list(-1, "10", c(1, 2), NA_real_)) {
    withr::local_options(tavi.long_call_seconds = bad)
    expect_error(score_orderings(x, groups = e$groups),
                 "option tavi.long_call_seconds must be one number of seconds",
                 class = "tavi_error_argument")
  }
})

test_that("many groups: the cut names fewer groups, and the search is measured", {
  set.seed(4)
  g <- factor(rep(paste0("t", 1:8), each = 3))
  x <- matrix(rnorm(30 * 24), 30)
  withr::local_options(tavi.long_call_seconds = 0)
  said <- long_calls(top_orderings(x, groups = g))
  expect_length(said, 1L)
  expect_match(conditionMessage(said[[1]]), "(searched)", fixed = TRUE)
  expect_match(conditionMessage(said[[1]]), "fewer groups (8 groups have 40,320 orderings, 7 have 5,040)",
               fixed = TRUE)
  set.seed(1)
  said <- long_calls(test_orderings(x, groups = g, B = 9))
  expect_length(said, 1L)
  expect_match(conditionMessage(said[[1]]), "top_orderings() for the best orderings alone",
               fixed = TRUE)
})

test_that("under a parallel plan the wait is the work over the workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  e <- tavi_example
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  withr::local_options(tavi.long_call_seconds = 0)
  m <- long_calls(score_orderings(e$data[1:40, ], groups = e$groups))[[1]]
  expect_identical(m$workers, 2L)
  expect_identical(m$wait, m$seconds / 2)
  expect_match(conditionMessage(m), "on the plan's 2 workers", fixed = TRUE)
  expect_false(grepl("future::plan(future::multisession", conditionMessage(m), fixed = TRUE))
})

test_that("counts: the draws of small tie classes are counted once the classes are known", {
  # Poisson counts scored with their ties as they are (ties = "plain") tie
  # in many patterns, so most classes are too small to pool and fall back to
  # draws of their own. Before the first pass the
  # estimate knows nothing of that (200 x 19 relabellings pool enough as one
  # class); after it, the classes say which covariates fall back.
  set.seed(6)
  g <- factor(rep(c("a", "b", "c", "d"), each = 10))
  x <- matrix(rpois(200 * 40, 2), 200)
  cost <- Tavi:::score_cost(rep(10, 4), 24)
  before <- 200 * 20 * cost
  withr::local_options(tavi.long_call_seconds = 2 * before)
  set.seed(1)
  said <- long_calls(res <- test_orderings(x, groups = g, B = 19, ties = "plain"))
  expect_length(said, 1L)
  fell <- sum(!is.na(res$null.size) & res$null.size <= 1999)
  expect_gt(fell, 100L)
  expect_equal(said[[1]]$seconds, (200 * 19 + fell * (1999 - 19)) * cost, tolerance = 1e-12)
  # Said once: before the first pass when that estimate is long already.
  withr::local_options(tavi.long_call_seconds = 0)
  set.seed(1)
  said <- long_calls(test_orderings(x, groups = g, B = 19, ties = "plain"))
  expect_length(said, 1L)
  expect_equal(said[[1]]$seconds, before, tolerance = 1e-12)
})
