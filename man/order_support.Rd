\name{order_support}
\alias{order_support}
\title{Which relations between the groups the data settle, genome-wide}
\description{
  \code{test_orderings()} (or any test) says whether a covariate's groups
  differ at all; \code{order_support()} says which of their relations the
  data settle, with an error rate that holds over all the covariates of the
  call, and gives the best ordering that agrees with them. It works in two
  stages: a screen keeps the covariates whose groups differ
  (Benjamini-Hochberg at \code{level} over the screen's p-values), and only
  in those are the pairs of groups tested and settled. The screen is a
  Kruskal-Wallis test by default, or the p-values of any test you bring
  (\code{test_orderings()}, limma, a count model, ...). It takes the data,
  tables and orderings exactly as \code{\link{score_orderings}} does, with the
  same checks and messages.
}
\usage{
order_support(data, lpr, upr, groups = NULL, orderings = NULL, B = NULL,
              level = 0.05, screen = "kruskal", chunk_size = NULL,
              na = c("error", "pass", "na"), ties = c("random", "either", "plain"),
              verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data, lpr, upr, groups, orderings, na, ties, assay}{as in
    \code{\link{score_orderings}} (\code{lpr} and \code{upr} may be left
    out: \code{\link{default_tables}}). The tables and \code{orderings}
    decide the columns \code{ordering} and \code{best}; the supports do not
    depend on them. Ties are broken at random by default, and the screen
    and the pairs then rank the values as the whole row ranked them, ties
    broken (still valid tests; \code{ties = "plain"} gives tied values
    midranks and Kruskal-Wallis its correction for ties, as
    \code{kruskal.test()} has them). With \code{na = "na"} a covariate with
    a missing value is \code{NA} throughout and takes no part in the screen;
    with \code{na = "pass"} the rank tests cannot use it (its screen p-value
    and supports are \code{NA}).}
  \item{B}{\code{NULL} (the default): as many relabellings per pair as the
    level the pairs are settled at needs (see Details); or the largest
    number of relabellings per pair, used as it is. When that number is too
    small for any pair to pass Holm's first step (1 / (B + 1) above the
    family level over the number of pairs), a warning of class
    \code{tavi_warning_resolution} says so.}
  \item{level}{the false discovery rate of the call (with a screen), or the
    per-covariate family-wise level (\code{screen = "none"}), at which
    relations are settled. One number above 0 and below 0.5.}
  \item{screen}{which covariates have their pairs tested:
    \code{"kruskal"} (the default), the Kruskal-Wallis test of every
    covariate, computed inside; a \code{\link{tavi_tests}} result of
    \code{\link{test_orderings}} (its \code{p.value}); a numeric vector of
    p-values from any test, one per covariate, matched to the covariates by
    name when both have names (else taken in their order); or
    \code{"none"}: every covariate is tested on its own at \code{level}, a
    per-covariate error rate with no control across covariates. p-values that
    do not match the covariates are refused (\code{tavi_error_screen}).}
  \item{chunk_size}{number of covariates per chunk, or \code{NULL} (the
    default) to let the call choose, as in \code{\link{score_orderings}}.
    The result never depends on it.}
  \item{verbose}{\code{FALSE}/\code{0}: no messages; \code{TRUE}/\code{1}: a
    message at the start and one per chunk; \code{2}: also the core's own
    lines, for every one of its calls (many).}
}
\details{
  \strong{The screen and the error rate.} Of the m covariates that have a
  screen p-value, R pass Benjamini-Hochberg at \code{level}. In each passed
  covariate the p-values of its pairs are adjusted by Holm's method and a
  pair is settled when its adjusted p-value is at most
  \code{level} x R / m. A passed covariate is a false discovery when its
  groups are all alike or when any relation it settles is false; the
  expected share of false ones among the R is at most \code{level}
  (stage-wise testing: the screen's BH holds the covariates whose groups are
  all alike, Holm at \code{level} x R / m the false relations of the others).
  By simulation (\code{tools/order-support.R}, figures in
  \code{tools/README.md}): on 10000 rows with 10 \% signal of mixed kinds
  (shifts, one group out, umbrella, scale only) and row types (continuous,
  counts, zero-heavy, tied) the share of false discoveries was 0.019 over
  five runs; on complete nulls of 10000 rows no covariate settled a pair.
  With \code{screen = "none"} each covariate is a family of its own at
  \code{level}: on a genome of noise about \code{level} of the covariates
  then settle a pair.

  \strong{Which screen.} The default, Kruskal-Wallis (chi-squared
  approximation with the correction for ties, as
  \code{stats::kruskal.test()} gives it, from one compiled sort per
  covariate), is rank-based like the pair test and strong on shifts, where
  pairs can be settled; it costs a fraction of a second on 12625
  covariates. \code{test_orderings()} is stronger where ranks are blind
  (scale alone: \code{tools/which-method.R}); bring its result as
  \code{screen} there, or the p-values of a model that suits the data.

  \strong{Pair statistic.} For the pair a, b the statistic is the normal-score
  sum of a: the pooled values of a and b are ranked (ties share the mean of
  their scores), rank i scores \code{qnorm(i / (N + 1))} for N values, and
  \eqn{D_{ab} = n_a \bar s - \sum_{a} s}{D_ab = n_a mean(s) - sum of a's scores},
  positive when a's values lie lower (a before b). It depends only on the
  ranks and is symmetric in the two groups, so a small group below a large
  one is settled as often as above it (3 vs 30 observations 2 SD apart: 0.86
  and 0.87 of rows, pairwise Wilcoxon 0.83 and 0.83), and on location designs
  it settles at least as many true pairs as pairwise Wilcoxon tests with
  Holm's adjustment (\code{tools/order-support.R}). The score's own pair
  difference S(a<b) - S(b<a) is not used: it settled 3 observations 2 SD
  below 30 in no row of 1000 and 2 SD above in 89 \%.

  \strong{Null hypothesis and p-value.} For each pair the null hypothesis is
  that the observations of a and b are exchangeable, whatever the other
  groups do. A small p-value says the two groups differ in the direction of
  D; a large one does not say they are alike. The observations of a and b
  are dealt out again at random, group sizes kept, each covariate with
  relabellings of its own (a counter-based random stream keyed by one seed
  drawn from R's generator, the covariate's row number and the draw), and
  the two-sided p-value counts the relabellings with |D*| at least |D| (up
  to a relative 1e-10). Draws stop once 10 relabellings reach it
  (p = 10 / L after L draws, Besag and Clifford's sequential p-value), or
  after B draws (p = (1 + e) / (B + 1) for e that reached it): both are
  valid p-values, and pairs nowhere near settled stop after a few dozen
  draws. By default B is the smallest number with which 10 relabellings
  reaching the data still give a p-value at Holm's first step:
  \code{ceiling(10 x pairs / alpha)} for the family level
  alpha = \code{level} x R / m (\code{level} with \code{screen = "none"}), at
  most 10^7.

  \strong{Support.} With q the Holm-adjusted p-value of a pair divided by
  R / m (at most 1), the support of a<b is max(0.5, 1 - q) when D > 0,
  min(0.5, q) when D < 0, and 0.5 when D = 0. A pair is settled at
  \code{level} when its support is at least 1 - \code{level} (a before b) or
  at most \code{level} (b before a). The support is a measure of evidence on
  the scale of the level, not a probability that a comes before b: how often
  a pair of a given support is in that order depends on how many pairs of
  the data are ordered at all (in one simulation, \code{tools/order-support.R},
  pairs with support 0.6 to 0.7 were in that order 91 \% of the time, 0.8 to
  0.9 95 \%). Covariates that do not pass the screen have no supports
  (\code{NA}) and settle nothing.

  \strong{The ordering and its pairs.} \code{partial} lists the settled
  relations, such as \code{"A<D, B<D, C<D"} (A, B and C before D, their own
  order open). \code{ordering} is the best-scoring ordering among those of
  \code{orderings} that agree with every settled relation (scored exactly,
  over just those orderings), so it never contradicts them; it fixes the
  open pairs by margins the data do not back. \code{best} is the best of all
  orderings, which may contradict a settled relation: the k-group score is
  a maximum over chains of one observation per group and can win on a
  detail the pair's data do not share. Settled relations can form a cycle on
  nontransitive data (with Efron's dice, B<A, A<D, C<B and D<C are all
  settled): no ordering agrees with them, \code{cycle} is \code{TRUE}, and
  \code{ordering} and \code{partial} are \code{NA}, the supports still
  showing the relations. \code{ordering} is also \code{NA} where none of
  \code{orderings} agrees.

  \strong{Untestable covariates.} A covariate whose every ordering scores
  \code{-Inf} (or is missing) has no best ordering: its \code{ordering} and
  \code{best} are \code{NA}, and a message of class
  \code{tavi_message_untestable}, worded as \code{test_orderings()}'s, counts
  such covariates. The rank tests do not need an ordering, so its supports
  stand.

  \strong{Reproducibility, work.} The call draws one seed from R's random
  number generator and nothing random after that, so after
  \code{set.seed()} the result is the same, bit for bit, under sequential,
  multisession and multicore plans and for any \code{chunk_size}; each
  covariate's relabellings are its own, so its supports do not depend on
  which other rows share the call (with \code{screen = "none"} and a given
  \code{B}, a covariate's supports are the same in any call of the same
  rows above it). Chunks run through the user's \pkg{future} plan as in
  \code{score_orderings()}, with one \pkg{progressr} step per pair of each
  chunk; Ctrl-C stops the call after the running chunks with R's own
  \code{interrupt} condition. 12625 covariates of 19/36/23/12 observations, a
  fifth with stage effects, took 4.3 to 4.9 s sequentially with the defaults. The
  orderings are scored a batch at a time, batches as small as option
  \code{tavi.max_memory} (\code{\link{tavi_options}}) needs, so no chunk holds the covariates x
  orderings matrix; what cannot fit even so is refused before any work
  (\code{tavi_error_too_large}).
}
\value{
  A data frame with one row per covariate (row names as for
  \code{\link{test_orderings}}): \code{ordering}, the best ordering that
  agrees with the settled relations; \code{best}, the best ordering of all,
  as \code{\link{best_orderings}} gives it (the first of those tied within
  the tolerance); one column per pair, named \code{"a<b"}, holding the
  support for a before b; \code{partial}, the relations settled
  (\code{""} when none is); \code{cycle}, whether they form a cycle;
  \code{passed}, whether the covariate passed the screen; and
  \code{screen.q}, its Benjamini-Hochberg q-value in the screen (\code{NA}
  with \code{screen = "none"}). Attributes \code{"B"} (relabellings per
  pair at most), \code{"level"}, \code{"family_level"} (the level of each
  covariate's pairs, \code{level} x R / m), \code{"screen"}
  (\code{"kruskal"}, \code{"given"} or \code{"none"}) and \code{"orderings"}.
}
\seealso{\code{\link{test_orderings}} for whether the groups differ at all;
  \code{\link{plot_covariate}} to draw a covariate in its agreeing ordering;
  \code{\link{plot_support}} to draw the settled orders;
  \code{\link{tavi_options}}: the options, and the message a call
  estimated to take more than 10 s gives before any work.}
\examples{
set.seed(1)
g <- factor(rep(c("A", "B", "C", "D"), each = 10))
x <- matrix(rnorm(400 * 40), 400)
x[1:40, 31:40] <- x[1:40, 31:40] + 3          # D above three equal groups
res <- order_support(x, groups = g)
table(res$partial[1:40])                       # mostly A<D, B<D, C<D
sum(res$partial[41:400] != "")                 # noise rows: none or few
# A screen brought from another test, matched by position here.
p <- apply(x, 1, function(v) kruskal.test(v, g)$p.value)
res_kw <- order_support(x, groups = g, screen = p)
}
