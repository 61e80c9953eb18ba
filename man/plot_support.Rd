\name{plot_support}
\alias{plot_support}
\title{Plot the settled orders of order_support(): many covariates, or one}
\description{
  Draws what \code{\link{order_support}} found, in base graphics. Without
  \code{covariate}: a heat map of many covariates (a row each) by the pairs
  of groups (a column each), each cell coloured by the pair's support, red
  where the pair's first group lies below its second, blue where above,
  white where the data do not lean, with a dot where the pair is settled.
  With \code{covariate}: that covariate's partial order as a diagram, the
  groups as nodes from the lowest at the bottom up, the settled relations as
  arrows from the lower group to the higher.
}
\usage{
plot_support(support, covariate = NULL, top = 50L, level = NULL, main = NULL, ...)
}
\arguments{
  \item{support}{the data frame \code{\link{order_support}} returns, or
    some of its rows (\code{sup[rownames(top_covariates(res)), ]} draws the
    covariates a test found). Its numeric columns named by a pair of groups
    (\code{"A<B"}: the support for A below B) are read, and its
    \code{ordering} column where there; other columns are left alone, so a
    frame with more columns, or without \code{partial}, draws the same.}
  \item{covariate}{one covariate, by row name or number, to draw its
    partial order; \code{NULL} for the heat map.}
  \item{top}{the heat map shows at most this many rows, the first ones.}
  \item{level}{the level at which a pair is settled (support at least
    1 - level, or at most level); by default the frame's attribute
    \code{"level"}, as \code{order_support()} sets it, else 0.05.}
  \item{main}{the title; by default one that says what is drawn (the
    covariate's name for the diagram).}
  \item{\dots}{further arguments to \code{plot.window()}.}
}
\details{
  In the diagram a group's height is the length of the longest chain of
  settled relations below it, and within a height the groups stand in the
  order of the covariate's \code{ordering}. Only the relations that no
  chain through a third group implies are drawn (the diagram of the order;
  the plot counts the others). Pairwise tests can settle relations that
  make a cycle (A below B, B below C, C below A); then the heights are the
  groups' places in \code{ordering}, every settled relation is drawn, and
  the plot says so.
}
\value{
  Invisibly, for the heat map: a list of \code{support} (the matrix drawn,
  covariates by pairs) and \code{settled} (1 where settled as the column
  names it, -1 the other way, 0 open, \code{NA} missing). For the diagram:
  a list of \code{covariate}, \code{groups}, \code{level} (the height of
  each group), \code{x} (its place across), \code{relations} (a data frame
  of the settled relations: \code{lower}, \code{higher}, \code{support}
  for that direction, and \code{drawn}) and \code{cycle}.
}
\seealso{\code{\link{order_support}}, \code{\link{plot_covariate}} (whose
  \code{support} argument labels one covariate's neighbouring pairs).}
\examples{
e <- tavi_example
set.seed(2)
sup <- order_support(e$data[1:30, ], groups = e$groups, B = 199)
plot_support(sup)
plot_support(sup, "cov005")
}
