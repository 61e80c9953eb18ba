# The result class of test_orderings(): still the data frame it was, a short
# print(), summary(), top_covariates() and add_results().

tests_case <- function() {
  e <- tavi_example
  set.seed(1)
  list(e = e, res = test_orderings(e$data[1:60, ], e$lpr, e$upr, groups = e$groups, B = 199))
}

test_that("the result is still a data frame with every column", {
  t <- tests_case()
  res <- t$res
  expect_s3_class(res, c("tavi_tests", "data.frame"), exact = TRUE)
  expect_identical(names(res), c("ordering", "score", "margin", "n_best", "p.value", "q.value",
                                "null.size"))
  plain <- as.data.frame(res)
  expect_identical(class(plain), "data.frame")
  expect_identical(plain$p.value, res$p.value)
  expect_identical(rownames(plain), rownames(t$e$data)[1:60])
  expect_identical(attr(plain, "B"), 199L)
  # A selection of rows, head() among them, is the plain data frame and
  # prints as the rows it holds; a selection of columns keeps the class.
  expect_identical(nrow(res[res$q.value <= 0.1, ]), sum(res$q.value <= 0.1))
  expect_identical(class(res[res$q.value <= 0.1, ]), "data.frame")
  expect_identical(class(res[2, , drop = FALSE]), "data.frame")
  expect_identical(res[1:3], structure(plain[1:3], class = class(res)))
  expect_identical(class(res[, c("p.value", "q.value")]), class(res))
  expect_identical(res[, "p.value"], plain$p.value)
  shown <- capture.output(print(head(res, 3)))
  expect_length(shown, 4L)
  expect_false(any(grepl("Tavi permutation tests", shown)))
})

test_that("print() is a few lines, counts the cut-offs and shows the best first", {
  t <- tests_case()
  res <- t$res
  out <- capture.output(print(res))
  expect_lte(length(out), 12L)
  expect_match(out[1L], "Tavi permutation tests: 60 covariates, best of 24 orderings each", fixed = TRUE)
  expect_match(out[2L], "199 random relabellings per covariate", fixed = TRUE)
  expect_identical(out[3L], sprintf("q <= 0.05: %d   q <= 0.1: %d", sum(res$q.value <= 0.05),
                                    sum(res$q.value <= 0.1)))
  shown_rows <- sub(" .*", "", out[6:11])
  first <- order(res$p.value, -res$margin, -res$score)[1:6]
  expect_identical(shown_rows, rownames(res)[first])
  expect_length(capture.output(print(res, n = 2)), 7L)

  # Untestable covariates (NA p-values) are counted, sorted last, never fail.
  d <- t$e$data[1:8, ]
  d[2, 3] <- NA
  set.seed(2)
  with_na <- test_orderings(d, t$e$lpr, t$e$upr, groups = t$e$groups, B = 49, na = "na")
  out <- capture.output(print(with_na, n = 8))
  expect_match(out[3L], "(1 without a p-value)", fixed = TRUE)
  expect_identical(sub(" .*", "", out[length(out)]), rownames(d)[2])
  s <- capture.output(print(summary(with_na)))
  expect_true(any(grepl("1 of them without a p-value", s, fixed = TRUE)))
})

test_that("summary() counts each cut-off of q and p", {
  res <- tests_case()$res
  s <- summary(res)
  expect_s3_class(s, "summary.tavi_tests")
  expect_identical(s$at_q, vapply(c(0.01, 0.05, 0.1, 0.2), function(l) sum(res$q.value <= l), numeric(1)))
  expect_identical(s$at_p, vapply(c(0.01, 0.05, 0.1, 0.2), function(l) sum(res$p.value <= l), numeric(1)))
  expect_identical(sum(s$orderings), sum(res$q.value <= 0.1))
  expect_output(print(s), "Covariates at each cut-off")
})

test_that("top_covariates() gives the covariates at a cut-off, best first", {
  res <- tests_case()$res
  top <- top_covariates(res)
  expect_identical(class(top), "data.frame")
  want <- rownames(res)[order(res$p.value, -res$margin, -res$score)]
  want <- want[want %in% rownames(res)[res$q.value <= 0.05]]
  expect_identical(rownames(top), want)
  expect_identical(top$ordering, res[want, "ordering"])
  expect_identical(top$score, res[want, "score"])
  expect_identical(rownames(top_covariates(res, q = 1, n = 3)), rownames(res)[order(res$p.value, -res$margin, -res$score)][1:3])
  by_p <- top_covariates(res, p = 0.01)
  expect_identical(sort(rownames(by_p)), sort(rownames(res)[res$p.value <= 0.01]))
  expect_identical(nrow(top_covariates(res, q = 0)), 0L)
  bad <- res
  bad$p.value <- format(bad$p.value)
  cases <- list(
    list(quote(top_covariates(res, q = 2)), "`q` must be one number from 0 to 1"),
    list(quote(top_covariates(res, n = -1)), "`n` must be one whole number, at least 0"),
    list(quote(top_covariates(res[, 1:3])), "`tests` must be the data frame test_orderings() returns"),
    list(quote(top_covariates(bad)), "`tests` columns p.value and q.value must be numeric, not character and numeric")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavi_error_argument",
                 label = deparse(case[[1]]))
  }
})

