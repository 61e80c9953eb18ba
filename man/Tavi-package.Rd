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
  The functions users call:
  \itemize{
    \item \code{\link{score_orderings}}: the main job. Takes a list of group
      matrices or one matrix with a grouping, sorts, chunks and runs the
      chunks through the user's \pkg{future} plan, with \pkg{progressr}
      progress; returns a covariates x orderings matrix.
    \item \code{\link{best_orderings}}: the best ordering of each covariate
      and its margin.
    \item \code{\link{top_orderings}}: the same, and the few best
      orderings of each covariate, without the covariates x orderings
      matrix: for 7 to 10 groups.
    \item \code{\link{plot_orderings}}: how often each ordering wins, and the
      distribution of margins.
    \item \code{\link{test_orderings}}: whether each covariate's groups
      differ at all (a small p-value says they do, not that the best
      ordering is the right one; \code{\link{order_support}} says which of
      its relations the data settle): permutation p-values, Benjamini-Hochberg q-values, maxT family-wise
      adjustment and bootstrap stability; \code{\link{plot_tests}} plots them.
      The result prints as a few lines (\code{\link{tavi_tests}});
      \code{\link{top_covariates}} lists the covariates at a q-value
      cut-off, best first, and \code{\link{add_results}} puts the columns
      into a \code{SummarizedExperiment}'s \code{rowData()}.
      The vignette (\code{vignette("tavi", package = "Tavi")}) walks one whole
      analysis.
    \item \code{\link{order_support}}: which relations between the groups
      the data settle, in the covariates that pass a screen (Kruskal-Wallis,
      or any test's p-values), with the false discovery rate held over the
      call; and the best ordering that agrees with them.
    \item \code{\link{plot_covariate}}: one covariate's values by group, the
      groups in its best ordering (with a support, the one that agrees with
      its settled relations).
    \item \code{\link{all_orderings}}: all permutations of k groups.
    \item \code{\link{taviccore}}: the compiled core, for callers who prepare
      its nine arguments themselves.
  }
  \code{\link{tavi_example}} is a small data set to try them on.
}
\examples{
e <- tavi_example
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
head(best_orderings(scores))
plot_orderings(scores)
}
\keyword{package}
