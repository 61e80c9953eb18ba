# Results at the edges: rows without data, table entries near log zero,
# infinite ties, long top lists, selections of results, and what the plots
# and the worker errors make of what they are given.

test_that("na = \"pass\" gives no ordering to a row without data", {
  e <- tavi_example
  x <- e$data[1:5, ]
  x[2, ] <- NaN                              # no data at all
  x[4, ] <- NA
  x[5, e$groups == "C"] <- NA                # one group without data: the core's rule
  x[3, which(e$groups == "A")[1L]] <- NaN    # one value missing: the core's rule
  top <- top_orderings(x, e$lpr, e$upr, groups = e$groups, na = "pass")
  expect_identical(is.na(top$ordering), c(FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_identical(top$n_best[c(2, 4)], c(NA_integer_, NA_integer_))
  scores <- score_orderings(x, e$lpr, e$upr, groups = e$groups, na = "pass")
  expect_true(all(is.na(scores[c(2, 4), ])))
  expect_false(any(is.na(top$ordering[c(1, 3, 5)])))
  expect_identical(scores[c(1, 3, 5), ],
                   score_orderings(x[c(1, 3, 5), ], e$lpr, e$upr, groups = e$groups,
                                   na = "pass")[, , drop = FALSE])
  expect_identical(as.data.frame(best_orderings(scores)), as.data.frame(top))
  s <- suppressMessages(test_orderings(x, e$lpr, e$upr, groups = e$groups, na = "pass", B = 9))
  expect_identical(is.na(s$p.value)[c(2, 4)], c(TRUE, TRUE))
  expect_false(anyNA(s$p.value[1]))
})

test_that("finite table entries too low to tell from log zero are refused", {
  sizes <- c(2L, 2L)
  data <- matrix(c(1, 2, 3, 4), 1)
  groups <- c("A", "A", "B", "B")
  lpr <- list(A = log(1:2 / 3), B = log(1:2 / 3))
  upr <- list(A = log(3:1 / 3), B = log(3:1 / 3))
  low <- lpr
  low$A[1] <- -6e48
  expect_error(score_orderings(data, low, upr, groups = groups),
               "`lpr` has -6e+48 for group \"A\" at position 1: with 2 groups",
               fixed = TRUE, class = "tavi_error_table")
  # The lowest finite entry allowed keeps its scores finite; log zero and
  # -Inf entries stay log zero.
  ok <- lpr
  ok$A[1] <- lowest_finite_entry(2)
  s <- score_orderings(data, ok, upr, groups = groups)
  expect_true(all(is.finite(s)))
  z <- lpr
  z$A <- c(-Inf, -Inf)
  z$B <- c(-1e50, -1e50)
  expect_identical(as.vector(score_orderings(data, z, upr, groups = groups)), c(-Inf, -Inf))
})

test_that("+Inf scores tie as ties", {
  cases <- list(
    list(x = c(Inf, Inf, 1), n_best = 2L, margin = 0, index = 1L),
    list(x = c(1, Inf, Inf, Inf), n_best = 3L, margin = 0, index = 2L),
    list(x = c(Inf, 1, NA), n_best = 1L, margin = Inf, index = 1L),
    list(x = c(2, 2 - 1e-12, 1), n_best = 2L, margin = 0, index = 1L))
  for (cs in cases) {
    best <- best_orderings(matrix(cs$x, 1))
    expect_identical(best$n_best, cs$n_best)
    expect_identical(best$margin, cs$margin)
    expect_identical(best$index, cs$index)
  }
})

test_that("a long top list is the list of every place", {
  e <- tavi_example
  top <- top_orderings(e$data[1:4, ], e$lpr, e$upr, groups = e$groups, top = 24)
  scores <- score_orderings(e$data[1:4, ], e$lpr, e$upr, groups = e$groups)
  expect_identical(names(top)[7:8], c("ordering.1", "ordering.2"))
  expect_identical(names(top)[31:32], c("score.1", "score.2"))
  expect_identical(rownames(top), rownames(scores))
  for (i in 1:4) {
    expect_identical(sort(unname(unlist(top[i, paste0("score.", 1:24)])), decreasing = TRUE),
                     sort(unname(scores[i, ]), decreasing = TRUE))
    expect_identical(unname(scores[i, unlist(top[i, paste0("ordering.", 1:24)])]),
                     unname(unlist(top[i, paste0("score.", 1:24)])))
  }
  expect_s3_class(top, "tavi_orderings")
  expect_s3_class(top, "data.frame")
})

test_that("summaries and plots check what they are given", {
  e <- tavi_example
  set.seed(1)
  res <- test_orderings(e$data[1:20, ], e$lpr, e$upr, groups = e$groups, B = 19)
  picked <- res[c("ordering", "score")]
  expect_s3_class(picked, "tavi_tests")
  expect_identical(summary(picked), summary(as.data.frame(picked)))
  expect_false(any(grepl("without a p-value", capture.output(print(summary(picked))))))
  expect_error(plot_covariate(e$data, 1, groups = e$groups, support = res),
               "looks like a test_orderings() result, which goes in `result`", fixed = TRUE,
               class = "tavi_error_argument")
  expect_error(plot_covariate(e$data, groups = e$groups), "`covariate` is missing",
               class = "tavi_error_argument")
})

test_that("a worker without future is said to lack it, not to have died", {
  chunk <- list(index = 2L, first = 3L, last = 4L)
  msg <- "future::evalFuture() failed on host (pid 1) at now. Package 'future' is not available (worker library path: '/lib'). Possible other reasons: could not find function \"evalFutureInternal\""
  e <- structure(class = c("FutureLaunchError", "FutureError", "error", "condition"),
                 list(message = msg, call = NULL))
  got <- worker_failure(e, chunk)
  expect_s3_class(got, "tavi_error_worker_setup")
  expect_false(inherits(got, "tavi_error_worker"))
  expect_match(conditionMessage(got), "^a worker of the future plan could not run chunk 2 \\(covariates 3 to 4\\): package future is not available in the worker's library")
  dead <- structure(class = c("FutureError", "error", "condition"),
                    list(message = "Failed to retrieve the value of ClusterFuture", call = NULL))
  expect_s3_class(worker_failure(dead, chunk), "tavi_error_worker")
  expect_identical(worker_missing_package("there is no package called \u2018Tavi\u2019"), "Tavi")
})

test_that("a real cluster worker that cannot load future is said to lack it", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  # One worker whose library holds Tavi but not the site libraries future
  # and its dependencies come from.
  cl <- tryCatch(parallelly::makeClusterPSOCK(
    1L, rscript = c("env", "R_LIBS_SITE=/nonexistent", "R_LIBS_USER=/nonexistent",
                    file.path(R.home("bin"), "Rscript")),
    rscript_libs = dirname(find.package("Tavi"))), error = function(e) NULL)
  skip_if(is.null(cl), "no worker could be started")
  withr::defer(parallel::stopCluster(cl))
  loads <- parallel::clusterEvalQ(cl, requireNamespace("future", quietly = TRUE))[[1L]]
  skip_if(loads, "the worker finds future anyway")
  old <- future::plan(future::cluster, workers = cl)
  withr::defer(future::plan(old), priority = "first")
  e <- tavi_example
  expect_error(score_orderings(e$data[1:20, ], e$lpr, e$upr, groups = e$groups, chunk_size = 10),
               "could not run chunk 1 \\(covariates 1 to 10\\): package future is not available",
               class = "tavi_error_worker_setup")
})
