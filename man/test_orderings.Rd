\name{test_orderings}
\alias{test_orderings}
\title{Permutation tests of the best ordering, covariate by covariate}
\description{
  On pure noise some ordering always wins, with some margin.
  \code{test_orderings()} says whether each covariate's groups differ at all
  (the null hypothesis: its observations are exchangeable across the groups;
  see \code{\link{order_support}} for which parts of the ordering are
  settled): a permutation p-value for its best score, Benjamini-Hochberg
  q-values over the covariates, and on request a family-wise adjusted p-value
  (single-step maxT) and the bootstrap stability of the winning ordering.
  It takes the data, tables and orderings exactly as
  \code{\link{score_orderings}} does, with the same checks and messages.
}
\usage{
test_orderings(data, lpr, upr, groups = NULL, orderings = NULL, B = 1000L,
               null = c("covariate", "pooled"), fwer = FALSE, stability = 0L,
               chunk_size = NULL, na = c("error", "pass", "na"),
               verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data, lpr, upr, groups, orderings, na, assay}{as in
    \code{\link{score_orderings}}: the observations, the two log-scale
    tables, the grouping, the orderings to score (all k! by default), the
    handling of missing values and the assay of a
    \code{SummarizedExperiment}. With \code{na = "na"} the rows of a
    covariate with a missing value are \code{NA} throughout and take no part
    in the pooled null or the maxT adjustment.}
  \item{B}{the number of random relabellings per covariate. When the number
    of distinct relabellings (see Details) is at most \code{B}, all of them
    are used instead and the p-values are exact.}
  \item{null}{\code{"covariate"} (the default): each covariate's p-value comes
    from its own relabellings. \code{"pooled"}: from the relabellings of all
    covariates together; see Details for when that is valid.}
  \item{fwer}{\code{TRUE} to add the column \code{fwer}, p-values adjusted
    for the family-wise error rate by single-step maxT.}
  \item{stability}{the number S of bootstrap resamples for the column
    \code{stability}; 0 (the default) leaves it out.}
  \item{chunk_size}{number of covariates per chunk, or \code{NULL} (the
    default) to size chunks from the work, relabellings included: see the
    section \sQuote{Chunks} in \code{\link{score_orderings}}. The result
    never depends on it.}
  \item{verbose}{\code{FALSE}/\code{0}: no messages; \code{TRUE}/\code{1}: a
    message at the start and one per unit of work; \code{2}: also the core's
    own lines, for every one of its calls (many).}
}
\details{
  \strong{Statistic and null hypothesis.} The statistic of a covariate is its
  best score, the largest score over the orderings scored (missing scores
  skipped). The null hypothesis is that the covariate's observations are
  exchangeable across the groups: any assignment of the N observations to
  groups of the same sizes was as likely as the one seen. A relabelling is
  one such assignment, and the p-value says how often relabelled data score
  at least as well as the real data.

  \strong{What the p-value answers.} It tests that global null, not the
  ordering: a small p-value says the covariate's groups are not all alike,
  and nothing about whether the best ordering is the right one. With one
  group far above three equal ones the p-value is small while the order the
  best ordering gives the three equal groups is chance. Which relations
  between the groups the data settle is what \code{\link{order_support}}
  answers. Against tests of the same null, by simulation
  (\code{tools/power.R}, 4 groups of 10, share of rows with p <= 0.05,
  B = 999): shifts along one order, steps of 0.5 SD, 0.42 here, 0.96 for
  Jonckheere-Terpstra (which needs that order named in advance) and 0.78 for
  Kruskal-Wallis (which needs none); one group 1.5 SD above three equal ones,
  0.43, 0.89 and 0.87; an order other than the one named (B<D<A<C, steps of
  1 SD), 0.97, 0.003 and 1.00. So the test is weaker than either where the
  groups shift along one order, and its use is an ordering found from the
  data rather than named before.

  \strong{p-value.} With \code{null = "covariate"} each covariate gets B
  random relabellings of its own, with statistics T_1, \dots, T_B, and
  \deqn{p = \frac{1 + \#\{b : T_b \ge T_{obs}\}}{B + 1},}{p = (1 + #{b : T_b >= T_obs}) / (B + 1),}
  which counts the observed labelling as one of the relabellings, so that
  p is never 0 and the test holds its level exactly. When the number of
  distinct relabellings, the multinomial coefficient N! / (n_1! \dots n_k!),
  is at most B (for example 90 for three groups of 2), every relabelling is
  scored once instead, the observed one among them, and p is the exact share
  of them with T at least T_obs (attribute \code{"exact"} is then
  \code{TRUE}).

  \strong{Ties of the statistic.} Scores are sums of a few table entries, so
  the statistic takes few distinct values, and equal values reached along
  different chains can differ in their last bits. \code{T_b >= T_obs} is
  therefore taken as \code{T_b >= T_obs - 1e-10 * max(1, abs(T_obs))}: far
  above rounding (about 1e-15 relative) and far below any real difference
  between distinct values in practice. \code{-Inf} (no ordering is possible)
  counts as equal to \code{-Inf}. A relabelling whose statistic is missing
  (only with \code{na = "pass"}) counts as exceeding, which errs on the safe
  side.

  \strong{The two nulls.} \code{"covariate"} is valid for every covariate
  whatever its values. \code{"pooled"} puts the null statistics of all
  covariates into one pool of size P (B times the covariates) and takes
  \eqn{p = (1 + \#\{pool \ge T_{obs}\}) / (P + 1)}{p = (1 + #{pool >= T_obs}) / (P + 1)}
  (exactly \code{#\{pool >= T_obs\} / P} with all relabellings enumerated). The
  statistic depends on the data only through ranks, so when a covariate has
  no tied values its null distribution is the same for every covariate, and
  pooling is exact: a small B (5 or 10) then gives fine p-values from a large
  pool, at a fraction of the cost. Tied values (counts, rounded
  measurements, values at a detection limit) change a covariate's null
  distribution; \code{"pooled"} then warns, naming how many covariates have
  ties, and their p-values are approximate: prefer \code{"covariate"} for
  such data. The pooled null keeps the B x covariates null statistics,
  8 bytes each, and up to three copies of them at once while they are
  gathered and sorted (B = 10 on 12625 covariates: 1 MB a copy; B = 1000:
  101 MB a copy); the per-covariate null keeps only a count per covariate,
  whatever B.

  \strong{Family-wise error rate.} With \code{fwer = TRUE} the B
  relabellings are relabellings of the columns, the same for every
  covariate, so the covariates keep their correlation; the p-values come
  from these same relabellings. The adjusted p-value of a covariate is
  \eqn{(1 + \#\{b : \max_j T_{j,b} \ge T_{obs}\}) / (B + 1)}{(1 + #{b : max_j T_jb >= T_obs}) / (B + 1)},
  the maximum running over the covariates (single-step maxT, Westfall and
  Young). It costs no more core work than the p-values alone; the column
  relabellings (B x N integers) are drawn in the calling process. maxT
  compares the raw statistics of all covariates, which is fair when they
  share one null distribution (no ties, as for the pooled null).

  \strong{Stability.} \code{stability = S} draws S bootstrap resamples of the
  observations within each group (the same resampled columns for every
  covariate) and reports the share of them in which the best ordering stays
  best (ties resolved as in \code{\link{best_orderings}}). It costs S more
  scorings of all orderings.

  \strong{Reproducibility.} The call draws one seed from R's random number
  generator and everything random follows from it: each random relabelling
  of covariate c in draw b comes from a counter-based stream keyed by (seed,
  c, b), and the column relabellings and resamples are drawn at the start.
  So after \code{set.seed()} the data frame is the same, bit for bit, under
  sequential, multisession and multicore plans and for any
  \code{chunk_size}. The call uses R's generator for 2 numbers, plus B x N
  with \code{fwer = TRUE} and S x N with \code{stability > 0}.

  \strong{Work, parallel, progress, interrupts.} The observed scores are
  computed chunk by chunk; then the relabellings run in units of one chunk
  and a round of draws, so the draws of even one chunk spread over the
  workers of the user's \pkg{future} plan. With \pkg{progressr}, each chunk
  of the first pass and each unit of the second signals one progress step
  (two progress bars in turn). R regains control between core calls, so
  Ctrl-C stops the call soon. Every relabelling is sorted once per chunk
  (a relabelling hands sorted positions to the groups, so no row is sorted
  again), and a sequential run costs little more than B + 1 scorings of all
  orderings: about 1.2 times B core calls on 12625 covariates of four groups
  (\code{bench/test-orderings.R} in the sources measures it).
}
\value{
  A data frame of class \code{c("tavi_tests", "data.frame")} with one row per
  covariate, in the order of \code{data} (row names from \code{data}). It
  is a data frame in every use; the class only makes the whole result print
  as a few lines (see \code{\link{tavi_tests}}: \code{print()},
  \code{summary()}, \code{as.data.frame()}). \code{\link{top_covariates}}
  gives the covariates at a q-value cut-off, best first, and
  \code{\link{add_results}} puts the columns into the \code{rowData()} of a
  \code{SummarizedExperiment}. The columns:
  \describe{
    \item{\code{ordering}}{the best ordering, named as by
      \code{\link{best_orderings}} (such as \code{"A<B<C"}, lowest group
      first);}
    \item{\code{score}}{its score, the statistic;}
    \item{\code{margin}}{its score minus the runner-up's (\code{NA} with one
      ordering);}
    \item{\code{p.value}}{the permutation p-value above;}
    \item{\code{q.value}}{Benjamini-Hochberg adjusted p-values over the
      covariates, \code{p.adjust(p.value, "BH")};}
    \item{\code{fwer}}{with \code{fwer = TRUE}: the maxT adjusted p-value;}
    \item{\code{stability}}{with \code{stability > 0}: the bootstrap share.}
  }
  Attributes: \code{"B"} as given, \code{"null"}, \code{"relabellings"} (the
  number used per covariate: B, or all of them when enumerated),
  \code{"exact"}, \code{"tolerance"} (1e-10), \code{"stability"} (S) and
  \code{"orderings"}, the integer matrix of the orderings scored.
}
\seealso{
  \code{\link{top_covariates}}, \code{\link{tavi_tests}},
  \code{\link{plot_covariate}},
  \code{\link{plot_tests}}, \code{\link{score_orderings}},
  \code{\link{best_orderings}}, \code{\link[stats]{p.adjust}}.
}
\examples{
e <- tavi_example
set.seed(1)
res <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
res                       # a few lines: counts at q <= 0.05 and 0.1, the best rows
top_covariates(res, q = 0.05, n = 5)
# Covariates with a real ordering (BH at 0.1) against the simulation's truth:
table(found = res$q.value <= 0.1, real = e$truth != "none")

# Family-wise adjustment and stability, on fewer covariates:
res2 <- test_orderings(e$data[1:50, ], e$lpr, e$upr, groups = e$groups,
                       fwer = TRUE, stability = 10)
head(as.data.frame(res2))
plot_tests(res)
}
\keyword{htest}
