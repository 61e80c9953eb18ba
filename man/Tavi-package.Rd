\name{Tavi-package}
\alias{Tavi-package}
\alias{Tavi}
\docType{package}
\title{Tavi: exact max-plus scores for orderings of groups}
\description{
  Tavi asks, for each covariate (a row of the data: a gene, a probe) measured
  in k groups of samples, in which order of the groups its values rise,
  whether its groups differ at all, and which relations between them the
  data settle. It scores every ordering of the k groups,
  covariate by covariate, on the natural-log scale. For one covariate the score of an
  ordering is the largest sum, over one chosen observation per group, of
  log-scale terms taken from two tables: \code{lpr} for the first group,
  \code{upr} for the last, and log-differences of \code{lpr} in between, each
  term selected by how many observations of the next group lie at or below
  the chosen one. A compiled max-plus chain computes it exactly.
}
\details{
  The exported functions, by task (the vignette,
  \code{vignette("tavi", package = "Tavi")}, walks one whole analysis):
  \describe{
    \item{Score the orderings}{
      \code{\link{score_orderings}}: the scores of every ordering for every
      covariate, a covariates x orderings matrix (from a list of group
      matrices, one matrix with a grouping, a \code{SummarizedExperiment}
      or an \code{ExpressionSet}; chunks run through the user's
      \pkg{future} plan, with \pkg{progressr} progress).
      \code{\link{best_orderings}}: the best ordering of each covariate
      from those scores, and its margin. \code{\link{top_orderings}}: the
      same and the few best orderings, without the matrix (7 to 18 groups).
      \code{\link{default_tables}}: the \code{lpr} and \code{upr} tables
      used when they are left out. \code{\link{all_orderings}}: all
      permutations of k groups.}
    \item{Test them}{
      \code{\link{test_orderings}}: whether the groups of each covariate
      differ, with its best ordering as the statistic (a small p-value says
      they do, not that the best ordering is the right one): permutation p-values,
      Benjamini-Hochberg q-values, maxT family-wise adjustment and bootstrap
      stability; the result prints as a few lines (\code{\link{tavi_tests}}).
      \code{\link{order_support}}: which relations between the groups the
      data settle, in the covariates that pass a screen (Kruskal-Wallis, or
      any test's p-values), with the false discovery rate held over the
      call; the partial order they make and the best ordering that agrees
      with them.}
    \item{Read the results}{
      \code{\link{top_covariates}}: the covariates at a q-value cut-off,
      best first, with their annotation. \code{\link{add_results}}: the
      columns into a \code{SummarizedExperiment}'s \code{rowData()} or an
      \code{ExpressionSet}'s \code{fData()}. \code{summary()} and
      \code{print()} of the results: \code{\link{tavi_tests}}.}
    \item{Plot}{
      \code{\link{plot_orderings}}: how often each ordering wins, and by
      how much. \code{\link{plot_tests}}: p-values and margins of a test.
      \code{\link{plot_covariate}}: one covariate's values by group, in an
      ordering (with a support, the one that agrees with its settled
      relations). \code{\link{plot_support}}: the settled orders of
      \code{order_support()}, as a heat map of many covariates or one
      covariate's partial order as a diagram.}
    \item{Low level}{
      \code{\link{taviccore}}: the compiled core, for callers who prepare
      its nine arguments themselves.}
  }
  \code{\link{tavi_example}} is a small data set to try them on. The
  package's options (memory, search, the word before a long call) are all
  in \code{\link{tavi_options}}.
}
\examples{
e <- tavi_example
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
head(best_orderings(scores))
plot_orderings(scores)
}
\keyword{package}
