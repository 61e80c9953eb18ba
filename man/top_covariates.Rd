\name{top_covariates}
\alias{top_covariates}
\title{The covariates at a q-value (or p-value) cut-off, best first}
\description{
  The table of the covariates whose groups differ at a chosen false
  discovery rate, sorted best first (a small q-value says the groups
  differ, not that the best ordering shown is the right one: see
  \code{\link{order_support}} for which of its relations the data settle), as a limma user knows it from
  \code{topTable()}: the covariates (genes, probes) of
  \code{\link{test_orderings}} with \code{q.value <= q} (or
  \code{p.value <= p}), optionally only the first \code{n}, each with its
  best ordering, score, margin, p-value and q-value beside it.

  Not to be confused with \code{\link{top_orderings}}, which gives the best
  orderings of every covariate (the top of the orderings, not of the
  covariates) and tests nothing.
}
\usage{
top_covariates(tests, q = 0.05, p = NULL, n = Inf, annotation = NULL,
               prefix = "tavi.")
}
\arguments{
  \item{tests}{the result of \code{\link{test_orderings}} (any data frame
    with numeric columns \code{p.value} and \code{q.value}), or a
    \code{SummarizedExperiment} or \code{ExpressionSet} that
    \code{\link{add_results}} wrote the result into.}
  \item{q}{the q-value (Benjamini-Hochberg) cut-off, from 0 to 1.}
  \item{p}{a p-value cut-off instead of \code{q}; when given, \code{q} is
    not used.}
  \item{n}{at most this many covariates, the best ones.}
  \item{annotation}{the covariates' annotation to show beside them: a data
    frame with a row per covariate (matched by row name where it has row
    names, else by position), or a \code{SummarizedExperiment} or
    \code{ExpressionSet} whose \code{rowData()} or \code{fData()} is
    read. By default the annotation \code{tests} carries (see Details).}
  \item{prefix}{with an object after \code{add_results()}: the prefix of
    the result's columns there, as given to \code{add_results()}.}
}
\details{
  Best first means: smallest p-value, then the larger margin over the
  runner-up, then the larger score, then the order of the data. Covariates
  without a p-value (untestable, or missing values with \code{na = "na"})
  never pass a cut-off.

  The genes' annotation comes along. \code{\link{test_orderings}} on a
  \code{SummarizedExperiment} or an \code{ExpressionSet} keeps the plain
  columns (character, numeric, factor, logical) of its \code{rowData()} or
  \code{fData()}, such as gene symbols, in the attribute
  \code{"annotation"} of its result (the only way that result differs from
  the one on the assay matrix); given an object after
  \code{add_results()}, its columns other than the result's are the
  annotation. The annotation's columns come first, as in limma's
  \code{topTable()}, then the result's; a column named like one of the
  result's is left out.
}
\value{
  A plain data frame: the rows of \code{tests} that pass, best first, with
  the annotation's columns and all its own, and its row names (the covariates' names); no rows when
  none pass.
}
\seealso{\code{\link{test_orderings}}, \code{\link{tavi_tests}},
  \code{\link{plot_covariate}} to look at one of them.}
\examples{
e <- tavi_example
set.seed(1)
res <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
top_covariates(res, n = 10)          # the 10 best at q <= 0.05
nrow(top_covariates(res, q = 0.1))   # how many at q <= 0.1
top_covariates(res, p = 0.001, n = 3)
}
