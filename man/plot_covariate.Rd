\name{plot_covariate}
\alias{plot_covariate}
\title{Plot one covariate: its values by group, groups in the best ordering}
\description{
  Draws one covariate (a row: a gene, a probe) in base graphics: the values
  of each group as points over a box, the groups laid out from left to right
  in an ordering (its best ordering when \code{result} says which), with the
  group sizes, the p- and q-value when \code{result} has them, and the
  support of each neighbouring pair of groups when \code{support} is given.
}
\usage{
plot_covariate(data, covariate, groups = NULL, result = NULL, ordering = NULL,
               support = NULL, ranks = FALSE, assay = 1L, main = NULL, ...)
}
\arguments{
  \item{data, groups, assay}{the observations and their grouping, as for
    \code{\link{score_orderings}} (a list of group matrices, one matrix with
    \code{groups}, a \code{SummarizedExperiment} or an
    \code{ExpressionSet}).}
  \item{covariate}{the covariate to draw: a row name or a row number.}
  \item{result}{optional: a per-covariate data frame with an
    \code{ordering} column, such as \code{\link{test_orderings}},
    \code{\link{top_orderings}} or \code{\link{best_orderings}} return,
    either for all covariates (the row is found by name, else by number) or
    the covariate's own row (refused when its row name names another
    covariate). Its \code{ordering} lays out the groups, and its
    \code{p.value} and \code{q.value}, when there, are shown.}
  \item{ordering}{the ordering to lay the groups out in, instead of the one
    in \code{support} or \code{result}: \code{"B<A<C"} as results name them,
    or a vector of group names or numbers, lowest first. Without it, a
    \code{support} of \code{\link{order_support}} gives its \code{ordering}
    (the best one that agrees with the settled relations; the groups' own
    order where they form a cycle), else \code{result} does; without
    either, the groups are drawn in their own order.}
  \item{support}{optional: the support of the pairwise relations of this
    covariate, as a data frame of all covariates or the covariate's own
    row, found as for \code{result}. Numeric columns named by a pair, such
    as \code{"A<B"}, give the share for A below B; each neighbouring pair of
    the drawn order is labelled with its share (from \code{"B<A"} as its
    complement when only that is given), in red where settled as drawn
    (at least 1 - level) and in blue where settled the other way (at most
    the level), the level being the frame's attribute \code{"level"} as
    \code{\link{order_support}} sets it (0.05 without one). A character
    column \code{partial} (the relations settled) is written under the
    plot.}
  \item{ranks}{\code{TRUE} to draw the ranks of the covariate's pooled row
    instead of its values: the scores depend on the data only through those
    ranks (see \code{\link{score_orderings}}).}
  \item{main}{the title; by default the covariate's name.}
  \item{\dots}{further arguments to \code{plot()}.}
}
\details{
  The points of a group are spread sideways by a fixed pattern, not at
  random, so the same call draws the same picture and leaves R's random
  numbers alone. Group names are turned upright when they do not fit side
  by side, and the bottom margin grows to hold them.
}
\value{
  Invisibly, a list: \code{covariate} (its name), \code{groups} (the group
  names in the drawn order), \code{values} (the values, or ranks, drawn,
  one element per group in that order), \code{support} (the shares drawn
  between neighbours, or \code{NULL}) and \code{settled} (for each of them
  1 where settled as drawn, -1 where settled the other way, 0 where open,
  or \code{NULL}).
}
\seealso{\code{\link{test_orderings}}, \code{\link{top_covariates}},
  \code{\link{plot_orderings}}}
\examples{
e <- tavi_example
set.seed(1)
res <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
best <- rownames(top_covariates(res, n = 1))
plot_covariate(e$data, best, groups = e$groups, result = res)
plot_covariate(e$data, "cov001", groups = e$groups, ordering = "A<B<C<D",
               ranks = TRUE)
}
