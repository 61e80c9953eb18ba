# The best few orderings of each covariate without the covariates x orderings
# matrix: orderings are scored a block at a time and folded into a running
# top list, so memory is O(covariates x top) whatever the number of orderings.

# Folds the columns of `scores` (covariates x orderings, column j being
# ordering offset + j) into the running top list `acc` (list(value, index),
# two covariates x top matrices, NA where a slot is still empty). Missing
# scores (NA, NaN) are skipped; a score enters above every entry it is
# strictly greater than, so among equal scores the earlier ordering stays
# ahead, exactly as best_orderings() resolves ties.
fold_top <- function(acc, scores, offset) {
  value <- acc$value
  index <- acc$index
  top <- ncol(value)
  for (j in seq_len(ncol(scores))) {
    x <- scores[, j]
    ok <- !is.na(x)
    # pos: the slot the score enters at, top + 1 when it does not enter.
    pos <- rep.int(top + 1L, length(x))
    for (s in top:1) {
      pos[ok & (is.na(value[, s]) | x > value[, s])] <- s
    }
    if (all(pos > top)) next
    for (s in top:1) {
      if (s > 1L) {
        down <- pos < s
        value[down, s] <- value[down, s - 1L]
        index[down, s] <- index[down, s - 1L]
      }
      at <- pos == s
      value[at, s] <- x[at]
      index[at, s] <- offset + j
    }
  }
  list(value = value, index = index)
}

empty_top <- function(ncov, top) {
  list(value = matrix(NA_real_, ncov, top), index = matrix(NA_integer_, ncov, top))
}

# The top list of prepared rows (see gather_chunk()) over the orderings
# `perms`, scored `block` orderings per core call; `after_block` is called
# once per block (progress).
score_top <- function(rows, problem, perms, ncov, top, block, after_block = NULL) {
  acc <- empty_top(ncov, top)
  nperm <- nrow(perms)
  start <- 1L
  while (start <= nperm) {
    end <- min(nperm, start + block - 1L)
    scores <- core_scores(rows, problem, perms[start:end, , drop = FALSE], ncov)
    acc <- fold_top(acc, scores, start - 1L)
    if (!is.null(after_block)) after_block()
    start <- end + 1L
  }
  acc
}
