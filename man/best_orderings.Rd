\name{best_orderings}
\alias{best_orderings}
\title{The best ordering of each covariate}
\description{
  For each covariate (row of a score matrix), the ordering with the highest
  score (the first of those tied for it), that score, its margin over the
  runner-up, and how many orderings tie for best.
}
\usage{
best_orderings(scores)
}
\arguments{
  \item{scores}{a numeric matrix of covariates by orderings, as returned by
    \code{\link{score_orderings}}; columns are named by ordering.}
}
\details{
  Missing scores (\code{NA} or \code{NaN}) are skipped. Scores are sums of
  table entries, and sums that are equal in exact arithmetic can come out a
  few ulps apart, so scores within a relative 1e-10 of the highest
  (\code{s >= max - 1e-10 * max(1, abs(max))}) tie for best: the first of
  them in column order is the best ordering, \code{n_best} counts them,
  \code{second} is the next of them and the margin is 0. The same rule
  picks the best ordering in \code{\link{top_orderings}} and
  \code{\link{test_orderings}} (and its stability). Otherwise the runner-up
  is the highest of the other scores (the earliest column among equal
  ones). A covariate with a single non-missing score has margin \code{NA}.
  A covariate whose scores are all \code{-Inf} (no ordering possible) or
  missing has no best ordering: \code{ordering}, \code{index},
  \code{margin}, \code{second} and \code{n_best} are \code{NA}, and
  \code{score} is \code{-Inf} or \code{NA}. When the best score is finite
  and the runner-up is \code{-Inf}, the margin is \code{Inf}.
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
  \item{margin}{best score minus the runner-up's, on the log scale (0 when
    orderings tie for best);}
  \item{second}{name of the runner-up;}
  \item{n_best}{how many orderings tie for best.}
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
