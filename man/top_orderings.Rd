\name{top_orderings}
\alias{top_orderings}
\title{The best orderings of each covariate, in bounded memory}
\description{
  For every covariate, the best ordering of the groups, its score, its
  margin over the runner-up and the runner-up itself, as
  \code{\link{best_orderings}(\link{score_orderings}(...))} gives them, and
  with \code{top > 2} the \code{top} best orderings with their scores.
  Only the best few of each covariate are kept: memory grows with the
  number of covariates times \code{top}, not with k!. Up to 6 groups every
  ordering is scored, a batch at a time; from 7 groups on an exact search
  finds the same result while scoring only a small part of the orderings
  (see Details), so all orderings of up to 18 groups are within reach where
  the full covariates x orderings matrix is not (at 9 groups and
  \eqn{10^4}{10^4} covariates it would take 27 GB).

  Despite the name, this is not a table of the top covariates (what limma's
  \code{topTable()} gives): it has one row for every covariate, in the
  order of the data, and tests nothing. For the covariates whose groups
  differ at a false discovery rate, best first, use
  \code{\link{top_covariates}(\link{test_orderings}(...))}.
}
\usage{
top_orderings(data, lpr, upr, groups = NULL, orderings = NULL, top = 2L,
              batch = 256L, chunk_size = NULL, na = c("error", "pass", "na"),
              ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L)
}
\arguments{
  \item{data, lpr, upr, groups, assay}{the data, the two log-scale tables and
    the grouping, exactly as for \code{\link{score_orderings}}, with the same
    checks and messages.}
  \item{orderings}{the orderings to rank, one per row, as for
    \code{\link{score_orderings}}. The default \code{NULL} ranks all k!
    orderings in the order of \code{\link{all_orderings}(k)}, up to 18
    groups; they are never made as the whole k! x k matrix (145 MB at 10
    groups). With more groups, pass \code{orderings}.}
  \item{top}{how many of the best orderings to keep per covariate, at most
    the number of orderings. The runner-up is always kept, because the
    margin needs it, so \code{top = 1} and \code{top = 2} give the same
    result; with \code{top > 2} the whole list is returned as extra
    columns.}
  \item{batch}{orderings scored per call of the core. Each batch signals one
    progress step and is where an interrupt lands; it never changes a
    result.}
  \item{chunk_size}{covariates per chunk, the unit of parallel work, or
    \code{NULL} (the default) to size chunks from the work: see the section
    \sQuote{Chunks} in \code{\link{score_orderings}}. Each chunk's rows are
    gathered and sorted once and then scored batch after batch.}
  \item{na}{missing values in \code{data}, as for
    \code{\link{score_orderings}}: with \code{"na"} every column of a
    covariate with a missing value is \code{NA}.}
  \item{ties}{equal values broken at random (\code{"random"}, the default),
    allowed in either order (\code{"either"}) or scored as they are
    (\code{"plain"}), as in
    \code{\link{score_orderings}} (section \sQuote{Ties}).}
  \item{verbose}{\code{FALSE} or \code{0}: no messages. \code{TRUE} or
    \code{1}: a message when the job starts (covariates, orderings, chunks
    and batches per chunk) and one per chunk. \code{2}: also the core's
    \code{"[info]"} lines, which number the orderings within each batch and
    repeat for every batch and chunk; printing them slows the core down
    about 2.5 times, as in \code{\link{score_orderings}}.}
}
\details{
  \strong{Same results.} Wherever \code{score_orderings()} can return its
  matrix, the first six columns are identical to
  \code{best_orderings(score_orderings(...))} with the same arguments, bit
  for bit: the same scores, \code{-Inf} for an impossible ordering, missing
  scores skipped, and the same ties: scores within a relative 1e-10 of the
  highest tie for best, the first of them in the order of \code{orderings}
  is the best, \code{n_best} counts them and the margin is 0 (see
  \code{\link{best_orderings}}). The top list follows the same rule: the
  orderings tied for best first, in ordering order, then the others by
  decreasing score, equal scores in ordering order. When a covariate's list
  is full of tied orderings, its orderings are scored once more to find the
  first tied ones, which costs one more pass over that covariate alone. A
  covariate whose every score is \code{-Inf} or missing names no ordering.

  \strong{Memory.} Besides the data and the core's work memory (see
  \code{\link{score_orderings}}), a call holds about
  \eqn{24 \cdot ncov \cdot \max(top, 2) + 40 \cdot ncov}{24 ncov max(top, 2) + 40 ncov}
  bytes for the running top lists and the result (plus
  \eqn{16 \cdot ncov \cdot top}{16 ncov top} for the top-list columns when
  \code{top > 2}), and about \eqn{28 \cdot chunk\_size \cdot batch}{28 chunk_size batch}
  bytes for the batch being folded (18 MB with the defaults; under a
  parallel plan, per worker). None of it grows with the number of
  orderings. R's garbage collector lets the process grow to a few times
  this live memory before it collects (measured in \file{bench/README.md}:
  9 groups and \eqn{10^4}{10^4} covariates peak at 138 MB in all, of which
  about 70 MB are R, the package and the data). Before any work the call
  compares these sizes with the memory available (option
  \code{tavi.max_memory}, see \code{\link{tavi_options}}) and stops with
  an error of class \code{tavi_error_too_large} that states them and the
  way out. A \code{top} larger than the number of orderings,
  and more than 18 groups without \code{orderings}, are refused the same way.

  \strong{Time, and the search.} Up to 6 groups every ordering of every
  covariate is scored, a batch at a time (per covariate and ordering no
  slower than \code{score_orderings()}). From 7 groups on, the orderings
  are searched: a walk of the tree of ordering prefixes computes each
  prefix's partial scores once for all the orderings that share it and
  skips every subtree whose orderings provably cannot enter the covariate's
  top list (bounds of all its completions from the prefix's partial scores
  and the largest terms the remaining groups can add, with rounding
  accounted for). The scores it does compute are
  the core's own, bit for bit, so the result is the same as scoring every
  ordering. How much is skipped depends on the data: on 9 groups of 3
  observations it visits about 450 of the 986400 nodes of the tree per
  covariate (3000 covariates in 0.1 s instead of 22 s); on noise with 20
  observations per group at 8 groups about 1.4 \% (11x faster). A sample of covariates is searched
  first to estimate the work: at 7 to 10 groups (and for 1000 to
  \eqn{2^{18}}{2^18} given orderings) the call takes whichever of the
  search and the batched scoring the estimate says is cheaper, and a
  search estimated to take more than a day (option
  \code{tavi.max_search_seconds}, in seconds) is refused before any work,
  with the estimate, by an error of class \code{tavi_error_too_large}.
  With \code{chunk_size = NULL} the chunks are sized from the estimate.
  Option \code{tavi.search} (\code{TRUE} or \code{FALSE}) forces the
  choice. Under the search \code{batch} is not used and \code{verbose = 2}
  prints what \code{verbose = 1} prints.

  \strong{Parallel work, progress, interrupts.} Chunks run through the
  user's \pkg{future} plan exactly as in \code{\link{score_orderings}}, and
  every plan gives the same result. With \pkg{progressr}, each batch of each
  chunk is one progress step, so a long chunk still shows progress; R
  regains control between batches, so under a sequential plan an interrupt
  stops the call after the batch that is running. Under the search each
  chunk is one step, searched in calls of bounded work (about a tenth of a
  second each), each signalled as an update without a step; an interrupt
  stops the call after the call that is running.
}
\value{
  A data frame of class \code{c("tavi_orderings", "data.frame")}, as
  \code{\link{best_orderings}} returns, with one row per covariate in the
  order of the data (row names from \code{data}) and the columns of
  \code{\link{best_orderings}}:
  \item{ordering}{name of the best ordering, such as \code{"A<B<C"};}
  \item{index}{its row number in \code{orderings} (its column in
    \code{score_orderings()}'s result; with all orderings, its row in
    \code{all_orderings(k)});}
  \item{score}{its score;}
  \item{margin}{best score minus the runner-up's (0 when tied);}
  \item{second}{name of the runner-up;}
  \item{n_best}{how many orderings tie for best.}
  With \code{top > 2}, columns \code{ordering.1}, \dots,
  \code{ordering.<top>} (names of the best orderings, best first) and
  \code{score.1}, \dots, \code{score.<top>} (their scores) follow;
  \code{ordering.1} and \code{score.1} repeat \code{ordering} and
  \code{score}, and \code{ordering.2} repeats \code{second}. A covariate with
  fewer non-missing scores than places has \code{NA} in the places left.
  Only the orderings that appear are named.
}
\seealso{
  \code{\link{tavi_options}}: the options, and the message a call
  estimated to take more than 10 s gives before any work.
  \code{\link{score_orderings}} for every score, \code{\link{best_orderings}},
  \code{\link{all_orderings}}.
}
\examples{
e <- tavi_example
best <- top_orderings(e$data, e$lpr, e$upr, groups = e$groups, top = 3)
head(best)
# The same as keeping every score first:
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
identical(best[1:5], best_orderings(scores))

# Eight groups of three observations: 40320 orderings per covariate.
set.seed(1)
k <- 8
eight <- lapply(seq_len(k), function(g) matrix(rnorm(20 * 3, mean = g), 20))
names(eight) <- LETTERS[seq_len(k)]
lpr <- rep(list(log(1:3 / 4)), k)
upr <- rep(list(log(4:1 / 4)), k)
head(top_orderings(eight, lpr, upr))
}
\keyword{multivariate}
