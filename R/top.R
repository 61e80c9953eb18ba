# The best few orderings of each covariate without the covariates x orderings
# matrix: orderings are scored a batch at a time and folded into a running
# top list, so memory is O(covariates x top) whatever the number of orderings.

# ---- orderings a batch at a time ----------------------------------------------

# All k! orderings of k groups, in the row order of all_orderings(k), without
# the k! x k matrix: rows are made a batch at a time by ordering_rows(). At
# 10 groups the matrix alone would take 145 MB.
lex_orderings <- function(k) {
  list(k = as.integer(k), n = factorial(k))
}

# How many orderings `perms` holds: an integer matrix (one per row) or
# lex_orderings().
ordering_count <- function(perms) {
  if (is.matrix(perms)) nrow(perms) else perms$n
}

# Rows `i` (increasing ordering numbers) of `perms` as an integer matrix.
ordering_rows <- function(perms, i) {
  if (is.matrix(perms)) {
    return(perms[i, , drop = FALSE])
  }
  k <- perms$k
  nr <- length(i)
  if (nr == 0L) {
    return(matrix(0L, 0L, k))
  }
  # Ordering number r + 1 in lexicographic order has the factorial-base digits
  # of r as its Lehmer code: digit t picks the (d + 1)-th smallest group not
  # yet placed.
  r <- as.double(i) - 1
  avail <- matrix(seq_len(k), nr, k, byrow = TRUE)
  out <- matrix(0L, nr, k)
  at <- seq_len(nr)
  for (t in seq_len(k)) {
    m <- k - t + 1L
    d <- as.integer((r %/% factorial(m - 1L)) %% m)
    out[, t] <- avail[cbind(at, d + 1L)]
    if (m > 1L) {
      # Drop the picked column from every row: new column j is old column j
      # up to the pick, old column j + 1 after it.
      j <- matrix(seq_len(m - 1L), nr, m - 1L, byrow = TRUE)
      j <- j + (j > d)
      avail <- matrix(avail[cbind(rep.int(at, m - 1L), as.vector(j))], nr, m - 1L)
    }
  }
  out
}

# ---- the running top list -----------------------------------------------------

# The double just below the core's log-zero limit (the limit's spacing is
# 2^110): a sum is above it exactly when it is not log zero.
BELOW_LOG_ZERO_LIMIT <- LOG_ZERO_LIMIT - 2^110

# Folds the columns of `scores` (covariates x orderings, column j being
# ordering offset + j) into the running top list `acc` (list(value, index),
# two covariates x top matrices, NA where a slot is still empty; filled slots
# come first). `scores` may hold the core's sums as they are: a sum below the
# log-zero limit is the score -Inf, and only the sums that enter are
# converted. Missing scores (NA, NaN) are skipped; a score enters above
# every entry it is strictly greater than, so among equal scores the earlier
# ordering stays ahead, exactly as best_orderings() resolves ties.
#
# Most scores cannot enter: only one strictly above a covariate's current
# last entry (or any score, while its list has room) can. The columns are
# taken a segment at a time, each segment no wider than what has been folded
# already, so that the bar rises quickly; the few scores that clear it are
# merged with their covariates' lists by one radix order() on (covariate,
# score downwards, ordering), which is exact (no tolerance, -0 equal to 0)
# and puts equal scores in ordering order.
fold_top <- function(acc, scores, offset) {
  value <- acc$value
  index <- acc$index
  n <- nrow(scores)
  w <- ncol(scores)
  top <- ncol(value)
  if (n == 0L || w == 0L) {
    return(acc)
  }
  offset <- as.integer(offset)
  done <- 0L
  while (done < w) {
    step <- as.integer(min(w - done, max(top, offset + done)))
    x <- if (done == 0L && step == w) scores
         else scores[, done + seq_len(step), drop = FALSE]
    # Entries are -Inf or at least the limit, so against a -Inf entry "x is
    # greater" means "x is not log zero".
    bar <- value[, top]
    bar[which(bar == -Inf)] <- BELOW_LOG_ZERO_LIMIT
    enter <- x > bar
    open <- which(is.na(bar))
    if (length(open) > 0L) {
      enter[open, ] <- !is.na(x[open, , drop = FALSE])
    }
    hit <- which(enter)
    if (length(hit) > 0L) {
      hit0 <- hit - 1
      r <- as.integer(hit0 %% n) + 1L
      j <- as.integer(hit0 %/% n) + (offset + done + 1L)
      v <- x[hit]
      v[which(v < LOG_ZERO_LIMIT)] <- -Inf
      rows <- which(tabulate(r, n) > 0L)
      old_v <- value[rows, , drop = FALSE]
      old_j <- index[rows, , drop = FALSE]
      keep <- !is.na(old_v)
      all_r <- c(rep.int(rows, top)[keep], r)
      all_v <- c(old_v[keep], v)
      all_j <- c(old_j[keep], j)
      o <- order(all_r, all_v, all_j, decreasing = c(FALSE, TRUE, FALSE),
                 method = "radix")
      all_r <- all_r[o]
      # Rank within the covariate: sorted by covariate, so the first entry of
      # each covariate is where its run starts.
      first <- which(c(TRUE, all_r[-1L] != all_r[-length(all_r)]))
      pos <- seq_along(all_r) - rep.int(first, diff(c(first, length(all_r) + 1L))) + 1L
      sel <- which(pos <= top)
      cell <- cbind(all_r[sel], pos[sel])
      value[cell] <- all_v[o][sel]
      index[cell] <- all_j[o][sel]
    }
    done <- done + step
  }
  list(value = value, index = index)
}

empty_top <- function(ncov, top) {
  list(value = matrix(NA_real_, ncov, top), index = matrix(NA_integer_, ncov, top))
}

# The top list of prepared rows (see gather_chunk()) over the orderings
# `perms` (an integer matrix or lex_orderings()), scored `batch` orderings
# per core call; `after_batch` is called once per batch (progress).
score_top <- function(rows, problem, perms, ncov, top, batch, after_batch = NULL) {
  acc <- empty_top(ncov, top)
  nperm <- ordering_count(perms)
  start <- 1
  while (start <= nperm) {
    end <- min(nperm, start + batch - 1)
    scores <- core_scores(rows, problem, ordering_rows(perms, start:end), ncov,
                          log_zero_as_inf = FALSE)
    acc <- fold_top(acc, scores, as.integer(start - 1))
    if (!is.null(after_batch)) after_batch()
    start <- end + 1
  }
  acc
}
