# score_orderings() with a SummarizedExperiment as `data`: the same numbers as
# the single-matrix call on the chosen assay, groups from colData or a vector,
# and clear messages when the assay or the column is not there.

skip_if_not_installed("SummarizedExperiment")

# Integer counts in an interleaved column order, so that the assay goes
# through the same conversion and grouping as a plain matrix would, and a
# second assay whose ranks differ from the first (scores see only ranks), so
# that picking the wrong assay shows.
se_case <- function() {
  set.seed(11)
  groups <- factor(sample(rep(c("lo", "mid", "hi"), c(5, 4, 6))),
                   levels = c("lo", "mid", "hi"))
  ncov <- 40L
  shift <- c(lo = 0, mid = 2, hi = 4)[as.character(groups)]
  counts <- matrix(rpois(ncov * length(groups), lambda = rep(3 + shift, each = ncov)),
                   nrow = ncov,
                   dimnames = list(sprintf("gene%02d", seq_len(ncov)),
                                   sprintf("s%02d", seq_along(groups))))
  noisy <- counts + round(rnorm(length(counts), sd = 2), 1)
  sizes <- as.vector(table(groups))
  tabs <- log_tables(sizes, levels(groups))
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = counts, noisy = noisy),
    colData = data.frame(condition = groups, batch = rep(1:3, 5)))
  list(se = se, counts = counts, noisy = noisy, groups = groups,
       lpr = tabs$lpr, upr = tabs$upr)
}

test_that("a SummarizedExperiment scores exactly like its assay matrix", {
  e <- se_case()
  plain <- score_orderings(e$counts, e$lpr, e$upr, groups = e$groups, ties = "plain")
  plain_noisy <- score_orderings(e$noisy, e$lpr, e$upr, groups = e$groups, ties = "plain")
  expect_false(identical(plain, plain_noisy))

  # Groups by colData column name or as a vector; the assay by default,
  # by index or by name.
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = "condition", ties = "plain"), plain)
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = e$groups, ties = "plain"), plain)
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = "condition",
                                   assay = "counts", ties = "plain"), plain)
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = "condition",
                                   assay = 2L, ties = "plain"), plain_noisy)
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = "condition",
                                   assay = "noisy", ties = "plain"), plain_noisy)
  expect_identical(rownames(plain), rownames(e$se))

  # The other arguments pass through as for a matrix.
  some <- rbind(c("hi", "mid", "lo"), c("lo", "mid", "hi"))
  expect_identical(score_orderings(e$se, e$lpr, e$upr, groups = "condition",
                                   orderings = some, chunk_size = 7, ties = "plain"),
                   score_orderings(e$counts, e$lpr, e$upr, groups = e$groups,
                                   orderings = some, ties = "plain"))

  # A ranged experiment and a sparse assay are the same experiment.
  rse <- methods::as(e$se, "RangedSummarizedExperiment")
  expect_identical(score_orderings(rse, e$lpr, e$upr, groups = "condition", ties = "plain"), plain)
  skip_if_not_installed("Matrix")
  sparse <- e$se
  SummarizedExperiment::assay(sparse, "noisy") <- Matrix::Matrix(e$noisy, sparse = TRUE)
  expect_s4_class(SummarizedExperiment::assay(sparse, "noisy"), "dgCMatrix")
  expect_identical(score_orderings(sparse, e$lpr, e$upr, groups = "condition",
                                   assay = "noisy", ties = "plain"), plain_noisy)
})

test_that("a missing assay or colData column gives a clear message", {
  e <- se_case()
  l <- e$lpr
  u <- e$upr
  se <- e$se
  bare <- SummarizedExperiment::SummarizedExperiment(
    assays = list(e$counts), colData = data.frame(condition = e$groups))
  cases <- list(
    list(quote(score_orderings(se, l, u, groups = "treatment")),
         "`groups` \"treatment\" is not a colData column of `data` (its columns: condition, batch)"),
    list(quote(score_orderings(se, l, u)),
         "`groups` is required when `data` is a SummarizedExperiment"),
    list(quote(score_orderings(se, l, u, groups = "condition", assay = "tpm")),
         "`assay` \"tpm\" is not an assay of `data` (its assays: counts, noisy)"),
    list(quote(score_orderings(bare, l, u, groups = "condition", assay = "counts")),
         "`assay` \"counts\" is not an assay of `data` (its assays: unnamed)"),
    list(quote(score_orderings(se, l, u, groups = "condition", assay = 3)),
         "`assay` is 3, but `data` has 2 assays"),
    list(quote(score_orderings(se, l, u, groups = "condition", assay = c(1, 2))),
         "`assay` must be one assay name or one whole number"),
    list(quote(score_orderings(se[, 1:14], l, u, groups = e$groups)),
         "`groups` has 15 entries, but `data` has 14 columns"),
    list(quote(score_orderings(e$counts, l, u, groups = e$groups, assay = 2)),
         "`assay` is only used when `data` is a SummarizedExperiment")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})
