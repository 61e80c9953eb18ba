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
test_orderings(data, lpr, upr, groups = NULL, orderings = NULL, B = 99L,
               null = c("pooled", "covariate"), fwer = FALSE, stability = 0L,
               chunk_size = NULL, na = c("error", "pass", "na"),
               ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data, lpr, upr, groups, orderings, na, ties, assay}{as in
    \code{\link{score_orderings}}: the observations, the two log-scale
    tables, the grouping, the orderings to score (all k! by default), the
    handling of missing values, the tie rule (ties broken at random by
    default, with the seed drawn first, so that after the same
    \code{set.seed()} the best orderings are those of
    \code{best_orderings(score_orderings())}) and the assay of a
    \code{SummarizedExperiment}. With \code{na = "na"} the rows of a
    covariate with a missing value are \code{NA} throughout and take no part
    in the pooled null or the maxT adjustment.}
  \item{B}{the number of random relabellings per covariate. When the number
    of distinct relabellings (see Details) is at most \code{B}, all of them
    are used instead and the p-values are exact. The default, 99 with the
    pooled null, gives on 10^4 covariates p-values down to about 1e-6; with
    \code{null = "covariate"} a genome-sized call needs several thousand
    (the call warns, class \code{tavi_warning_resolution}, with the
    numbers, when more covariates sit at the smallest p-value their null
    statistics can give than chance puts there and even their q-value is
    above 0.05: then B, not the data, limits the discoveries).}
  \item{null}{\code{"pooled"} (the default): each covariate's p-value comes
    from the relabellings of all covariates whose values tie alike (its tie
    class), which have the same null distribution; \code{"covariate"}: from
    its own relabellings alone. Both are valid for every covariate; see
    Details.}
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
  \strong{What the p-value tests.} The null hypothesis is that the
  covariate's observations are exchangeable across the groups (no group
  differs from the others), not that its best ordering is wrong: a small
  p-value says the groups differ, and does not say that the best ordering
  is the true order of the groups, nor which of its parts the data settle
  (several orderings can fit nearly as well; see \code{margin},
  \code{n_best} and \code{stability}).

  \strong{Statistic.} The statistic of a covariate is its best score, the
  largest score over the orderings scored (missing scores skipped). A
  relabelling is one assignment of the N observations to groups of the same
  sizes, and the p-value says how often relabelled data score at least as
  well as the real data.

  \strong{Covariates that cannot be tested.} A covariate whose every
  ordering scores \code{-Inf} (no ordering is possible with these tables,
  as for many rows of small counts) or \code{NA} has no best ordering:
  \code{ordering}, \code{margin}, \code{n_best}, \code{p.value},
  \code{q.value}, \code{fwer} and \code{stability} are \code{NA}, it takes
  no part in the pooled null or the q-values (the others' p-values are
  exactly those without it; the maxT null still counts its relabellings,
  see below), and a message (class
  \code{tavi_message_untestable}) counts such covariates. Since only a
  covariate that can be tested gets a p-value, the p-value is conditional
  on that: a relabelling under which no ordering is possible (statistic
  \code{-Inf}) is not counted as a draw, so the p-value is
  \eqn{(1 + \#\{b : T_b \ge T_{obs}\}) / (1 + \#\{b : T_b > -\infty\})}{(1 + #{b : T_b >= T_obs}) / (1 + #{b : T_b > -Inf})};
  without this the level of rows of counts would be about 0.058 at 0.05.
  Column \code{null.size} gives the number of null statistics counted.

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
  random relabellings of its own (when all can be tested), with statistics T_1, \dots, T_B, and
  \deqn{p = \frac{1 + \#\{b : T_b \ge T_{obs}\}}{B + 1},}{p = (1 + #{b : T_b >= T_obs}) / (B + 1),}
  which counts the observed labelling as one of the relabellings, so that
  p is never 0 and the test holds its level exactly. When the number of
  distinct relabellings, the multinomial coefficient N! / (n_1! \dots n_k!),
  is at most B (for example 90 for three groups of 2), every relabelling is
  scored once instead, the observed one among them, and p is the exact share
  of them with T at least T_obs (attribute \code{"exact"} is then
  \code{TRUE}).

  \strong{Stopping early.} A covariate's relabellings are drawn in order and
  stop as soon as h = 10 of them have reached its statistic (T_b >= T_obs, a
  missing T_b counting too), after L draws that can be tested; its p-value
  is then h / L (Besag and Clifford's sequential p-value, valid as it
  stands: P(p <= a) <= a under the null for every a). A covariate that
  never gets there draws all B and keeps the p-value above. So only
  p-values of at least h / B (0.01 at B = 999) come from fewer draws, and
  every p-value below h / B from all B: a noise covariate stops after a few
  dozen draws instead of B, and a stopped p-value is within about a third
  (1 / sqrt(h)) of the full draw's. Column \code{null.size} gives the
  draws counted for that covariate up to its stop. h is 10, the rule of
  \code{\link{order_support}} (\code{tools/early-stop-level.R} in the
  sources compares the two p-values on the same streams, and checks the
  level). The stop applies with \code{null = "covariate"} and to the pooled
  null's fallback below. With \code{null = "covariate"} and \code{fwer =
  TRUE} nothing stops: maxT needs every covariate's statistic under every
  relabelling, so every covariate draws all B (the fallback's further
  draws take no part in maxT, and stop with or without it). With all
  relabellings enumerated (above) nothing stops either.

  \strong{Ties.} Scores are sums of a few table entries, so the statistic
  takes few distinct values, and equal values reached along different
  chains can differ in their last bits. Two scores within a relative 1e-10
  of each other are therefore tied (attribute \code{"tolerance"}):
  \code{T_b >= T_obs} is taken as \code{T_b >= T_obs - 1e-10 * max(1,
  abs(T_obs))}, far above rounding (about 1e-15 relative) and far below any
  real difference between distinct values in practice; and orderings whose
  scores tie with the highest all tie for best, as in
  \code{\link{best_orderings}}: the first of them in the orderings' order is
  the best ordering, \code{n_best} counts them and the margin is 0. A
  relabelling whose statistic is missing (only with \code{na = "pass"})
  counts as exceeding, which errs on the safe side.

  \strong{The two nulls.} \code{"covariate"} compares each covariate with
  its own relabellings. \code{"pooled"} (the default) pools null
  statistics, but only among covariates whose pooled sorted values have the
  same tie pattern: which neighbours are equal, and how many values are
  missing. With ties broken at random (\code{ties = "random"}, the default)
  no two values of a row are equal unless all are, so every covariate
  without missing values is in one class, and so is every covariate with the
  same number of missing values: the fallback below then concerns only
  small classes of missing values. With \code{ties = "either"} (values as
  they are) the classes are the data's own tie patterns: zero-heavy rows
  mostly fall back, and their relabellings stop early. The statistic depends on the values only through their order,
  ties included, so within such a tie class every covariate has the same
  null distribution and pooling is exact, for tie-free data (one class), for
  counts, values at a detection limit and missing values under \code{na =
  "pass"} alike. A covariate's p-value is then
  \eqn{(1 + \#\{pool \ge T_{obs}\}) / (P + 1)}{(1 + #{pool >= T_obs}) / (P + 1)}
  over the P null statistics of its class (exactly \code{#\{pool >=
  T_obs\} / P} with all relabellings enumerated). A class whose pool would
  rest on fewer than 1999 relabellings (its covariates times B) is too small
  to pool usefully: its covariates fall back to their own relabellings,
  up to 1999 of them (B of the main pass and 1999 - B more), so that each can
  reach p = 5e-4 where all its relabellings can be tested (fewer count
  where some are impossible; see below); they stop early by the rule above,
  counted from their first relabelling (a covariate that reaches h among
  the B of the main pass draws no more).
  Level under the null, at 0.05, for both nulls and every kind of row
  (continuous rows among 90 \% Poisson(0.5) counts, 50/50, beside rows with
  40 \% at a detection limit, rows with 5 \% missing under \code{na =
  "pass"}): 0.039 to 0.048 (\code{tools/null-level.R} in the sources, 20000
  rows per design). The pooled null keeps the null statistics, up to about 80
  bytes each while they are gathered and sorted (B = 99 on 12625
  covariates: 100 MB); the per-covariate null keeps only counts, whatever B.
  On a realistic simulated expression set of 12625 probes and stages of
  19/36/23/12 (\code{tools/genome-fdr.R}), the defaults find 256 probes at
  q <= 0.05 in 5.4 s (sequential), none with the stages shuffled.

  \strong{Family-wise error rate.} With \code{fwer = TRUE} the B
  relabellings are relabellings of the columns, the same for every
  covariate, so the covariates keep their correlation; the p-values come
  from these same relabellings. The adjusted p-value of a covariate is
  \eqn{(1 + \#\{b : \max_j T_{j,b} \ge T_{obs}\}) / (B + 1)}{(1 + #{b : max_j T_jb >= T_obs}) / (B + 1)},
  the maximum running over every covariate with data (single-step maxT,
  Westfall and Young), those that cannot be tested included: a relabelling
  can give any of them a high score, and a maximum over the testable ones
  alone was anti-conservative (5 groups of 2, complete null, 300 rows,
  B = 199: any fwer <= 0.10 in 0.25 of the replicates). Covariates left out
  by \code{na = "na"} take no part. The adjusted p-values are conditional on
  the data's ranks (ties broken as the call broke them) and, like the
  p-values, on testability: a relabelling under which no covariate has a
  possible ordering is no draw. With many covariates that cannot be tested
  the adjustment is conservative (by simulation, \code{tools/maxt-level.R}
  in the sources, 150 replicates of 300 rows under the complete null,
  B = 199: 5 groups of 2 of normal noise, 82 \% untestable, FWER 0.000 at
  0.10; 5 groups of 3 of Poisson(2) counts, FWER 0.080 at 0.10 and 0.027
  at 0.05). It costs no more core work than the p-values alone; the column
  relabellings (B x N integers) are drawn in the calling process. maxT
  compares the raw statistics of all covariates, which is fair when they
  share one null distribution (one tie class, as ties broken at random
  make them; under \code{ties = "either"} rows with different tie patterns
  are compared as they are); the further relabellings of small tie classes take no part in
  it.

  \strong{Stability.} \code{stability = S} draws S bootstrap resamples of the
  observations within each group (the same resampled columns for every
  covariate, ties broken as in the data) and reports the share of them in
  which the best ordering stays best. Where orderings tie for best, a
  resample counts by the share it holds: with T the orderings tied for best
  in the data and R those of the resample, \eqn{|T \cap R| / (|T||R|)}{|T and R| / (|T| |R|)},
  the chance that one ordering drawn at random from each is the same (a
  resample tying two orderings for best, one of them the data's, counts
  1/2). Neither this nor the resamples depend on the groups' names or
  order: each resample draws one uniform number per column, in the order of
  the columns. Renaming the groups leaves every stability as it was
  (\code{tools/stability-names.R} in the sources: mean change 0 on counts
  and on rounded values, both tie rules). Beyond 24 tied orderings the
  count covers the first 24 of each. It costs S more scorings of all
  orderings.

  \strong{Reproducibility.} The call draws one seed from R's random number
  generator and everything random follows from it: each random relabelling
  of covariate c in draw b comes from a counter-based stream keyed by (seed,
  c, b), and the column relabellings and resamples are drawn at the start.
  So after \code{set.seed()} the data frame is the same, bit for bit, under
  sequential, multisession and multicore plans and for any
  \code{chunk_size}; the further relabellings of small tie classes come
  from streams of their own, keyed by the covariate's place among them. The call uses R's generator for 2 numbers (and 2 before them,
  the tie-breaking seed, with \code{ties = "random"}), plus B x N
  with \code{fwer = TRUE} and S x N with \code{stability > 0}.

  \strong{Work, parallel, progress, interrupts.} The observed scores are
  computed chunk by chunk; then the relabellings run in units of one chunk
  and a round of draws, sized by the estimated work (about half a second in
  this process, a second on a worker of the user's \pkg{future} plan,
  however many orderings are scored), so the draws of even one chunk can
  spread over the workers; where covariates stop early a unit draws all of
  its chunk's relabellings, in order. Under the pooled null the further
  relabellings of small tie classes follow, in units of that kind over
  those covariates alone. With \pkg{progressr}, each chunk of the
  first pass and each unit of the later ones signals one progress step
  (one progress bar per pass). R regains control between core calls, so
  Ctrl-C stops the call soon. Every relabelling is sorted once per chunk
  (a relabelling hands sorted positions to the groups, so no row is sorted
  again). With \code{null = "covariate"} a covariate costs about one
  scoring of all orderings per relabelling it draws: on 12625 simulated
  covariates of four groups sized 19/36/23/12, a tenth of them with a
  planted ordering, B = 999 drew 147 relabellings per covariate on average
  and took a sixth of the time of drawing all of them (\code{bench/early-stop.R}
  in the sources). The fallback of small tie classes adds up to 1999 - B
  relabellings of each of their covariates.

  From 7 groups on the statistics are found by the exact search of
  \code{\link{top_orderings}} instead of scoring every ordering: the observed
  best ordering, its margin and ties, the bootstrap's best orderings, and
  the best score of each relabelling (under \code{null = "covariate"}
  without \code{fwer} only whether it reaches the observed one, answered at
  the first ordering that does). The result is the same, bit for bit: with
  B = 199 on 8 groups of 4 and 1000 covariates a sequential call takes
  about 5 s, where scoring all 40320 orderings would take about an hour
  (\code{bench/search.R} in the sources). With all orderings (the default)
  more than 10 groups can be tested, up to 18. The work depends on the
  data: it is estimated before any work on 32 covariates, as observed and
  relabelled once, sizes the chunks, and a call estimated beyond a day
  (option \code{tavi.max_search_seconds}) is refused with the figures.
  Option \code{tavi.search = FALSE} scores every ordering instead (all
  options: \code{\link{tavi_options}}).
}
\section{Memory}{
  Everything that grows with an argument is counted before any work: the
  label matrix of enumerated or (with \code{fwer = TRUE}) column
  relabellings, the bootstrap resamples, the pooled null statistics, the
  units of work and the rows of the covariates that may fall back to their
  own relabellings. A call that would not fit stops with the sizes (class
  \code{tavi_error_too_large}); option \code{tavi.max_memory} sets the limit
  in bytes (\code{Inf}: no limit).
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
    \item{\code{score}}{its score (the statistic, up to the tie tolerance);}
    \item{\code{margin}}{its score minus the runner-up's, 0 when orderings
      tie for best (\code{NA} with one ordering);}
    \item{\code{n_best}}{how many orderings tie for best;}
    \item{\code{p.value}}{the permutation p-value above;}
    \item{\code{q.value}}{Benjamini-Hochberg adjusted p-values over the
      covariates that can be tested, \code{p.adjust(p.value, "BH")};}
    \item{\code{null.size}}{the number of null statistics behind the
      p-value: those of the tie class, or of the covariate's own
      relabellings drawn up to its stop (see \sQuote{Stopping early});}
    \item{\code{fwer}}{with \code{fwer = TRUE}: the maxT adjusted p-value;}
    \item{\code{stability}}{with \code{stability > 0}: the bootstrap share.}
  }
  Attributes: \code{"B"} as given, \code{"null"}, \code{"relabellings"} (the
  number planned per covariate: B, or all of them when enumerated; a
  covariate that stops early draws fewer),
  \code{"exact"}, \code{"tolerance"} (1e-10), \code{"stability"} (S) and
  \code{"orderings"}, the integer matrix of the orderings scored. With a
  \code{SummarizedExperiment} or \code{ExpressionSet} as \code{data}, also
  \code{"annotation"}: the plain columns of its \code{rowData()} or
  \code{fData()} (gene symbols and the like), which
  \code{\link{top_covariates}} shows beside the covariates.
}
\seealso{
  \code{\link{tavi_options}}: the options, and the message a call
  estimated to take more than 10 s gives before any work.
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
# Covariates whose groups differ (BH at 0.1) against the simulation's truth:
table(found = res$q.value <= 0.1, real = e$truth != "none")

# Family-wise adjustment and stability, on fewer covariates:
res2 <- test_orderings(e$data[1:50, ], e$lpr, e$upr, groups = e$groups,
                       B = 49, fwer = TRUE, stability = 10, null = "covariate")
head(as.data.frame(res2))
plot_tests(res)
}
\keyword{htest}
