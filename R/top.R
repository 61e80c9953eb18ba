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

# Folds the columns of `scores` (covariates x orderings, column j being
# ordering offset + j) into the running top list `acc` (list(value, index),
# two covariates x top matrices, NA where a slot is still empty; filled slots
# come first). `scores` may hold the core's sums as they are: a sum below the
# log-zero limit is the score -Inf, and only the sums that enter are
# converted. Missing scores (NA, NaN) are skipped; a score enters above
# every entry it is strictly greater than, so among equal scores the earlier
# ordering stays ahead, exactly as top_two() orders them. Scores within the
# tie tolerance of each other are settled afterwards (resolve_ties()).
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
    bar <- log_zero_as_sum(value[, top])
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
      v <- log_zero_as_inf(x[hit])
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

# Orderings per batch (at least one, at most all `nperm`) when `rows`
# covariates are scored together and `cells` scores may be held at once
# (ORDERING_CELLS: test_orderings(), and order_support() where the memory
# allows).
ordering_batch <- function(nperm, rows, cells = ORDERING_CELLS) {
  as.integer(max(1, min(nperm, floor(cells / rows))))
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

# ---- ties -----------------------------------------------------------------

# Settles ties in an exact top list (list(value, index), covariates x keep,
# by score downwards and then ordering; see fold_top()): scores within the
# tie tolerance of a covariate's highest (tie_floor()) are tied, and the
# tied orderings come first, in the orderings' order, followed by the rest
# by score. Adds n_best, how many orderings tie for best. A covariate whose
# scores are all -Inf or missing has no best ordering: its orderings are NA
# and so is n_best.
#
# The tied orderings of a covariate lie at the head of its list. When the
# list is full and its last entry is tied too, some tied orderings may have
# been left out of it, and `rescan(at, floor, keep)` (see first_tied()) looks
# at every ordering again for those covariates `at` only.
resolve_ties <- function(acc, rescan) {
  value <- acc$value
  index <- acc$index
  keep <- ncol(value)
  best <- value[, 1L]
  testable <- !is.na(best) & best > -Inf
  floor <- tie_floor(best)
  tied <- !is.na(value) & value >= floor & testable
  n_best <- as.integer(rowSums(tied))
  n_best[!testable] <- NA_integer_
  over <- which(tied[, keep])
  if (any(n_best > 1L, na.rm = TRUE)) {
    # Sort the tied head of each list by ordering.
    cell <- which(tied & !tied[, keep], arr.ind = TRUE)
    r <- cell[, 1L]
    if (length(r)) {
      j <- index[cell]
      v <- value[cell]
      from <- order(r, j, method = "radix")
      to <- order(r, cell[, 2L], method = "radix")
      index[cell[to, , drop = FALSE]] <- j[from]
      value[cell[to, , drop = FALSE]] <- v[from]
    }
  }
  if (length(over)) {
    again <- rescan(over, floor[over], keep)
    value[over, ] <- again$value
    index[over, ] <- again$index
    n_best[over] <- again$count
  }
  index[!testable, ] <- NA_integer_
  list(value = value, index = index, n_best = n_best)
}

# For m covariates, the first `keep` orderings (in the orderings' order)
# whose score is at least `floor`, and how many there are in all.
# get_scores(from, to) gives the scores of orderings from..to as an m x
# (to - from + 1) matrix, log zero as -Inf or as the core's sums (a floor is
# finite, so both compare alike).
first_tied <- function(get_scores, nperm, batch, m, floor, keep) {
  value <- matrix(NA_real_, m, keep)
  index <- matrix(NA_integer_, m, keep)
  count <- integer(m)
  filled <- integer(m)
  start <- 1
  while (start <= nperm) {
    end <- min(nperm, start + batch - 1)
    x <- get_scores(start, end)
    tied <- !is.na(x) & x >= floor
    count <- count + as.integer(rowSums(tied))
    cell <- which(tied, arr.ind = TRUE)
    if (nrow(cell)) {
      o <- order(cell[, 1L], cell[, 2L], method = "radix")
      cell <- cell[o, , drop = FALSE]
      r <- cell[, 1L]
      first <- which(c(TRUE, r[-1L] != r[-length(r)]))
      pos <- seq_along(r) - rep.int(first, diff(c(first, length(r) + 1L))) + 1L + filled[r]
      sel <- which(pos <= keep)
      at <- cbind(r[sel], pos[sel])
      value[at] <- log_zero_as_inf(x[cell[sel, , drop = FALSE]])
      index[at] <- as.integer(cell[sel, 2L] + (start - 1))
      filled <- pmin(keep, filled + tabulate(r, m))
    }
    start <- end + 1
  }
  list(value = value, index = index, count = count)
}

# The rescan of resolve_ties() for prepared rows: the covariates asked for
# are scored again over every ordering, `batch` at a time.
core_rescan <- function(rows, problem, perms, batch) {
  forbid_point("core_rescan")
  function(at, floor, keep) {
    sub <- lapply(rows, function(m) m[at, , drop = FALSE])
    first_tied(function(from, to) {
      core_scores(sub, problem, ordering_rows(perms, from:to), length(at),
                  log_zero_as_inf = FALSE)
    }, ordering_count(perms), batch, length(at), floor, keep)
  }
}

# The tie-resolved top list (resolve_ties()) of prepared rows, as
# score_top() and with the same arguments, and `max`, the highest score of
# each covariate. When every ordering fits in one batch and at most two
# places are wanted, the scores are held as one matrix, read by top_two()
# and by the rescan alike (as in best_orderings()); otherwise the running
# list is at least TIE_DEPTH long, and cut to `top` places at the end.
score_best <- function(rows, problem, perms, ncov, top, batch, after_batch = NULL) {
  nperm <- ordering_count(perms)
  if (top <= 2L && nperm <= batch) {
    scores <- core_scores(rows, problem, ordering_rows(perms, seq_len(nperm)), ncov)
    if (!is.null(after_batch)) after_batch()
    acc <- top_two(scores)
    if (top < 2L) acc <- list(value = acc$value[, 1L, drop = FALSE],
                              index = acc$index[, 1L, drop = FALSE])
    out <- resolve_ties(acc, matrix_rescan(scores))
  } else {
    deep <- as.integer(min(nperm, max(top, TIE_DEPTH)))
    acc <- score_top(rows, problem, perms, ncov, deep, batch, after_batch)
    out <- resolve_ties(acc, core_rescan(rows, problem, perms, batch))
    keep <- seq_len(top)
    out$value <- out$value[, keep, drop = FALSE]
    out$index <- out$index[, keep, drop = FALSE]
  }
  out$max <- acc$value[, 1L]
  out
}
