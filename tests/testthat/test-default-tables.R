# Tables left out: the defaults of default_tables(), built from the group
# sizes once the data are read, in every function that takes tables.

test_that("default_tables() is the formula, from sizes or from a groups vector", {
  expect_identical(default_tables(c(A = 3, B = 1, C = 5)), log_tables(c(A = 3, B = 1, C = 5)))
  # A groups vector: the groups the scoring functions take from it, in order.
  expect_identical(default_tables(groups = c("b", "a", "b", "b")),
                   default_tables(c(a = 1, b = 3)))
  f <- factor(c("x", "y", "x"), levels = c("y", "x"))
  expect_identical(names(default_tables(groups = f)$lpr), c("y", "x"))
  expect_null(names(default_tables(c(2, 2))$lpr))
  for (bad in list(0, 2.5, NA, "3", numeric(0))) {
    expect_error(default_tables(bad), class = "tavi_error_argument")
  }
  expect_error(default_tables(c(1, 2), groups = c(1, 2)), class = "tavi_error_argument")
})

test_that("default_tables(groups = ) takes and refuses groups as the scoring functions do", {
  same <- function(groups) {
    scored <- tryCatch(score_orderings(matrix(seq_along(groups), 1), groups = groups),
                       error = identity)
    made <- tryCatch(default_tables(groups = groups), error = identity)
    expect_s3_class(scored, "tavi_error_groups")
    expect_s3_class(made, "tavi_error_groups")
    expect_identical(conditionMessage(made), conditionMessage(scored))
  }
  # An empty factor level, one group, an empty name, missing entries and
  # levels: refused alike.
  same(factor(c("a", "a", "c"), levels = c("a", "b", "c")))
  same(c("a", "a"))
  same(c("a", "", "b"))
  same(c("a", NA, "b"))
  same(factor(c("a", NA, "b"), levels = c("a", "b", NA), exclude = NULL))
  # Taken: the factor's levels in order, or the sorted values.
  f <- factor(c("a", "a", "c"), levels = c("c", "a"))
  expect_identical(default_tables(groups = f), default_tables(c(c = 1, a = 2)))
  expect_identical(default_tables(groups = c(2, 10, 2)), default_tables(c("2" = 2, "10" = 1)))
})

test_that("every function gives with tables left out what it gives with the defaults", {
  e <- tavi_example
  sub <- e$data[1:40, ]
  tab <- default_tables(groups = e$groups)
  expect_identical(score_orderings(sub, groups = e$groups, ties = "plain"),
                   score_orderings(sub, tab$lpr, tab$upr, groups = e$groups, ties = "plain"))
  # The example's own tables are these defaults.
  expect_identical(score_orderings(sub, groups = e$groups, ties = "plain"),
                   score_orderings(sub, e$lpr, e$upr, groups = e$groups, ties = "plain"))
  # Either table alone, or NULL, takes the default for the other.
  expect_identical(score_orderings(sub, upr = tab$upr, groups = e$groups, ties = "plain"),
                   score_orderings(sub, lpr = NULL, upr = NULL, groups = e$groups, ties = "plain"))
  expect_identical(top_orderings(sub, groups = e$groups, top = 3, ties = "plain"),
                   top_orderings(sub, tab$lpr, tab$upr, groups = e$groups, top = 3, ties = "plain"))
  set.seed(3)
  a <- test_orderings(sub, groups = e$groups, B = 19, ties = "plain")
  set.seed(3)
  b <- test_orderings(sub, tab$lpr, tab$upr, groups = e$groups, B = 19, ties = "plain")
  expect_identical(a, b)
  # A list of group matrices of unequal sizes, unnamed: the tables follow
  # each group's own size, not the largest.
  set.seed(4)
  groups <- lapply(c(2, 5, 3), function(n) matrix(rnorm(10 * n), 10))
  own <- default_tables(c(2, 5, 3))
  expect_identical(score_orderings(groups, ties = "plain"), score_orderings(groups, own$lpr, own$upr, ties = "plain"))
  widest <- list(lpr = rep(list(log(1:5 / 6)), 3), upr = rep(list(log(6:1 / 6)), 3))
  expect_false(identical(score_orderings(groups, ties = "plain"),
                         score_orderings(groups, widest$lpr, widest$upr, ties = "plain")))
})

test_that("matrix tables: entries beyond a group's size are ignored", {
  e <- tavi_example
  sub <- e$data[1:30, ]
  tab <- default_tables(groups = e$groups)
  width <- max(lengths(tab$upr))
  pad <- function(t, fill) t(vapply(t, function(v) c(v, rep(fill, width - length(v))),
                                    numeric(width)))
  expect_identical(score_orderings(sub, pad(tab$lpr, NA), pad(tab$upr, 5), groups = e$groups, ties = "plain"),
                   score_orderings(sub, groups = e$groups, ties = "plain"))
})
