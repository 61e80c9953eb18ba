\name{score_orderings}
\alias{score_orderings}
\title{Score orderings of groups, covariate by covariate}
\description{
  For every covariate and every ordering of the groups, computes the
  exact max-plus score of the compiled core: the largest log-scale sum over
  one observation per group, the groups linked by rank counts between
  neighbours in the ordering. \code{score_orderings()} checks and reshapes
  the input, sorts each group's rows, cuts the covariates into chunks and runs
  them through the user's \pkg{future} plan; the numbers are exactly those of
  one \code{\link{taviccore}} call on the same sorted inputs.

  A covariate is a row of the data: a gene, a probe, a feature (not a
  sample variable); the observations of a covariate are its columns, split
  into the groups.
}
\usage{
score_orderings(data, lpr, upr, groups = NULL, orderings = NULL,
                chunk_size = NULL, na = c("error", "pass", "na"),
                ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data}{either a list of k numeric matrices, one per group, each with
    one row per covariate and one column per observation (all with the same
    number of rows); or one numeric matrix with all observations as columns,
    together with \code{groups}. Integer matrices are converted to double;
    numeric data frames are accepted too, and sparse or delayed matrices
    (\pkg{Matrix}, \pkg{DelayedArray}) are made dense. Row names are kept for the result;
    duplicated or missing (\code{NA}) row names are made unique with
    \code{make.unique()} (missing ones become \code{"NA"}, \code{"NA.1"},
    \dots) with a warning of class \code{tavi_warning_rownames} that says
    how many, the same in every function, so that data frame results can
    carry them.
    The groups are the list's elements in order (named by the list's names,
    or \code{"1"}, \code{"2"}, \dots). A Bioconductor
    \code{SummarizedExperiment} (or a class built on it) is accepted too: one
    of its assays, chosen by \code{assay}, is the single matrix (sparse or
    delayed assays are made dense), its row names name the covariates, and
    \code{groups} may be the name of a \code{colData} column. A Biobase
    \code{ExpressionSet} is accepted the same way: \code{exprs()} is the
    matrix (or the \code{assayData} element named by \code{assay}), and
    \code{groups} may name a \code{pData} column.}
  \item{lpr}{log-scale table of the first group of an ordering. Left out
    (or \code{NULL}), it is the default of \code{\link{default_tables}}
    for the groups' sizes, and so is \code{upr}. Otherwise a numeric
    matrix with one row per group (row g for group g, at least n_g columns
    used), or a list of k numeric vectors (at least n_g values for group g).
    Row names or element names, when given, must be the group names, and
    rows are then matched by name. Each row must rise (or stay level) along
    the observation index, as a log distribution function does, and hold
    log-probabilities: no missing value, nothing above 0 (up to a rounding
    error of 1e-12), no \code{+Inf}; \code{-Inf} is fine. In the log-differences
    between two entries of a row (the interval tables that link a group to
    the one before it), entries below \code{-1e49}, \code{-Inf} included,
    count as log zero; the first group's own \code{lpr} entries and all
    \code{upr} entries are added as they are. A score holding a log-zero
    term is \code{-Inf}; so that no finite score is ever taken for one,
    finite entries below \code{-1e49 / (k + 1)} (about \eqn{e^{-10^{48}}}{e^(-1e48)}
    for a probability) are refused: give \code{-Inf} for a probability of zero.}
  \item{upr}{log-scale table of the last group of an ordering, indexed by a
    count 0..n_g (left out or \code{NULL}: the default, as for \code{lpr}): a matrix with one row per group and at least n_g + 1 used
    columns, or a list of k vectors of at least n_g + 1 values. Names are
    matched as for \code{lpr}; the used entries must be log-probabilities as
    for \code{lpr} (they need not rise).}
  \item{groups}{with a single \code{data} matrix: a vector or factor with one
    entry per column. The groups are the factor's levels in order (a
    factor's levels always win), or the sorted unique values, where text
    whose every value reads as a number (\code{"0"}, \code{"24"},
    \code{"120"}) is sorted by that number: 0 < 24 < 120, not text order.
    Every group needs at least one column; drop unused
    levels with \code{droplevels()}; a missing value, or \code{NA} as a
    factor level, is refused. With a \code{SummarizedExperiment}: the
    name of a \code{colData} column holding the groups (one string), or such
    a vector or factor itself; with an \code{ExpressionSet}, likewise a
    \code{pData} column.}
  \item{orderings}{the orderings to score, one per row, with k columns: group
    numbers (1..k, in the order of the groups above) or group names. Each row
    must be a permutation of the groups, and each ordering may come only
    once (a repeat is an error naming both rows: the result's columns follow
    the rows, and an ordering would tie with itself); a plain vector is one
    ordering, a list is refused. Numbers are positions among the groups in
    their order, not labels: with numeric group labels give the labels as
    character strings. The
    default \code{NULL} scores all k! orderings, \code{\link{all_orderings}(k)}.
    Every column is named, and R makes names of permutations ever more
    slowly as they grow in number, so more than 362,880 orderings (all of 9
    groups) are refused before any work; \code{\link{top_orderings}} names
    only what it returns.}
  \item{chunk_size}{number of covariates per chunk, or \code{NULL} (the
    default) to size chunks from the work, as the section \sQuote{Chunks}
    says. Chunks are the unit of parallel work, of progress and of
    interruption; the result never depends on them.}
  \item{na}{what to do with missing values (\code{NA} or \code{NaN}) in
    \code{data}. \code{"error"} (the default) stops, naming the group and the
    first covariate row that has one. \code{"pass"} hands them to the core
    as they are, sorted to the end of their row: the core then compares them
    as IEEE NaN values, and the scores of those covariates follow from that
    rule but are rarely meaningful; a covariate without a single observed
    value gets \code{NA} for every ordering. \code{"na"} computes like \code{"pass"}
    and then sets every score of a covariate with a missing value to
    \code{NA}.}
  \item{ties}{how equal values within a covariate's row are scored; see the
    section \sQuote{Ties}. \code{"random"} (the default): each row's values
    are replaced by their ranks with ties broken at random, once per call,
    reproducibly after \code{set.seed()}. \code{"either"}: the values as
    they are, equal values allowed in either order (nothing random).
    \code{"plain"}: the values as they are, as \code{\link{taviccore}}
    scores them, where equal values in neighbouring groups can make
    orderings impossible.}
  \item{verbose}{\code{FALSE} or \code{0}: no messages. \code{TRUE} or
    \code{1}: a message when the job starts and one per chunk (with the range
    of covariates it covers). \code{2}: also the core's own \code{"[info]"}
    lines on standard output. The core is called once per chunk with all
    orderings, so its \code{"[info] Permutation \%d started"} lines repeat for
    each chunk, numbered by the rows of \code{orderings}, and its
    \code{"[info] \%d covariates done so far"} lines count within the chunk.
    Printing those lines makes the core score one ordering at a time in
    the order of its messages, instead of sharing each covariate's rank
    counts across orderings, which is about 2.5 times slower.
    Under a \pkg{future} plan, messages and output of a chunk are relayed when
    its future is collected, so they may arrive in batches.}
  \item{assay}{only when \code{data} is a \code{SummarizedExperiment}: the
    assay to score, by name or by number; the first by default. With an
    \code{ExpressionSet}: the name of an \code{assayData} element;
    \code{exprs()} by default. The result is identical to scoring that
    matrix with the same \code{groups}.}
}
\details{
  \strong{What the scores see: ranks only.} The scores of a covariate depend
  on its data only through the ranks of its pooled row, all groups'
  observations of that covariate together: every term is chosen by how
  many observations of one group lie at or below an observation of
  another. So any transformation that keeps the order within each row
  leaves every score unchanged, bit for bit: counts and log-counts, raw and
  normalised values with a per-row scale give identical scores, and there is
  no need to transform the data for Tavi. Ties (rounding, a detection
  limit, integer counts, zeros) are broken at random by default: see the
  section \sQuote{Ties}. Scaling per sample (column) is not such a
  transformation, and does change scores.

  \strong{Sorting.} The rank counts of the core assume that each group's row
  is in ascending order. \code{score_orderings()} sorts every row (one
  vectorised \code{order()} call per group and chunk), so the order of a
  group's columns never changes a result.

  \strong{Parallel work.} The plan set with \code{future::plan()} decides
  where the chunks run: \code{multisession} or \code{multicore} on one
  machine, \code{cluster} or a batchtools plan across machines. The package
  never sets a plan or a future option. Under a sequential plan (the
  default), or when the \pkg{future} package is not installed, the chunks
  run one after the other in the calling process, with no future machinery
  at all. Under any other plan each chunk is one future, and no more futures
  are in flight than the plan has workers. \code{multicore} workers read
  the data from the calling process's memory; under other plans each future
  carries only its chunk's rows, so the data cross to the workers once in
  all (for many covariates under \code{multisession} this shipping, done by
  the calling process, is a large part of the time). The chunk futures ask
  their workers for no garbage collection after each chunk, which under
  \code{cluster} plans (where \pkg{future} does it by default) would send
  every chunk's future three more times. Every plan gives the
  same matrix, bit for bit, because each covariate's score depends only on
  its own row.

  \strong{Progress.} When \pkg{progressr} is installed, each finished chunk
  signals one progress step, also from parallel workers. Nothing is shown
  unless the user asks for it, for example with
  \code{progressr::with_progress(score_orderings(...))} or, once per
  session, \code{progressr::handlers(global = TRUE)}. In non-interactive R,
  also set \code{options(progressr.enable = TRUE)}.

  \strong{Interrupts.} The core itself cannot be interrupted, but R regains
  control between chunks. Ctrl-C (or an interrupt sent to the R process)
  therefore ends the call once the running chunk is done, with R's own
  \code{interrupt} condition, which \code{tryCatch(interrupt = )} can
  handle. Under a parallel plan the call first waits for the chunks that
  the workers are running (one each) and drops their results, so no worker
  is left busy and the next call can use them all. On Linux, in an R
  process with no other threads, a message to or from a worker is never
  cut in half by the interrupt (elsewhere an interrupt during a large
  message can still leave that worker unusable, as with any future). A smaller
  \code{chunk_size} makes it react sooner. A worker that fails or dies for
  another reason ends the call with an error of class \code{tavi_error_worker}
  that names the chunk and its covariates (future's own condition is its
  \code{parent}); an error in a chunk ends it with that error.

  \strong{Memory.} The result takes 8 bytes per covariate and ordering (for a
  moment twice that while it is put together, where that fits; otherwise it is
  written chunk by chunk, more slowly), and
  the core's work memory is about \eqn{8 \sum_g (n_g + 1) n_g}{8 sum (n_g + 1) n_g}
  bytes for the interval tables (with more than two groups) plus a part
  that grows with the number of groups times the largest group (tens of
  kilobytes for usual sizes); the orderings, kept as an attribute, take 4 k bytes
  each and their names about 70 to 100. Before any work (and before all
  orderings are built) the call compares these with the memory available
  (option \code{tavi.max_memory} in bytes, see \code{\link{tavi_options}}; by default the memory the machine has
  available when the call starts, where it can be read) and stops with an error of class
  \code{tavi_error_too_large} that states the sizes and the way out: score
  fewer orderings (\code{orderings}), fewer covariates per call, or only the
  best orderings per covariate with \code{\link{top_orderings}}. With more
  than 10 groups, \code{orderings} must be given.

  \strong{Errors.} Every error the checks raise has class \code{tavi_error}
  and one for its kind (\code{tavi_error_data}, \code{tavi_error_groups},
  \code{tavi_error_table}, \code{tavi_error_orderings},
  \code{tavi_error_missing}, \code{tavi_error_argument},
  \code{tavi_error_too_large}), so code can handle them without matching
  the wording. Each names the call you made (\code{conditionCall()}), and
  the checks of one scalar argument (such as \code{chunk_size}, \code{top}
  or \code{B}) also name it in the condition's \code{arg} field.
  An error of class \code{tavi_error_internal} ("internal error: ...") is a
  bug in Tavi rather than a problem of the input: please report it.

  \strong{SummarizedExperiment, ExpressionSet.} The \pkg{SummarizedExperiment}
  and \pkg{Biobase} packages are only suggested: each is needed only to pass
  one of its objects, and is then used through its exported accessors
  (\code{assay()}, \code{colData()}; \code{exprs()}, \code{pData()}).
  \code{\link{add_results}} puts results beside such an object's own row
  annotation.
}
\section{Ties}{
  The core counts an observation of the next group that equals the chosen
  one as \dQuote{at or below} it, in both directions, so two neighbouring
  groups that share a value (zeros, above all) leave no chain: with
  \code{ties = "plain"} a gene expressed in one group only scores
  \code{-Inf} for every ordering and cannot be tested, and zero-heavy rows
  get orderings that the tied values, not the data, decide.

  By default (\code{ties = "random"}) every covariate's row, all groups
  pooled, is replaced by its ranks 1..m among its m non-missing values, with
  ties broken at random: equal values are ordered by a uniformly random
  permutation of the row's positions, drawn from a counter-based stream
  keyed by one seed and the covariate's row number. So:
  \itemize{
    \item the call draws its seed from R's generator before any other draw
      (two integers; \code{"plain"} draws nothing), and after the same
      \code{set.seed()} every function breaks the same ties: the best
      ordering of \code{\link{test_orderings}} is that of
      \code{best_orderings(score_orderings())}, and \code{top_orderings()}
      and \code{order_support()} see the same ranks;
    \item the ranks do not depend on the plan, the chunk size, the order of
      the groups or their names (positions are the columns of the one
      matrix in their order there, or of a list of groups one after the
      other);
    \item a row whose non-missing values are all equal keeps its values and
      stays impossible (\code{-Inf}, untestable): there is no order to find;
    \item missing values keep their handling (\code{na}); they stay missing
      and sort last;
    \item values without ties keep their order, so continuous data score
      exactly as with \code{"plain"}.
  }
  Scores then are those of one untied data set drawn from the tied one; a
  permutation test of \code{test_orderings()} is exact given these ranks.
  On zero-heavy markers (values 0 or Poisson(3) + 1, nonzero with probability
  .2/.2/.2/.6 in groups A/B/C/D, \code{tools/ties-markers.R} in the sources)
  the share of markers at p <= 0.05 is about 0.20 (4 groups of 10) and 0.43
  (19/36/23/12) against 0.05 and 0.14 with \code{"plain"}, the expressed
  group is last in 0.81 and 0.95 of the significant rows, and noise rows hold
  the level.

  \code{ties = "either"} breaks nothing: it scores the values as they are,
  but counts an observation of the next group in the ordering as below the
  chosen one only when it is strictly below, so equal values may sit in
  either order and a tie never makes an ordering impossible. For one
  ordering its score is the plain score of the data with every tie broken in
  that ordering's favour. It is deterministic (no draw from R's generator,
  the same scores in every call), does not depend on the groups' names, and
  on data without ties gives the scores of the other two rules; a row whose
  non-missing values are all equal stays impossible and untestable, as under
  the other rules. Equal values often tie several orderings exactly (a gene
  expressed in one group of four ties the six orderings that put that group
  last), which \code{n_best} counts. The core's own \code{"[info]"} lines of
  \code{verbose = 2} are not printed under it: \code{taviccore()} has one
  rule for ties, and these scores come from the same engine by another
  entry point. Its tie patterns are those of the data,
  so under \code{test_orderings(null = "pooled")} zero-heavy rows mostly fall
  back to relabellings of their own, which stop early (about 1.5 times the
  time of \code{"random"} on zero-heavy rows). On the markers above: power
  0.45 (4 groups of 10; Kruskal-Wallis 0.45) and 0.37 (19/36/23/12;
  Kruskal-Wallis 0.65), the expressed group last in 0.996 and 1.000 of the
  significant rows, noise rows at p <= 0.05 0.023 and 0.050. So it is the
  stronger and the more reliable in direction on balanced groups, and
  \code{"random"} stays the default because it has the greater power on
  unbalanced ones and the faster pooled null.
}

