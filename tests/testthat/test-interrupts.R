# An interrupt (Ctrl-C) in a long call of every scoring function: the call
# ends with R's own interrupt condition, at a point where most of its work
# was still to do, and where the case says so a small call made before the
# long one gives the same result after it (a worker or a connection left
# broken would make it fail, or hang until the runner's timeout).
#
# Each case runs in a child R process (interrupt_child_call()): `long` is the
# long call, which counts its progress updates as steps, and the child waits
# at step `lines` until the interrupt has been sent; `most` bounds the steps
# the call may have taken by then; `small`, where given, is the small call.
# `plan` is the future plan of the child (2 workers at most). The functions
# run in the child without the test helpers, so they spell out their data.

interrupted_child <- function(step, long, small, plan) {
  options(progressr.enable = TRUE)
  if (plan != "sequential") future::plan(plan, workers = 2)
  expected <- if (!is.null(small)) small()
  cond <- tryCatch({
    withCallingHandlers(long(), progression = function(p) if (identical(p$type, "update")) step())
    NULL
  }, interrupt = identity, error = identity)
  list(cond = cond, same = if (!is.null(small)) identical(small(), expected))
}

# 4 groups of 30 observations, `ncov` covariates, scored in chunks of
# `chunk_size`; the small call scores the first 300 rows. The functions
# share an environment that holds those two numbers and nothing else.
scoring_case <- function(ncov, chunk_size) {
  env <- new.env(parent = globalenv())
  env$ncov <- ncov
  env$chunk_size <- chunk_size
  local({
    data <- function() {
      set.seed(1)
      n <- 30L
      x <- matrix(rnorm(ncov * n), ncol = n)
      list(x = x, lpr = matrix(log(seq_len(n) / (n + 1)), 4, n, byrow = TRUE),
           upr = matrix(log((n + 1 - 0:n) / (n + 1)), 4, n + 1, byrow = TRUE))
    }
    list(long = function() {
      d <- data()
      Tavi::score_orderings(list(d$x, d$x, d$x, d$x), d$lpr, d$upr, chunk_size = chunk_size,
                            ties = "plain")
    }, small = function() {
      d <- data()
      Tavi::score_orderings(rep(list(d$x[1:300, ]), 4), d$lpr, d$upr, chunk_size = 50,
                            ties = "plain")
    })
  }, envir = env)
}

# A case whose functions need nothing but their own code.
own_case <- function(long, small = NULL) {
  environment(long) <- globalenv()
  if (!is.null(small)) environment(small) <- globalenv()
  list(long = long, small = small)
}

interrupt_cases <- list(
  # Waits after its second chunk, with most of the 50 still to do; under
  # multisession the interrupt comes while progress is being read, inside
  # a hold.
  list(name = "score_orderings(), sequential", plan = "sequential", lines = 2L, most = 50L,
       timeout = 30, case = scoring_case(1e4, 200L)),
  list(name = "score_orderings(), multisession", plan = "multisession", lines = 2L,
       most = 50L, timeout = 30, case = scoring_case(1e4, 200L)),
  # Chunks of 1e5 covariates are messages of 92 MB; the interrupt comes once
  # the first is done, with the others still on the workers or to be sent.
  # A cut message used to make the next call hang.
  list(name = "score_orderings(), large chunks in flight", plan = "multisession", lines = 1L,
       most = Inf, timeout = 60, case = scoring_case(3e5, 1e5)),
  # The first steps are the three chunks of observed scores; the child
  # waits after the first unit of relabellings, most of the units to do.
  list(name = "test_orderings() between core calls", plan = "sequential", lines = 4L,
       most = Inf, timeout = 60, case = own_case(function() {
         e <- Tavi::tavi_example
         Tavi::test_orderings(e$data, e$lpr, e$upr, groups = e$groups, B = 1e4,
                              null = "covariate", chunk_size = 100)
       })),
  # One chunk of 5040 batches (8 groups, 8 orderings per batch).
  list(name = "top_orderings() between batches, inside its one chunk", plan = "sequential",
       lines = 1L, most = 5040L, timeout = 60, case = own_case(function() {
         set.seed(1)
         d <- lapply(1:8, function(g) matrix(rnorm(5000 * 3), 5000))
         options(tavi.search = FALSE)
         Tavi::top_orderings(d, rep(list(log(1:3 / 4)), 8), rep(list(log(4:1 / 4)), 8),
                             batch = 8L, chunk_size = 5000L)
       })),
  # Search calls of about 1000 nodes each (tavi.internal.search_piece_nodes).
  list(name = "top_orderings() between search calls, inside its one chunk",
       plan = "sequential", lines = 1L, most = 20000L, timeout = 60,
       case = own_case(function() {
         set.seed(1)
         d <- lapply(1:8, function(g) matrix(rnorm(20000 * 3), 20000))
         options(tavi.internal.search_piece_nodes = 1000)
         Tavi::top_orderings(d, rep(list(log(1:3 / 4)), 8), rep(list(log(4:1 / 4)), 8),
                             chunk_size = 20000L)
       })),
  # 2000 covariates in chunks of 20, a step per pair of a chunk: the child
  # waits at its second, with most of the 600 still to come.
  list(name = "order_support()", plan = "sequential", lines = 2L, most = 600L, timeout = 30,
       case = own_case(function() {
         e <- Tavi::tavi_example
         x <- e$data[rep(1:300, length.out = 2000), ]
         Tavi::order_support(x, groups = e$groups, B = 49, chunk_size = 20)
       }, function() {
         e <- Tavi::tavi_example
         set.seed(1)
         Tavi::order_support(e$data[1:30, ], groups = e$groups, B = 49)
       }))
)

test_that("an interrupt ends every long call as R's interrupt, and the next call works", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("progressr")
  for (case in interrupt_cases) {
    if (case$plan != "sequential" && !requireNamespace("future", quietly = TRUE)) next
    out <- interrupt_child_call(interrupted_child,
                                list(long = case$case$long, small = case$case$small,
                                     plan = case$plan),
                                lines = case$lines, timeout = case$timeout)
    expect_true(inherits(out$result$cond, "interrupt"), label = case$name)
    if (is.finite(case$most)) expect_lt(out$lines, case$most, label = case$name)
    if (!is.null(case$case$small)) expect_true(out$result$same, label = case$name)
  }
})
