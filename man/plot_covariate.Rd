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
               support = NULL, ranks = FALSE, assay = 1L, main = NULL,
               transform = c("none", "log1p", "log"), lpr = NULL, upr = NULL, ...)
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
    \code{score}, \code{margin}, \code{p.value} and \code{q.value}, when
    there, are shown while that ordering is the one drawn (see Details).}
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
  \item{transform}{how values are placed on the y axis: \code{"none"};
    \code{"log1p"}, log(1 + value), for counts with zeros; or \code{"log"},
    where values at or below 0, which have no logarithm, are drawn as
    triangles on a floor under the smallest positive value, and counted
    under the plot. The axis is labelled in the values themselves.
    \code{log = "y"} among the further arguments means \code{"log"}. Not
    with \code{ranks = TRUE}.}
  \item{lpr, upr}{the tables to score the drawn ordering with when it is
    not \code{result}'s best (see Details); left out, the defaults of
    \code{\link{default_tables}}, as in \code{\link{score_orderings}}.}
  \item{\dots}{further arguments to \code{plot()}.}
}
\details{
  The points of a group are laid out like a beeswarm: cut into rows one
  point high, the points of a row (tied or nearly tied values) stand side
  by side, centred, closer together where a row holds more than the
  column's width fits (down to half a point apart); a row more crowded
  than that (dozens of cells with one count) is stacked in a small block
  of lines around its value, half a point apart. So every observation
  shows and no two fall on one spot. The layout is fixed, not random, so the same call draws the same
  picture and leaves R's random numbers alone.

  The subtitle gives the drawn ordering's own numbers. When it is the best
  ordering of \code{result}, they are the result's: score, margin, p- and
  q-value. When another ordering is drawn (given by \code{ordering}), the
  result's p-value belongs to the best ordering, not to the drawn one, so it
  is not shown: the subtitle gives the drawn ordering's score (with
  \code{lpr} and \code{upr}) and how far it lies below the best ordering's
  score with the same tables. Where the covariate's values tie, scores
  depend on how the call that made \code{result} broke the ties
  (\code{ties = "random"} by default, from that call's seed), so no score
  is shown for another ordering. Group names are turned upright when they do not fit side
  by side, and the bottom margin grows to hold them.
}
\value{
  Invisibly, a list: \code{covariate} (its name), \code{groups} (the group
  names in the drawn order), \code{values} (the values, or ranks, drawn,
  one element per group in that order), \code{support} (the shares drawn
  between neighbours, or \code{NULL}) and \code{settled} (for each of them
  1 where settled as drawn, -1 where settled the other way, 0 where open,
  or \code{NULL}), \code{subtitle} (the text over the plot), \code{score}
  (the drawn ordering's score, or \code{NULL} when the groups are drawn in
  their own order) and \code{positions} (per group, a data frame of the
  \code{x} and \code{y} at which each value was drawn).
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
# Counts: zeros stay on the picture.
counts <- rbind(gene = rpois(30, rep(c(0.5, 2, 8), each = 10)))
plot_covariate(counts, 1, groups = rep(c("0", "24", "120"), each = 10),
               transform = "log1p")
}
