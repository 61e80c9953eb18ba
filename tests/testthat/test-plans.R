# Every function that runs through the chunk runner gives under a two-worker
# multisession plan, where each worker gets only its chunk's rows in a
# message, the bits it gives under a sequential plan: one table over the
# functions, each call with its own data, arguments and chunk sizes.

test_that("a two-worker multisession plan gives the sequential result", {
  skip_if_not_installed("future")
  e <- tavi_example
  sizes4 <- c(A = 5L, B = 7L, C = 3L, D = 6L)
  data4 <- make_groups(sizes4, 60L, seed = 1)
  tab4 <- log_tables(sizes4)
  tied <- top_case(c(2, 3, 2, 3), 30, seed = 9)
  # 70 tie-free rows (one tie class, pooled at B = 30) and 20 rows with ties
  # (small classes, which fall back to their own further relabellings).
  x <- rbind(e$data[1:70, ], round(e$data[71:90, ]))
  # name = list(call of a chunk size, chunk size sequential, under multisession)
  cases <- list(
    score_orderings = list(function(cs) {
      score_orderings(data4, tab4$lpr, tab4$upr, chunk_size = cs, ties = "plain")
    }, 9, 9),
    top_orderings = list(function(cs) {
      top_orderings(tied$data, tied$lpr, tied$upr, top = 3, batch = 5, chunk_size = cs, ties = "plain")
    }, 8, 8),
    test_orderings = list(function(cs) {
      set.seed(42)
      list(test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 30, stability = 4,
                          chunk_size = cs, ties = "plain"),
           test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 20, fwer = TRUE,
                          chunk_size = cs, ties = "plain"),
           test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 60, null = "covariate",
                          chunk_size = cs, ties = "plain"))
    }, 1000, 7),
    order_support = list(function(cs) {
      set.seed(5)
      order_support(x[1:60, ], groups = e$groups, chunk_size = cs, ties = "plain")
    }, NULL, 13)
  )
  ref <- lapply(cases, function(cs) cs[[1]](cs[[2]]))
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]](cases[[name]][[3]]), ref[[name]], label = name)
  }
})
