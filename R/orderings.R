# Orderings: building them, naming them, reading the user's, and picking the
# best per covariate.

# 10! is already 3628800 orderings; all of 11 groups would be ten times more.
MAX_ALL_ORDERINGS_K <- 10L

all_orderings <- function(k) {
  k <- as.integer(check_whole(k, "`k`", min = 1, max = MAX_ALL_ORDERINGS_K))
  perms <- matrix(1L, nrow = 1L, ncol = 1L)
  # Grow from the orderings of 1..(m-1): for each first element f in
  # increasing order, the rest are those orderings mapped onto the
  # remaining values, which keeps their lexicographic order.
  m <- 1L
  while (m < k) {
    m <- m + 1L
    blocks <- lapply(seq_len(m), function(f) {
      rest <- seq_len(m)[-f]
      cbind(f, matrix(rest[perms], nrow = nrow(perms)))
    })
    perms <- do.call(rbind, blocks)
  }
  dimnames(perms) <- NULL
  storage.mode(perms) <- "integer"
  perms
}

# "A<B<C": the groups of each ordering by position, lowest first. One paste()
# over all orderings; what remains slow at 9 or 10 groups (about 4 s for 9!,
# 50 s for 10!) is R's string cache, whose hash puts strings that are
# permutations of the same letters into few buckets, so callers name only the
# orderings they report.
ordering_names <- function(perms, labels) {
  if (nrow(perms) == 0L) {
    return(character(0))
  }
  named <- matrix(labels[perms], nrow = nrow(perms))
  do.call(paste, c(lapply(seq_len(ncol(named)), function(j) named[, j]), sep = "<"))
}

# ---- ties and margins ------------------------------------------------------

# A score closer than this to the highest, relative to its size, ties with
# it (and a null statistic this close to the observed one counts as
# reaching it). Scores are
# sums of a few table entries, and the same entries summed along different
# chains differ in the last bits (around 1e-15 relative); real differences
# between distinct values are sums of log-ratios of small counts, far above
# 1e-10 in practice. Every place that picks a best ordering or compares a
# statistic with its null values (best_orderings(), top_orderings(), order_support(),
# test_orderings() and its stability) reads the tolerance from here.
TIE_TOLERANCE <- 1e-10

# The lowest score tied with `best`.
tie_floor <- function(best) {
  best - TIE_TOLERANCE * pmax(1, abs(best))
}

# The message, of class tavi_message_untestable, that `n` of `ncov`
# covariates have no ordering scoring above -Inf and so no best ordering:
# `columns` names the result's columns that are NA for them, `more` says
# anything further ("" for nothing). test_orderings() and order_support()
# word it alike.
message_untestable <- function(n, ncov, columns, more = "") {
  message(structure(class = c("tavi_message_untestable", "message", "condition"), list(
    message = sprintf("%d of %d covariates cannot be tested: every ordering scores -Inf or NA. Their %s are NA%s\n",
                      n, ncov, columns, more),
    call = NULL)))
}

# The margin of the best ordering over the runner-up: 0 when several
# orderings tie for best, NA without a best ordering or a runner-up.
score_margin <- function(best, second, n_best) {
  out <- best - second
  out[which(n_best > 1L)] <- 0
  out[is.na(n_best)] <- NA_real_
  out
}

# For every covariate (row) the best ordering, its score and its margin over
# the runner-up. Missing scores (NA, NaN) are skipped. Scores within the tie
# tolerance of the highest are tied: the first of them in column order is
# the best, the margin is 0 and n_best counts them. A row whose scores are
# all -Inf or missing has no best ordering.
best_orderings <- function(scores) {
  if (!is.matrix(scores) || !is.numeric(scores)) {
    tavi_stop("argument", "`scores` must be a numeric matrix of covariates by orderings, as score_orderings() returns", arg = "`scores`")
  }
  labels <- colnames(scores)
  if (is.null(labels)) {
    labels <- as.character(seq_len(ncol(scores)))
  }
  top <- resolve_ties(top_two(scores), matrix_rescan(scores))
  as_tavi_orderings(best_orderings_frame(top, function(j) labels[j],
                                         unique_rownames(rownames(scores), "`scores`")))
}

# The exact top two of every row of a score matrix, by score and then
# column (list(value, index), two covariates x 2 matrices, NA where a row
# has fewer scores): one pass over the columns keeps this exact (max.col()
# has a tolerance) and vectorised over covariates. Ties are settled
# afterwards by resolve_ties().
top_two <- function(scores) {
  n <- nrow(scores)
  best <- rep(NA_real_, n)
  second <- rep(NA_real_, n)
  best_j <- rep(NA_integer_, n)
  second_j <- rep(NA_integer_, n)
  for (j in seq_len(ncol(scores))) {
    x <- as.double(scores[, j])
    ok <- !is.na(x)
    up <- ok & (is.na(best) | x > best)
    down <- ok & !up & (is.na(second) | x > second)
    second[up] <- best[up]
    second_j[up] <- best_j[up]
    best[up] <- x[up]
    best_j[up] <- j
    second[down] <- x[down]
    second_j[down] <- j
  }
  list(value = cbind(best, second, deparse.level = 0),
       index = cbind(best_j, second_j, deparse.level = 0))
}

