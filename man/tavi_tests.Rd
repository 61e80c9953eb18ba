\name{tavi_tests}
\alias{tavi_tests}
\alias{print.tavi_tests}
\alias{summary.tavi_tests}
\alias{print.summary.tavi_tests}
\alias{as.data.frame.tavi_tests}
\alias{[.tavi_tests}
\alias{tavi_orderings}
\alias{[.tavi_orderings}
\alias{print.tavi_orderings}
\alias{as.data.frame.tavi_orderings}
\title{Results that print as a few lines: test_orderings(), best_orderings(), top_orderings()}
\description{
  \code{\link{test_orderings}} returns a data frame of class
  \code{c("tavi_tests", "data.frame")}: every column, \code{$}, \code{[},
  \code{subset()}, \code{merge()} and \code{write.csv()} work as on any data
  frame, and the rows stay in the order of the data. The class only changes
  how the whole result prints: a few lines instead of one per covariate.
  \code{\link{best_orderings}} and \code{\link{top_orderings}} return the
  same kind of data frame with class \code{c("tavi_orderings",
  "data.frame")}.
}
\usage{
\method{print}{tavi_tests}(x, n = 6L, ...)
\method{summary}{tavi_tests}(object, ...)
\method{as.data.frame}{tavi_tests}(x, ...)
\method{[}{tavi_tests}(x, ...)
\method{print}{tavi_orderings}(x, n = 6L, ...)
\method{[}{tavi_orderings}(x, ...)
\method{as.data.frame}{tavi_orderings}(x, ...)
}
\arguments{
  \item{x, object}{the result of \code{\link{test_orderings}} (for
    \code{tavi_tests}), or of \code{\link{best_orderings}} or
    \code{\link{top_orderings}} (for \code{tavi_orderings}).}
  \item{n}{how many covariates to show, best first.}
  \item{\dots}{passed to \code{print.data.frame()} by \code{print()}; the
    indices for \code{[}; ignored otherwise.}
}
\details{
  \code{print()} says how many covariates were tested over how many
  orderings and relabellings, how many have q <= 0.05 and q <= 0.1 (and
  how many have no p-value: untestable covariates, or missing values with
  \code{na = "na"}), then the first \code{n} rows best first: smallest
  p-value, then the larger margin, then the larger score, covariates without
  a p-value last. A selection of rows, such as \code{head(res)},
  \code{res[res$q.value <= 0.1, ]} or \code{res[order(res$p.value), ]}, is
  a plain data frame and prints as one, all its rows; a selection of
  columns keeps the class.

  \code{summary()} counts the covariates at q and at p <= 0.01, 0.05, 0.1
  and 0.2, gives the smallest p-value and tabulates the best orderings of
  the covariates at q <= 0.1.

  \code{as.data.frame()} drops the class, keeping every column, row name
  and attribute.

  For \code{tavi_orderings}, \code{print()} gives the number of covariates,
  the three orderings that are most often best, the median margin and the
  number of ties (margin 0), then the first \code{n} rows in the order of
  the data: these are not tested, so none is \dQuote{best first}.

  For the covariates at a cut-off, best first, use
  \code{\link{top_covariates}}.
}
\value{
  \code{print()} returns \code{x} invisibly; \code{summary()} a list of
  class \code{"summary.tavi_tests"} (elements \code{covariates},
  \code{tested}, \code{q_levels}, \code{at_q}, \code{at_p}, \code{min_p},
  \code{orderings}); \code{as.data.frame()} a plain data frame.
}
\seealso{\code{\link{test_orderings}}, \code{\link{top_covariates}},
  \code{\link{add_results}}}
\examples{
e <- tavi_example
set.seed(1)
res <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
res
summary(res)
head(res)                     # the first rows, as a data frame
}
