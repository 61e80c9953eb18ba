\name{tavi_tests}
\alias{tavi_tests}
\alias{print.tavi_tests}
\alias{summary.tavi_tests}
\alias{print.summary.tavi_tests}
\alias{as.data.frame.tavi_tests}
\title{The result of test_orderings(): print, summary, plain data frame}
\description{
  \code{\link{test_orderings}} returns a data frame of class
  \code{c("tavi_tests", "data.frame")}: every column, \code{$}, \code{[},
  \code{subset()}, \code{merge()} and \code{write.csv()} work as on any data
  frame, and the rows stay in the order of the data. The class only changes
  how the whole result prints: a few lines instead of one per covariate.
}
\usage{
\method{print}{tavi_tests}(x, n = 6L, ...)
\method{summary}{tavi_tests}(object, ...)
\method{as.data.frame}{tavi_tests}(x, ...)
}
\arguments{
  \item{x, object}{the result of \code{\link{test_orderings}}.}
  \item{n}{how many covariates to show, best first.}
  \item{\dots}{passed to \code{print.data.frame()} by \code{print()};
    ignored otherwise.}
}
\details{
  \code{print()} says how many covariates were tested over how many
  orderings and relabellings, how many have q <= 0.05 and q <= 0.1 (and
  how many have no p-value: untestable covariates, or missing values with
  \code{na = "na"}), then the first \code{n} rows best first: smallest
  p-value, then the larger margin, then the larger score, covariates without
  a p-value last. A subset with fewer rows than the whole result, such as
  \code{head(res)} or \code{res[res$q.value <= 0.1, ]}, prints as the plain
  data frame it is.

  \code{summary()} counts the covariates at q and at p <= 0.01, 0.05, 0.1
  and 0.2, gives the smallest p-value and tabulates the best orderings of
  the covariates at q <= 0.1.

  \code{as.data.frame()} drops the class, keeping every column, row name
  and attribute.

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
