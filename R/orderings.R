# Orderings: building them, naming them, and picking the best per covariate.

all_orderings <- function(k) {
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k != round(k) ||
      k < 1 || k > 10) {
    stop("`k` must be one whole number from 1 to 10 (10! is already 3628800 orderings)",
         call. = FALSE)
  }
  k <- as.integer(k)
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

# "A<B<C": the groups of each ordering by position, lowest first.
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
    stop("`scores` must be a numeric matrix of covariates by orderings, as score_orderings() returns",
         call. = FALSE)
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
