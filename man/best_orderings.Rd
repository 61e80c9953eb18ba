\name{best_orderings}
\alias{best_orderings}
\title{The best ordering of each covariate}
\description{
  For each covariate (row of a score matrix), the ordering with the highest
  score, that score, and its margin over the runner-up.
}
\usage{
best_orderings(scores)
}
\arguments{
  \item{scores}{a numeric matrix of covariates by orderings, as returned by
    \code{\link{score_orderings}}; columns are named by ordering.}
}
\details{
  Missing scores (\code{NA} or \code{NaN}) are skipped. Ties go to the
  earliest column, the rule the core applies to its own maxima, and give a
  margin of 0 (also when both are \code{-Inf}). A covariate with a single
  non-missing score has margin \code{NA}; one without any has \code{NA}
  everywhere. When the best score is finite and the runner-up is
  \code{-Inf}, the margin is \code{Inf}. The comparison is exact: no
  tolerance is applied.
}
\value{
  A data frame of class \code{c("tavi_orderings", "data.frame")} (the class
  only makes the whole of it print as a few lines, see
  \code{\link{tavi_tests}}) with one row per covariate, in the order of
  \code{scores} (row names from \code{scores}; duplicated or missing ones
  are made unique with \code{make.unique()}, with a warning), and
  columns
  \item{ordering}{name of the best ordering (its column name);}
  \item{index}{its column number in \code{scores};}
  \item{score}{its score;}
  \item{margin}{best score minus the runner-up's, on the log scale;}
  \item{second}{name of the runner-up.}
}
\seealso{\code{\link{score_orderings}}, \code{\link{plot_orderings}}}
\examples{
e <- tavi_example
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
best <- best_orderings(scores)
head(best)
# How often the simulated ordering comes out on top.
signal <- e$truth != "none"
mean(best$ordering[signal] == e$truth[signal])
}
