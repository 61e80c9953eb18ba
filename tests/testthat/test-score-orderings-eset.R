# An ExpressionSet as `data`: exprs() is the matrix, `groups` may name a pData
# column, and every function scores it exactly as the matrix call would.

skip_if_not_installed("Biobase")

eset_case <- function() {
  e <- tavi_example
  d <- e$data[1:30, ]
  pd <- Biobase::AnnotatedDataFrame(data.frame(stage = e$groups, batch = rep(1:2, 15),
                                               row.names = colnames(d)))
  other <- d[, ncol(d):1]
  colnames(other) <- colnames(d)
  es <- Biobase::ExpressionSet(d, phenoData = pd)
  Biobase::assayDataElement(es, "reversed") <- other
  list(e = e, d = d, es = es, other = other)
}

test_that("an ExpressionSet scores exactly like its exprs() matrix", {
  t <- eset_case()
  e <- t$e
  plain <- score_orderings(t$d, e$lpr, e$upr, groups = e$groups, ties = "plain")
  expect_identical(score_orderings(t$es, e$lpr, e$upr, groups = "stage", ties = "plain"), plain)
  expect_identical(score_orderings(t$es, e$lpr, e$upr, groups = e$groups, ties = "plain"), plain)
  expect_identical(top_orderings(t$es, e$lpr, e$upr, groups = "stage", ties = "plain"), best_orderings(plain))
  set.seed(1)
  a <- test_orderings(t$es, e$lpr, e$upr, groups = "stage", B = 49, ties = "plain")
  set.seed(1)
  b <- test_orderings(t$d, e$lpr, e$upr, groups = e$groups, B = 49, ties = "plain")
  expect_identical(a, b)
  # Another assayData element by name.
  expect_identical(score_orderings(t$es, e$lpr, e$upr, groups = "stage", assay = "reversed", ties = "plain"),
                   score_orderings(t$other, e$lpr, e$upr, groups = e$groups, ties = "plain"))
})

test_that("an ExpressionSet's problems are named", {
  t <- eset_case()
  e <- t$e
  es <- t$es
  cases <- list(
    list(quote(score_orderings(es, e$lpr, e$upr)),
         "`groups` is required when `data` is an ExpressionSet", "tavi_error_groups"),
    list(quote(score_orderings(es, e$lpr, e$upr, groups = "condition")),
         "`groups` \"condition\" is not a pData column of `data` (its columns: stage, batch)",
         "tavi_error_groups"),
    list(quote(score_orderings(es, e$lpr, e$upr, groups = "stage", assay = "counts")),
         "`assay` \"counts\" is not an assayData element of `data` (its elements: exprs, reversed)",
         "tavi_error_argument"),
    list(quote(score_orderings(es, e$lpr, e$upr, groups = "stage", assay = 2)),
         "`assay` must be the name of an assayData element of `data`", "tavi_error_argument")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = case[[3]],
                 label = deparse(case[[1]]))
  }
})

test_that("add_results() puts the columns into fData() of an ExpressionSet", {
  t <- eset_case()
  set.seed(2)
  res <- test_orderings(t$es, t$e$lpr, t$e$upr, groups = "stage", B = 19)
  out <- add_results(t$es, res, prefix = "")
  expect_identical(Biobase::fData(out)$p.value, res$p.value)
  expect_identical(rownames(Biobase::fData(out)), rownames(res))
  # With a symbol in fData(), the result carries it to top_covariates(), and
  # the object after add_results() gives the same table.
  es <- t$es
  Biobase::fData(es)$symbol <- sprintf("S%02d", seq_len(nrow(es)))
  set.seed(2)
  res <- test_orderings(es, t$e$lpr, t$e$upr, groups = "stage", B = 19)
  top <- top_covariates(res, p = 0.5)
  expect_gt(nrow(top), 0L)
  expect_identical(top$symbol, Biobase::fData(es)[rownames(top), "symbol"])
  expect_identical(top_covariates(add_results(es, res), p = 0.5), top)
})
