\name{tavi_example}
\alias{tavi_example}
\docType{data}
\title{Example data: four groups, 300 covariates}
\description{
  A small simulated data set for the examples: four groups (A to D) of 6, 8,
  7 and 9 observations, measured on 300 covariates, with log-probability
  tables for them.
}
\usage{tavi_example}
\format{
  A list with elements
  \describe{
    \item{\code{data}}{a 300 x 30 numeric matrix: covariates \code{"cov001"}
      to \code{"cov300"} in rows, observations in columns (named \code{"A1"},
      \dots, \code{"D9"}).}
    \item{\code{groups}}{a factor of length 30 with levels \code{A} to
      \code{D}: the group of each column.}
    \item{\code{lpr}}{a named list of four numeric vectors, \code{log(s / (n +
      1))} for s = 1..n: a log distribution function at the plotting
      positions, rising with the observation index.}
    \item{\code{upr}}{a named list of four numeric vectors, \code{log((n + 1 -
      j) / (n + 1))} for j = 0..n: the matching log survival function,
      falling with the count.}
    \item{\code{truth}}{a named character vector, one entry per covariate:
      the ordering the values were simulated from (such as
      \code{"C<A<D<B"}, lowest group first), or \code{"none"} for the 60
      pure-noise covariates.}
  }
}
\source{
  Simulated by \code{data-raw/make-example.R} in the package sources: normal
  noise, plus for 240 covariates group means that rise along a random
  ordering by a random step of 0.8 to 2.5.
}
\examples{
str(tavi_example, max.level = 1)
table(tavi_example$groups)
}
\keyword{datasets}
