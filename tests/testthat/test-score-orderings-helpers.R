# all_orderings(), best_orderings() and plot_orderings().

test_that("all_orderings() lists every permutation once, in lexicographic order", {
  expect_identical(all_orderings(1), matrix(1L, 1, 1))
  expect_identical(all_orderings(3),
                   matrix(c(1L, 2L, 3L,  1L, 3L, 2L,  2L, 1L, 3L,
                            2L, 3L, 1L,  3L, 1L, 2L,  3L, 2L, 1L), ncol = 3, byrow = TRUE))
  for (k in 2:6) {
    p <- all_orderings(k)
    expect_identical(dim(p), c(as.integer(factorial(k)), k))
    expect_true(all(apply(p, 1, function(r) identical(sort(r), seq_len(k)))))
    expect_identical(anyDuplicated(p), 0L)
    # Lexicographic: ordering the rows by their columns is the identity.
    expect_identical(do.call(order, as.data.frame(p)), seq_len(nrow(p)))
  }
  for (bad in list(0, 11, 2.5, NA, "3", 1:2)) {
    expect_error(all_orderings(bad), "`k` must be one whole number from 1 to 10")
  }
})

test_that("best_orderings() takes the first of the tied maxima and skips missing scores", {
  s <- rbind(
    plain   = c(-3, -1, -2),
    tie     = c(-1, -4, -1),
    na      = c(NA, -5, -2),
    nan1    = c(NaN, -Inf, -Inf),
    lone    = c(NA, -7, NA),
    allna   = c(NA, NaN, NA),
    inf     = c(-Inf, -2, -Inf)
  )
  colnames(s) <- c("A<B", "B<A", "X")
  b <- best_orderings(s)
  expect_identical(rownames(b), rownames(s))
  # Every score -Inf or missing (nan1, allna): no best ordering.
  expect_identical(b$ordering, c("B<A", "A<B", "X", NA, "B<A", NA, "B<A"))
  expect_identical(b$index, c(2L, 1L, 3L, NA, 2L, NA, 2L))
  expect_identical(b$score, c(-1, -1, -2, -Inf, -7, NA, -2))
  expect_identical(b$margin, c(1, 0, 3, NA, NA, NA, Inf))
  expect_identical(b$second, c("X", "X", "B<A", NA, NA, NA, "A<B"))
  expect_identical(b$n_best, c(1L, 2L, 1L, NA, 1L, NA, 1L))
  expect_error(best_orderings(data.frame(a = 1)), "`scores` must be a numeric matrix")
})

test_that("best_orderings() on the shipped example", {
  e <- tavi_example
  s <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
  b <- best_orderings(s)
  expect_identical(b$score, unname(s[cbind(seq_len(nrow(s)), b$index)]))
  top <- unname(apply(s, 1, max))
  expect_true(all(b$score <= top & b$score >= ref_tie_floor(top)))
  expect_identical(b$ordering, colnames(s)[b$index])
  # The simulated orderings are mostly recovered where there is one.
  signal <- e$truth != "none"
  expect_gt(mean(b$ordering[signal] == e$truth[signal]), 0.8)
})
