# Orderings: building them, naming them, reading the user's, and picking the
# best per covariate.

# 10! is already 3628800 orderings; all of 11 groups would be ten times more.
MAX_ALL_ORDERINGS_K <- 10L

all_orderings <- function(k) {
  k <- as.integer(check_whole(k, "`k`", min = 1, max = MAX_ALL_ORDERINGS_K))
  perms <- matrix(1L, nrow = 1L, ncol = 1L)
  # Grow from the permutations of 1..(m-1): for each first element f in
  # increasing order, the rest are those permutations relabelled onto the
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

# For every covariate (row) the best ordering, its score and its margin over
# the runner-up. Missing scores (NA, NaN) are skipped. Ties go to the earlier
# column, as in the core's own maxima, and give a margin of 0.
best_orderings <- function(scores) {
  if (!is.matrix(scores) || !is.numeric(scores)) {
    tavi_stop("argument", "`scores` must be a numeric matrix of covariates by orderings, as score_orderings() returns")
  }
  n <- nrow(scores)
  labels <- colnames(scores)
  if (is.null(labels)) {
    labels <- as.character(seq_len(ncol(scores)))
  }
  best <- rep(NA_real_, n)
  second <- rep(NA_real_, n)
  best_j <- rep(NA_integer_, n)
  second_j <- rep(NA_integer_, n)
  # One pass over the columns keeps this exact (max.col() has a tolerance)
  # and vectorised over covariates.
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
  margin <- ifelse(!is.na(second) & best == second, 0, best - second)
  out <- data.frame(
    ordering = labels[best_j],
    index = best_j,
    score = best,
    margin = margin,
    second = labels[second_j],
    stringsAsFactors = FALSE
  )
  rownames(out) <- if (is.null(rownames(scores))) NULL else rownames(scores)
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
              length(dim(orderings)))
  }
  if (ncol(orderings) != k) {
    tavi_stop("orderings", "`orderings` must have %d columns, one per group, but it has %d",
              k, ncol(orderings))
  }
  if (is.character(orderings) || is.factor(orderings)) {
    idx <- match(orderings, labels)
    bad <- which(is.na(idx))
    if (length(bad) > 0L) {
      tavi_stop("orderings", "`orderings` names group \"%s\", which is not one of %s",
                orderings[bad[1L]], paste(labels, collapse = ", "))
    }
    perms <- matrix(idx, nrow = nrow(orderings))
  } else if (is.numeric(orderings)) {
    if (any(!is.finite(orderings)) || any(orderings != round(orderings))) {
      tavi_stop("orderings", "`orderings` must hold whole group numbers without missing values")
    }
    out <- orderings < 1 | orderings > k
    if (any(out)) {
      tavi_stop("orderings", "`orderings` holds group number %s, but there are %d groups",
                format(orderings[which(out)[1L]]), k)
    }
    perms <- matrix(as.integer(orderings), nrow = nrow(orderings))
  } else {
    tavi_stop("orderings", "`orderings` must be a matrix of group numbers or group names")
  }
  if (nrow(perms) > 0L) {
    sorted <- matrix(perms[order(row(perms), perms)], ncol = k, byrow = TRUE)
    ok <- rowSums(sorted == rep(seq_len(k), each = nrow(perms))) == k
    if (!all(ok)) {
      r <- which(!ok)[1L]
      tavi_stop("orderings", "`orderings` row %d (%s) is not a permutation of the %d groups",
                r, paste(perms[r, ], collapse = " "), k)
    }
  }
  dimnames(perms) <- NULL
  perms
}

refuse_all_orderings <- function(k, most) {
  tavi_stop("too_large", "`data` has %d groups, so there are %s orderings: all of them are scored only up to %d groups; pass `orderings` with the ones to score",
            k, format(factorial(k), big.mark = ",", scientific = FALSE), most)
}