# The rescan of resolve_ties() over a score matrix in memory.
matrix_rescan <- function(scores) {
  function(at, floor, keep) {
    first_tied(function(from, to) {
      matrix(as.double(scores[at, from:to, drop = FALSE]), length(at))
    }, ncol(scores), 4096L, length(at), floor, keep)
  }
}

# The data frame of best_orderings() from a tie-resolved top list (see
# resolve_ties()); `name_of` names ordering numbers. top_orderings() builds
# its frame here too, so that both are identical wherever both apply.
best_orderings_frame <- function(top, name_of, rownames) {
  value <- top$value
  index <- top$index
  two <- ncol(value) >= 2L
  second <- if (two) value[, 2L] else rep(NA_real_, nrow(value))
  second_j <- if (two) index[, 2L] else rep(NA_integer_, nrow(value))
  out <- data.frame(
    ordering = name_of(index[, 1L]),
    index = index[, 1L],
    score = value[, 1L],
    margin = score_margin(value[, 1L], second, top$n_best),
    second = name_of(second_j),
    n_best = top$n_best,
    stringsAsFactors = FALSE
  )
  rownames(out) <- if (is.null(rownames)) NULL else rownames
  out
}

# Orderings as an integer matrix of 1-based group numbers, one row per
# ordering; each row must be a permutation of the groups. Group names are
# translated; a plain vector is one ordering. With `build_all = FALSE` the
# default of all orderings comes as lex_orderings(k), made a block at a time.
prepare_orderings <- function(orderings, labels, build_all = TRUE) {
  k <- length(labels)
  if (is.null(orderings)) {
    # Orderings that are never stored (top_orderings()) go as far as the
    # search numbers them; how far the work itself goes is estimated later.
    most <- if (build_all) MAX_ALL_ORDERINGS_K else MAX_SEARCH_GROUPS
    if (k > most) {
      refuse_all_orderings(k, most)
    }
    return(if (build_all) all_orderings(k) else lex_orderings(k))
  }
  if (is.data.frame(orderings)) {
    orderings <- as.matrix(orderings)
  }
  if (is.null(dim(orderings))) {
    orderings <- matrix(orderings, nrow = 1L)
  }
  if (length(dim(orderings)) != 2L) {
    tavi_stop("orderings", "`orderings` must be a matrix with one ordering per row, not an array of %d dimensions",
              length(dim(orderings)), arg = "`orderings`")
  }
  if (ncol(orderings) != k) {
    tavi_stop("orderings", "`orderings` must have %d columns, one per group, but it has %d",
              k, ncol(orderings), arg = "`orderings`")
  }
  if (is.character(orderings) || is.factor(orderings)) {
    idx <- match(orderings, labels)
    bad <- which(is.na(idx))
    if (length(bad) > 0L) {
      tavi_stop("orderings", "`orderings` names group \"%s\", which is not one of %s",
                orderings[bad[1L]], paste(labels, collapse = ", "), arg = "`orderings`")
    }
    perms <- matrix(idx, nrow = nrow(orderings))
  } else if (is.numeric(orderings)) {
    if (any(!is.finite(orderings)) || any(orderings != round(orderings))) {
      tavi_stop("orderings", "`orderings` must hold whole group numbers without missing values", arg = "`orderings`")
    }
    out <- orderings < 1 | orderings > k
    if (any(out)) {
      tavi_stop("orderings", "`orderings` holds group number %s, but there are %d groups",
                format(orderings[which(out)[1L]]), k, arg = "`orderings`")
    }
    perms <- matrix(as.integer(orderings), nrow = nrow(orderings))
  } else {
    tavi_stop("orderings", "`orderings` must be a matrix of group numbers or group names", arg = "`orderings`")
  }
  if (nrow(perms) > 0L) {
    sorted <- matrix(perms[order(row(perms), perms)], ncol = k, byrow = TRUE)
    ok <- rowSums(sorted == rep(seq_len(k), each = nrow(perms))) == k
    if (!all(ok)) {
      r <- which(!ok)[1L]
      tavi_stop("orderings", "`orderings` row %d (%s) is not a permutation of the %d groups",
                r, paste(perms[r, ], collapse = " "), k, arg = "`orderings`")
    }
  }
  dimnames(perms) <- NULL
  perms
}

refuse_all_orderings <- function(k, most) {
  tavi_stop("too_large", "`data` has %d groups, so there are %s orderings: all of them are scored only up to %d groups; pass `orderings` with the ones to score",
            k, format_count(factorial(k), lfactorial(k) / log(10)), most, arg = "`data`")
}
