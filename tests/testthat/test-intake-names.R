# Intake faults users meet first: a stray group label, an NA factor level,
# duplicated or missing row names, a mistyped choice, and counts too big to
# print in full.

test_that("a group mismatch names the groups and their sizes on both sides", {
  set.seed(1)
  sizes <- c(B1 = 19, B2 = 35, b2 = 1, B3 = 23, B4 = 12)
  groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
  x <- matrix(rnorm(3 * sum(sizes)), 3)
  four <- c(B1 = 19, B2 = 36, B3 = 23, B4 = 12)
  tab <- log_tables(four)
  lpr <- tab$lpr
  upr <- tab$upr
  err <- expect_error(score_orderings(x, lpr, upr, groups = groups), class = "tavi_error_table")
  expect_identical(conditionMessage(err),
                   "`groups` has 5 groups (B1 19, B2 35, b2 1, B3 23, B4 12), but `lpr` has 4 elements (B1 19, B2 36, B3 23, B4 12): give one vector per group")
  as_matrix <- do.call(rbind, lapply(lpr, function(v) v[1:12]))
  err <- expect_error(test_orderings(x, as_matrix, upr, groups = groups), class = "tavi_error_table")
  expect_identical(conditionMessage(err),
                   "`groups` has 5 groups (B1 19, B2 35, b2 1, B3 23, B4 12), but `lpr` has 4 rows (B1, B2, B3, B4): give one row per group")
  # A list of groups names them as `data`; long lists are cut short.
  d <- split.default(as.data.frame(x), groups)
  d <- lapply(d, as.matrix)
  err <- expect_error(top_orderings(d, lpr, upr), class = "tavi_error_table")
  expect_match(conditionMessage(err), "^`data` has 5 groups \\(B1 19, B2 35, b2 1, B3 23, B4 12\\)")
  many <- matrix(rnorm(40), 2)
  err <- expect_error(score_orderings(many, lpr, upr, groups = 1:20), class = "tavi_error_table")
  expect_match(conditionMessage(err), "`groups` has 20 groups (1 1, 2 1, 3 1, 4 1, 5 1, 6 1, 7 1, 8 1, 9 1, 10 1, 11 1, ... 9 more)",
               fixed = TRUE)
})

test_that("an NA factor level in `groups` is refused by name", {
  e <- tavi_example
  g <- factor(replace(as.character(e$groups), 4, NA), exclude = NULL)
  expect_error(score_orderings(e$data[1:3, ], e$lpr, e$upr, groups = g),
               "`groups` has a missing value (NA) as a factor level, given to column 4 of `data`",
               fixed = TRUE, class = "tavi_error_groups")
})

test_that("duplicated or missing row names are made unique at intake, the same in every function", {
  e <- tavi_example
  d <- e$data[1:6, ]
  rownames(d) <- c("g1", "g1", NA, "g2", "g1", NA)
  want <- c("g1", "g1.1", "NA", "g2", "g1.2", "NA.1")
  msg <- "`data` has 2 duplicated and 2 missing (NA) row names; they are made unique with make.unique() (row 2 is \"g1.1\")"
  expect_warning(s <- score_orderings(d, e$lpr, e$upr, groups = e$groups), msg, fixed = TRUE,
                      class = "tavi_warning_rownames")
  expect_identical(rownames(s), want)
  expect_identical(rownames(best_orderings(s)), want)
  expect_warning(top <- top_orderings(d, e$lpr, e$upr, groups = e$groups), msg, fixed = TRUE)
  expect_identical(rownames(top), want)
  set.seed(1)
  expect_warning(res <- test_orderings(d, e$lpr, e$upr, groups = e$groups, B = 19), msg, fixed = TRUE)
  expect_identical(rownames(res), want)
  # At intake, before any work: the warning comes even from a call that then
  # stops at its tables.
  expect_warning(expect_error(test_orderings(d, e$lpr[1:3], e$upr, groups = e$groups),
                              class = "tavi_error_table"),
                 class = "tavi_warning_rownames")
  # A score matrix built by hand gets the same treatment.
  bare <- unname(s)
  rownames(bare) <- c("a", "a", "b", "c", "d", "e")
  expect_warning(b <- best_orderings(bare), "`scores` has 1 duplicated row name", class = "tavi_warning_rownames")
  expect_identical(rownames(b), c("a", "a.1", "b", "c", "d", "e"))
})

test_that("`na` and `null` errors name the argument", {
  e <- tavi_example
  d <- e$data[1:3, ]
  cases <- list(
    list(quote(score_orderings(d, e$lpr, e$upr, groups = e$groups, na = "drop")),
         "`na` must be one of \"error\", \"pass\", \"na\", not \"drop\""),
    list(quote(top_orderings(d, e$lpr, e$upr, groups = e$groups, na = NA)),
         "`na` must be one of \"error\", \"pass\", \"na\", not NA"),
    list(quote(test_orderings(d, e$lpr, e$upr, groups = e$groups, na = c("pass", "na"))),
         "`na` must be one of \"error\", \"pass\", \"na\", not 2 values"),
    list(quote(test_orderings(d, e$lpr, e$upr, groups = e$groups, null = "pool ed")),
         "`null` must be one of \"pooled\", \"covariate\", not \"pool ed\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavi_error_argument",
                 label = deparse(case[[1]]))
  }
  # A unique prefix is enough, as with match.arg().
  set.seed(1)
  a <- test_orderings(d, e$lpr, e$upr, groups = e$groups, B = 9, null = "pool")
  expect_identical(attr(a, "null"), "pooled")
  expect_identical(score_orderings(d, e$lpr, e$upr, groups = e$groups, na = "pa"),
                   score_orderings(d, e$lpr, e$upr, groups = e$groups, na = "pass"))
})

test_that("counts too big to print in full are printed in scientific notation", {
  x <- matrix(rnorm(180), 2)
  lpr <- rep(list(log(1 / 2)), 90)
  upr <- rep(list(log(c(1, 1 / 2))), 90)
  expect_error(score_orderings(x, lpr, upr, groups = 1:90),
               "`data` has 90 groups, so there are 1.49e+138 orderings", fixed = TRUE,
               class = "tavi_error_too_large")
  expect_error(score_orderings(x[, 1:11], lpr[1:11], upr[1:11], groups = 1:11),
               "there are 39,916,800 orderings", fixed = TRUE)
  expect_identical(Tavi:::format_count(factorial(200), lfactorial(200) / log(10)), "7.89e+374")
})

test_that("scores see only the ranks within each covariate's row, ties included", {
  e <- tavi_example
  d <- e$data[1:40, ]
  s <- score_orderings(d, e$lpr, e$upr, groups = e$groups, ties = "plain")
  expect_identical(score_orderings(exp(d), e$lpr, e$upr, groups = e$groups, ties = "plain"), s)
  expect_identical(score_orderings(t(apply(d, 1, rank)), e$lpr, e$upr, groups = e$groups, ties = "plain"), s)
  expect_false(identical(score_orderings(round(d), e$lpr, e$upr, groups = e$groups, ties = "plain"), s))
})