test_that("add_results() puts the columns into rowData() of a SummarizedExperiment", {
  skip_if_not_installed("SummarizedExperiment")
  e <- tavi_example
  d <- e$data[1:20, ]
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(x = d),
    rowData = data.frame(symbol = sprintf("G%d", 1:20)),
    colData = data.frame(stage = e$groups))
  set.seed(3)
  res <- test_orderings(se, e$lpr, e$upr, groups = "stage", B = 49)
  out <- add_results(se, res)
  rd <- SummarizedExperiment::rowData(out)
  expect_identical(names(rd), c("symbol", paste0("tavi.", names(res))))
  expect_identical(rd$tavi.q.value, res$q.value)
  expect_identical(rd$symbol, sprintf("G%d", 1:20))
  expect_error(add_results(se[1:5, ], res), "`object` has 5 rows, but `results` has 20",
               class = "tavi_error_argument")
  expect_error(add_results(se, res[20:1, ]), "row names that differ",
               class = "tavi_error_argument")
  expect_error(add_results(d, res), "`object` must be a SummarizedExperiment or an ExpressionSet, not matrix",
               class = "tavi_error_argument")
})

test_that("top_covariates() keeps the genes' annotation of the data it came from", {
  skip_if_not_installed("SummarizedExperiment")
  e <- tavi_example
  d <- e$data[1:40, ]
  annotation <- data.frame(symbol = sprintf("G%d", 1:40), chr = rep(c(1L, 2L), 20),
                           row.names = rownames(d))
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(x = d), rowData = annotation, colData = data.frame(stage = e$groups))
  set.seed(3)
  res <- test_orderings(se, e$lpr, e$upr, groups = "stage", B = 99)
  set.seed(3)
  plain <- test_orderings(d, e$lpr, e$upr, groups = e$groups, B = 99)
  # The plain matrix's result has no annotation; the container's differs in that alone.
  expect_null(attr(plain, "annotation"))
  expect_identical(`attr<-`(res, "annotation", NULL), plain)
  top <- top_covariates(res, q = 0.2)
  expect_gt(nrow(top), 0L)
  bare <- top_covariates(plain, q = 0.2)
  expect_identical(names(top), c("symbol", "chr", names(plain)))
  expect_identical(top[names(plain)], bare)
  expect_identical(top$symbol, annotation[rownames(bare), "symbol"])
  # After add_results() the object itself gives the same table, and so does
  # the annotation passed by hand, matched by row name whatever its order.
  expect_identical(top_covariates(add_results(se, res), q = 0.2), top)
  expect_identical(top_covariates(plain, q = 0.2, annotation = annotation[40:1, ]), top)
  expect_identical(top_covariates(plain, q = 0.2, annotation = se), top)
  expect_error(top_covariates(plain, annotation = annotation[1:5, ]),
               "`annotation` has no row for covariate \"cov006\"", class = "tavi_error_argument")
  expect_error(top_covariates(plain, annotation = "x"), "`annotation` must be a data frame",
               class = "tavi_error_argument")
  expect_error(top_covariates(se), "without columns tavi.p.value and tavi.q.value",
               class = "tavi_error_argument")
})

test_that("best_orderings() and top_orderings() print a few lines and stay data frames", {
  e <- tavi_example
  s <- score_orderings(e$data[1:50, ], e$lpr, e$upr, groups = e$groups, ties = "plain")
  b <- best_orderings(s)
  expect_s3_class(b, c("tavi_orderings", "data.frame"), exact = TRUE)
  expect_identical(top_orderings(e$data[1:50, ], e$lpr, e$upr, groups = e$groups, ties = "plain"), b)
  out <- capture.output(print(b))
  expect_length(out, 11L)
  expect_identical(out[1L], "Best orderings of 50 covariates")
  wins <- sort(table(b$ordering), decreasing = TRUE)[1:3]
  expect_match(out[2L], paste(names(wins), wins, collapse = ", "), fixed = TRUE)
  expect_match(out[3L], sprintf("%d covariates with margin 0", sum(b$margin == 0)), fixed = TRUE)
  expect_identical(sub(" .*", "", out[6:11]), rownames(b)[1:6])
  expect_identical(class(as.data.frame(b)), "data.frame")
  expect_length(capture.output(print(b[1:3, ])), 4L)
})