\section{Chunks}{
  \code{score_orderings()}, \code{\link{top_orderings}()} and
  \code{\link{test_orderings}()} cut the covariates into chunks. A whole
  number \code{chunk_size} is the number of covariates per
  chunk. The default \code{chunk_size = NULL} estimates each covariate's
  work from the group sizes and the number of orderings (and in
  \code{test_orderings()} the number of relabellings and resamples, since
  each is one more scoring of every ordering), and puts as many covariates
  in a chunk as take about half a second in this R process, or about a
  second on the workers of a parallel plan: long enough that the cost of a
  chunk vanishes, short enough that progress moves and Ctrl-C is answered
  soon. A chunk also holds at most about 64 MB of data and results (8 MB
  under plans whose workers get their rows in a message, such as
  \code{multisession} and \code{cluster}), and under a parallel plan the
  number of chunks is a multiple of the plan's workers
  (\code{future::nbrOfWorkers()}), so that no worker waits through a
  half-empty last round. The estimate is rough (within a factor of about 2
  to 3 on this package's benchmarks); it only sizes chunks.

  \code{test_orderings()} sizes its two passes apart by default: the
  observed statistics by one scoring per covariate, the relabellings by all
  of them, never with fewer covariates than make one call of the core worth
  a few milliseconds (each call also costs a fixed time), and it splits a
  chunk's relabellings further into units of work. The relabellings' chunks
  and units take about half a second each in this process and about two
  seconds on a worker (each unit of a parallel plan is one future, which
  costs its worker about a tenth of a second beside the work). A
  \code{chunk_size} given by the user cuts both passes.
}
\value{
  A numeric matrix with one row per covariate and one column per ordering.
  A score of \code{-Inf} means that the ordering is impossible for that
  covariate: every chain holds a log-zero term (the core's own sums of
  \code{-1e50} terms, which \code{\link{taviccore}} returns as they are,
  become \code{-Inf} here). With few observations per group this happens
  to every ordering of many rows even under the default tables (see
  \code{\link{default_tables}}: at 4 groups of 2, 41 \% of rows of normal
  noise).
  Row names come from \code{data}; column names name each ordering by its
  groups from first to last, such as \code{"A<B<C"} (with \code{lpr} and
  \code{upr} as in the example data, the first group is the one with the
  lowest values). Attribute \code{"orderings"} holds the integer matrix of
  group numbers that was scored, one row per column of the result.
}
\seealso{
  \code{\link{tavi_options}}: the options, and the message a call
  estimated to take more than 10 s gives before any work.
  \code{\link{best_orderings}}, \code{\link{plot_orderings}},
  \code{\link{plot_covariate}}, \code{\link{test_orderings}},
  \code{\link{all_orderings}}, \code{\link{tavi_example}},
  and the low-level \code{\link{taviccore}}.
}
\examples{
e <- tavi_example
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
dim(scores)
scores[1:3, 1:4]
head(best_orderings(scores))

# The same from a list of group matrices, scoring only two orderings.
by_group <- lapply(levels(e$groups), function(g) e$data[, e$groups == g])
names(by_group) <- levels(e$groups)
two <- score_orderings(by_group, e$lpr, e$upr,
                       orderings = rbind(c("A", "B", "C", "D"),
                                         c("D", "C", "B", "A")))
identical(two[, 1], scores[, "A<B<C<D"])

# Smaller chunks, with a message per chunk.
s <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups,
                     chunk_size = 100, verbose = TRUE)
identical(s, scores)

# Scores see only the ranks within each covariate's row: a transformation
# that keeps that order changes nothing, rounding (ties) can.
identical(score_orderings(exp(e$data), e$lpr, e$upr, groups = e$groups), scores)
identical(score_orderings(round(e$data), e$lpr, e$upr, groups = e$groups), scores)

\dontrun{
# A SummarizedExperiment, groups from a colData column (not run here only
# because loading SummarizedExperiment takes several seconds):
se <- SummarizedExperiment::SummarizedExperiment(
  assays = list(values = e$data),
  colData = data.frame(group = e$groups, row.names = colnames(e$data)))
identical(score_orderings(se, e$lpr, e$upr, groups = "group"), scores)

# Parallel and with a progress bar:
future::plan(future::multisession, workers = 4)
progressr::handlers(global = TRUE)
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups,
                          chunk_size = 50)
future::plan(future::sequential)
}
}
\keyword{multivariate}
