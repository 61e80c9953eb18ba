\name{order_support}
\alias{order_support}
\title{Which parts of an ordering the data settle}
\description{
  \code{test_orderings()} says whether a covariate's groups differ at all;
  \code{order_support()} says which of their relations the data settle. For
  every pair of groups a, b it gives the support, in [0, 1], for a coming
  before b, calibrated so that at level 0.05 a pair is settled when its
  support is at least 0.95 (a before b) or at most 0.05 (b before a), and
  the chance that a covariate whose groups are all alike shows any settled
  pair is at most 0.05. It takes the data, tables and orderings exactly as
  \code{\link{score_orderings}} does, with the same checks and messages.
}
\usage{
order_support(data, lpr, upr, groups = NULL, orderings = NULL, B = 999L,
              level = 0.05, chunk_size = NULL, na = c("error", "pass", "na"),
              ties = c("random", "plain"), verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data, lpr, upr, groups, orderings, na, ties, assay}{as in
    \code{\link{score_orderings}} (ties broken at random by default, the
    pairs relabelling the ranks of the whole row; \code{lpr} and \code{upr} may be left
    out: \code{\link{default_tables}}). \code{orderings} decides the
    column \code{ordering} and which covariates have a possible ordering at
    all (see Details); the supports do not depend on it. With \code{na = "na"} a covariate with a missing
    value is \code{NA} throughout.}
  \item{B}{the largest number of relabellings per pair and covariate; a pair
    stops sooner once 10 relabellings are at least as extreme as the data
    (see Details). The smallest support below 1 a pair can reach is about
    1 - m / (B + 1) for m pairs.}
  \item{level}{the level at which the column \code{partial} reports a pair as
    settled: a support of at least 1 - \code{level} or at most
    \code{level}. The supports do not depend on it.}
  \item{chunk_size}{number of covariates per chunk, or \code{NULL} (the
    default) to let the call choose, as in \code{\link{score_orderings}}.
    The result never depends on it.}
  \item{verbose}{\code{FALSE}/\code{0}: no messages; \code{TRUE}/\code{1}: a
    message at the start and one per chunk; \code{2}: also the core's own
    lines, for every one of its calls (many).}
}
\details{
  \strong{Statistic.} For the pair a, b (a before b in the groups' order)
  the statistic is the pair's own score difference
  \eqn{D_{ab} = S(a<b) - S(b<a)}{D_ab = S(a<b) - S(b<a)}: the scores of the
  two orderings of the two groups alone, with the same tables, as
  \code{score_orderings()} would give them for data holding only a and b.
  It is positive when the pair's data put a first (lowest first with the
  default tables). The best scores among the k-group orderings with a
  before b and with b before a would be the obvious statistic, but a
  k-group score is a maximum over chains of one observation per group, so an
  ordering with one group wholly out of place loses only about
  log(n + 1): on a group 10 SD above three equal ones (4 groups of 10, 500
  rows, \code{tools/order-support.R}) that difference, tested the same way,
  settled the far group's three pairs in 1 \% of rows, the pair's own scores
  in all of them.

  \strong{Null hypothesis and p-value.} For each pair the null hypothesis is
  that the observations of a and b are exchangeable: any split of their
  pooled values into groups of the two sizes was as likely as the one seen,
  whatever the other groups do. A small p-value says the two groups differ
  in the direction of D; a large one does not say they are alike. The
  observations of a and b are dealt out again at random (the same random
  arrangement of the sorted pooled positions for every covariate), and the
  two-sided p-value counts the relabellings with |D*| at least |D| (up to
  the relative tolerance 1e-10 of \code{\link{test_orderings}}; a missing
  D* counts as reaching it). Draws stop once 10 relabellings reach it
  (p = 10 / L after L draws, Besag and Clifford's sequential p-value), or
  after B draws (p = (1 + e) / (B + 1) for e that reached it): both are
  valid p-values, and noise pairs stop after a few dozen draws.

  \strong{Support.} The p-values of the m pairs of a covariate are adjusted
  together by Holm's method, giving q. The support of a<b is
  max(0.5, 1 - q) when D > 0, min(0.5, q) when D < 0, and 0.5 when D = 0:
  0.5 means no evidence either way. A pair is settled at level
  \eqn{\alpha}{alpha} when its support is at least 1 - \eqn{\alpha}{alpha}
  or at most \eqn{\alpha}{alpha}, that is when q is at most
  \eqn{\alpha}{alpha}; Holm's method keeps the chance that any pair of a
  covariate is settled while its two groups are exchangeable at or below
  \eqn{\alpha}{alpha}. By simulation (4 groups of 10, \code{tools/order-support.R},
  figures in \code{tools/README.md}): 3.7 \% of pure-noise rows settle any
  pair; with one group 3 SD above three equal ones, 95 \% of rows settle
  exactly that group's three pairs; with four groups 2 SD apart, 92 \% settle
  all six.

  \strong{Settled relations and the best ordering.} The column
  \code{partial} lists the settled relations, such as \code{"A<D, B<D, C<D"}
  (A, B and C before D, their own order open). Every ordering that agrees
  with them is as well supported by the data as the best one; the best
  ordering itself (column \code{ordering}) also fixes the open pairs, by
  margins the data do not back. Pairwise tests need not agree with the best
  k-group ordering: rarely a settled relation contradicts it, which says
  that ordering wins on a detail the pair's data do not share.

  \strong{Untestable covariates.} A covariate whose every ordering scores
  \code{-Inf} (or is missing) has no best ordering: its ordering, supports
  and \code{partial} are \code{NA}, and a message of class
  \code{tavi_message_untestable}, worded as \code{test_orderings()}'s, counts
  such covariates. A
  pair whose two orderings both score \code{-Inf} has support \code{NA}.

  \strong{Reproducibility, work.} The call draws B random arrangements per
  pair from R's random number generator at the start and nothing random
  after that, so after \code{set.seed()} the result is the same, bit for
  bit, under sequential, multisession and multicore plans and for any
  \code{chunk_size}. Chunks run through the user's \pkg{future} plan as in
  \code{score_orderings()}, with one \pkg{progressr} step per pair of each
  chunk; Ctrl-C stops the call after the running chunks with R's own
  \code{interrupt} condition. Besides one scoring of all orderings, the work
  is that of scoring two groups, about 60 times per pair for a noise
  covariate and up to B times for a settled pair: 12625 covariates of four
  groups of 19/36/23/12 observations took about 6 s sequentially. The best
  ordering comes from the orderings' scores a batch at a time, batches as
  small as option \code{tavi.max_memory} (\code{\link{tavi_options}}) needs, so no chunk holds the covariates x
  orderings matrix; what cannot fit even so is refused before any work
  (\code{tavi_error_too_large}).
}
\value{
  A data frame with one row per covariate (row names as for
  \code{\link{test_orderings}}): \code{ordering}, the best ordering as in
  \code{\link{best_orderings}} (the first of those tied within the
  tolerance); one column per pair, named \code{"a<b"}, holding the support
  for a before b; and \code{partial}, the relations settled at \code{level}
  (\code{""} when none is). Attributes \code{"B"}, \code{"level"} and
  \code{"orderings"}.
}
\seealso{\code{\link{test_orderings}} for whether the groups differ at all;
  \code{\link{plot_support}} to draw the settled orders;
  \code{\link{tavi_options}}: the options, and the message a call
  estimated to take more than 10 s gives before any work.}
\examples{
set.seed(1)
g <- factor(rep(c("A", "B", "C", "D"), each = 10))
x <- matrix(rnorm(40 * 40), 40)
x[1:20, 31:40] <- x[1:20, 31:40] + 3          # D above three equal groups
res <- order_support(x, groups = g, B = 199)
head(res)
table(res$partial[1:20])                       # A<D, B<D, C<D
mean(res$partial[21:40] != "")                 # noise rows: few or none
}
