\name{plot_tests}
\alias{plot_tests}
\title{Plot the permutation tests of the best orderings}
\description{
  Two panels in base graphics for the result of \code{\link{test_orderings}}:
  the histogram of the p-values (flat, near the dashed line, where no
  covariate's groups differ; a peak near 0 where some do), and the margin of each
  best ordering over the runner-up against \eqn{-\log_{10} p}{-log10(p)},
  the covariates with a q-value of at most \code{q} in red.
}
\usage{
plot_tests(tests, q = 0.1, main = NULL, ...)
}
\arguments{
  \item{tests}{the data frame returned by \code{\link{test_orderings}}.}
  \item{q}{the q-value (false discovery rate) up to which covariates are
    marked.}
  \item{main}{title of the histogram.}
  \item{...}{passed to \code{hist()}.}
}
\value{
  Invisibly, a list: \code{p.value}, the p-values plotted, and \code{found},
  the rows with a q-value of at most \code{q}, and \code{xlab}, the margin
  panel's axis label as drawn (on two lines where one does not fit the
  panel, as at R's default 480 x 480 pixels).
}
\seealso{\code{\link{test_orderings}}, \code{\link{plot_orderings}}}
\examples{
e <- tavi_example
set.seed(1)
res <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
plot_tests(res)
}
\keyword{hplot}
