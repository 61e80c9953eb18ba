\name{default_tables}
\alias{default_tables}
\title{The log-scale tables used when none are given}
\description{
  \code{default_tables()} builds the two tables \code{lpr} and \code{upr}
  that \code{\link{score_orderings}}, \code{\link{top_orderings}},
  \code{\link{test_orderings}} and \code{\link{order_support}} use when
  \code{lpr} or \code{upr} is left out (or \code{NULL}). Calling a function
  without tables gives exactly what it gives with this function's result.
}
\usage{
default_tables(sizes, groups = NULL)
}
\arguments{
  \item{sizes}{the number of observations of each group, in group order
    (names, when given, name the groups): whole numbers from 1 to
    2,147,483,647.}
  \item{groups}{instead of \code{sizes}: the grouping of the observations,
    as passed to the scoring functions with a single data matrix (a vector or
    factor with one entry per column). The groups are then the factor's
    levels, or the sorted unique values (numbers written as text by
    their value, as there), and the tables are named by them;
    a grouping the scoring functions refuse (an unused factor level, one
    group, a missing or empty name) is refused with the same error.}
}
\details{
  For a group g of n_g observations,
  \deqn{lpr_g[s] = \log\frac{s}{n_g + 1},\ s = 1, \dots, n_g, \qquad
        upr_g[j + 1] = \log\frac{n_g + 1 - j}{n_g + 1},\ j = 0, \dots, n_g.}{lpr_g[s] = log(s / (n_g + 1)), s = 1..n_g;   upr_g[j + 1] = log((n_g + 1 - j) / (n_g + 1)), j = 0..n_g.}
  \code{lpr} is the log of the group's distribution function at the
  plotting positions s / (n_g + 1): the chance, on the scale of ranks, of a
  value at or below the group's s-th smallest observation. \code{upr} is the
  matching log survival function, indexed by how many observations of the
  group lie at or below a chosen value. Both stay away from 0 and 1, and
  they depend only on the group sizes, so the scores depend on the data only
  through ranks (the permutation tests rely on that). With these tables a
  higher score means that the groups lie more clearly in the ordering's
  sequence, lowest group first.

  \strong{Rows without a finite ordering.} Tables that never reach log zero
  do not make every ordering possible: the score itself rules a chain out
  (log zero) where the interval it steps through holds too few of the next
  group's observations, whatever the tables. With few observations per group
  and many groups, many rows of distinct values therefore have every
  ordering scored \code{-Inf}. On normal noise (2000 rows per design,
  \file{tools/untestable-share.R} in the source) the share of such rows is,
  for k groups of n: 3 groups, none at any n; 4 groups of 2, 41 \%; 5 of 2,
  81 \%; 5 of 3, 9 \%; 6 of 2, 97 \%; 6 of 3, 37 \%; 8 of 2, practically all; 8 of 3,
  89 \%; 8 of 5, 0.7 \%; none from 5 observations per group up to 6 groups,
  nor at 10 per group. Counts and zeros add nothing to these shares with
  ties broken at random (the default of the scoring functions), apart from
  rows whose values are all equal, which have no order to find; with
  \code{ties = "plain"} ties between neighbouring groups rule chains out
  too, and far more rows of counts have no finite ordering. On zero-heavy
  values (0, or Poisson(3) + 1 with probability 0.2; 2000 rows per design):
  4 groups of 10, 0.392 of the rows with \code{"plain"}, 0.001 with
  \code{"random"} (the rows whose values are all equal); 4 groups of 5,
  0.894 and 0.013; 3 groups of 10, 0.049 and 0.003. On Poisson(2) counts
  \code{"random"} gives the shares of normal noise above, \code{"plain"}
  more (4 groups of 3: 0.227 against 0.000; 6 of 5: 0.590 against 0.000).
  The full table is in \file{tools/README.md}.
  \code{\link{test_orderings}} and
  \code{\link{order_support}} report such covariates as untestable (their
  ordering and p-values or supports are \code{NA}, and a message counts
  them); \code{\link{top_orderings}} gives them no best ordering.

  Choose other tables when you have a model of each group's distribution
  (for example log distribution functions fitted to each group, or
  empirical ones that reach 0 and 1, under which orderings that the data
  contradict outright score \code{-Inf}), or to weight the groups
  differently. Any tables of log-probabilities of the right lengths are
  accepted: \code{lpr} rising along each group, \code{upr} indexed by the
  count 0..n_g.

  The scoring functions read only the first n_g entries of \code{lpr} and
  the first n_g + 1 entries of \code{upr} for group g. When the tables are
  a matrix with one row per group, entries of a row beyond its group's size
  are ignored (they may hold anything, \code{NA} included); a matrix built
  from the largest group's formula for every row is therefore not the same
  as these tables, since each group's first entries differ with its size.
}
\value{
  A list with elements \code{lpr} and \code{upr}, each a list of one
  numeric vector per group (n_g and n_g + 1 values), named by the groups
  when \code{sizes} has names or \code{groups} is given: the form the
  scoring functions take. Tables that would not fit in the memory a call
  may take (option \code{tavi.max_memory}, as in
  \code{\link{score_orderings}}; 16 bytes per observation and more) are
  refused with an error of class \code{tavi_error_too_large} before they
  are made.
}
\seealso{\code{\link{score_orderings}}}
\examples{
tab <- default_tables(c(A = 3, B = 4))
tab$lpr$A        # log(1:3 / 4)
tab$upr$B        # log(5:1 / 5)

e <- tavi_example
identical(score_orderings(e$data, groups = e$groups),
          with(default_tables(groups = e$groups),
               score_orderings(e$data, lpr, upr, groups = e$groups)))
}
