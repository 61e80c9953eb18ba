# A cluster plan, as users go past one machine with it: two localhost
# workers started by parallelly, each a fresh R session that loads Tavi from
# this library path.

cluster_plan <- function() {
  future::plan(future::cluster, workers = rep("localhost", 2L), rscript_libs = .libPaths())
}

test_that("a two-worker cluster plan gives the sequential results", {
  skip_on_cran()
  skip_if_not_installed("future")
  e <- tavi_example
  x <- e$data[1:60, ]
  run <- function() {
    set.seed(5)
    list(score = score_orderings(x, e$lpr, e$upr, groups = e$groups, chunk_size = 9),
         top = top_orderings(x, e$lpr, e$upr, groups = e$groups, top = 3, chunk_size = 11),
         test = test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 30, stability = 3,
                               chunk_size = 13))
  }
  ref <- run()
  old <- cluster_plan()
  withr::defer(future::plan(old))
  expect_identical(future::nbrOfWorkers(), 2L)
  expect_identical(run(), ref)
})

test_that("chunk futures ask their worker for no garbage collection after the chunk", {
  skip_on_cran()
  skip_if_not_installed("future")
  old <- cluster_plan()
  withr::defer(future::plan(old))
  # The cluster backend's default collects after every future, through calls
  # that send the whole future (globals, result, backend) again.
  plain <- future::future(NULL)
  future::value(plain)
  skip_if_not(isTRUE(plain[["gc"]]), "this future version does not collect after each future")
  chunk <- make_chunks(3L, 3L)[[1L]]
  f <- launch_future(function(chunk, shared, progress) chunk$n + shared,
                            chunk, 4L, function(...) NULL, "Tavi")
  expect_false(f[["gc"]])
  expect_identical(future::value(f), 7L)
})
