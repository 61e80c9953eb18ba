# Orderings: building them, naming them, reading the user's, and picking the
# best per covariate.

all_orderings <- function(k) {
  forbid_point("all_orderings")
  if (missing(k)) {
    tavi_stop("argument", "`k`, the number of groups, is missing: all_orderings(4) gives the 24 orderings of 4 groups", arg = "`k`")
  }
  k <- as.integer(check_whole(k, "`k`", min = 1, max = MAX_ALL_ORDERINGS_K))
  n <- factorial(k)
  check_bytes(all_orderings_bytes(k),
              sprintf("all_orderings(%d), a matrix of %s orderings x %d groups,", k,
                      format_count(n), k),
              "score fewer orderings: pass the ones you need as `orderings`, or use top_orderings(), which never builds them")
  build_all_orderings(k)
}

# Bytes all_orderings(k) takes at its peak: the result, the orderings of
# k - 1 groups it is made from, and one block of them being placed.
all_orderings_bytes <- function(k) {
  4 * (factorial(k) * k + 2 * factorial(k - 1) * (k - 1))
}

# The orderings of 1..k in lexicographic order, built into their matrix a
# block at a time (a block: the orderings with one first group, which are
# those of the remaining groups in their own lexicographic order), so that
# the peak is the result and one block rather than twice the result, and an
# interrupt lands between blocks.
build_all_orderings <- function(k) {
  forbid_point("build_all_orderings")
  if (k == 1L) {
    return(matrix(1L, nrow = 1L, ncol = 1L))
  }
  sub <- build_all_orderings(k - 1L)
  m <- nrow(sub)
  out <- matrix(0L, nrow = m * k, ncol = k)
  for (f in seq_len(k)) {
    at <- (f - 1L) * m + seq_len(m)
    rest <- seq_len(k)[-f]
    out[at, 1L] <- f
    out[at, -1L] <- rest[sub]
  }
  out
}

# Bytes of the names of `n` orderings of these labels: a string of the
# labels and k - 1 "<" each (R's string header, its characters rounded up to
# 8 bytes, and a pointer), and while they are made, one block of label
# pointers.
ordering_names_bytes <- function(n, labels) {
  chars <- sum(nchar(labels, type = "bytes")) + length(labels)
  n * (8 + 56 + 8 * ceiling(chars / 8)) + 8 * 2 * min(n, NAME_BLOCK) * length(labels)
}

# "A<B<C": the groups of each ordering by position, lowest first. One paste()
# per block of orderings, so that its temporaries stay small and an
# interrupt lands between blocks.
ordering_names <- function(perms, labels) {
  forbid_point("ordering_names")
  n <- nrow(perms)
  if (n == 0L) {
    return(character(0))
  }
  out <- character(n)
  for (start in seq(1L, n, by = NAME_BLOCK)) {
    at <- start:min(n, start + NAME_BLOCK - 1L)
    named <- matrix(labels[perms[at, , drop = FALSE]], nrow = length(at))
    out[at] <- do.call(paste, c(lapply(seq_len(ncol(named)), function(j) named[, j]),
                                sep = "<"))
  }
  out
}

# ---- ties and margins ------------------------------------------------------

# The lowest score tied with `best`.
tie_floor <- function(best) {
  out <- best - TIE_TOLERANCE * pmax(1, abs(best))
  # +Inf ties with +Inf only (Inf - Inf would be NaN and tie nothing).
  out[which(best == Inf)] <- Inf
  out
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
  # Without column names an ordering is its column number, made only for the
  # columns that are reported.
  name_of <- if (is.null(labels)) function(j) ifelse(is.na(j), NA_character_, as.character(j))
             else function(j) labels[j]
  best <- resolve_ties(top_two(scores), matrix_rescan(scores))
  as_tavi_orderings(best_orderings_frame(best, name_of,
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
    }, ncol(scores), RESCAN_BATCH, length(at), floor, keep)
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
# ordering; each row must be a permutation of the groups, and no ordering
# may come twice. Group names are translated; a plain vector is one
# ordering. With `build_all = FALSE` the default of all orderings comes as
# lex_orderings(k), made a block at a time. `fits(n)`, where given, is
# called with the number of orderings before any of them is built or
# converted, so that a caller whose result grows with them refuses first.
#
# An ordering given twice is refused rather than dropped: the result's
# columns (or the orderings a test takes its best from) follow the rows of
# `orderings`, and dropping one would shift every column after it, while
# keeping both would tie an ordering with itself (margin 0, two best).
prepare_orderings <- function(orderings, labels, build_all = TRUE, fits = NULL) {
  k <- length(labels)
  if (is.null(orderings)) {
    # Orderings that are never stored (top_orderings()) go as far as the
    # search numbers them; how far the work itself goes is estimated later.
    most <- if (build_all) MAX_ALL_ORDERINGS_K else max_search_groups()
    if (k > most) {
      refuse_all_orderings(k, most)
    }
    if (!is.null(fits)) fits(factorial(k))
    return(if (build_all) all_orderings(k) else lex_orderings(k))
  }
  if (is.data.frame(orderings)) {
    orderings <- as.matrix(orderings)
  }
  if (is.list(orderings)) {
    tavi_stop("orderings", "`orderings` must be a matrix with one ordering per row (or one vector for one ordering), not a list of %d element%s; bind a list of orderings into one with do.call(rbind, orderings)",
              length(orderings), if (length(orderings) == 1L) "" else "s", arg = "`orderings`")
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
  named <- is.character(orderings) || is.factor(orderings)
  if (!named && !is.numeric(orderings)) {
    tavi_stop("orderings", "`orderings` must be a matrix of group numbers or group names", arg = "`orderings`")
  }
  n <- nrow(orderings)
  if (!is.null(fits)) fits(n)
  # The checked matrix, one ordering number per row (for the repeats), and
  # one block of rows at a time being read.
  block <- internal_option("ordering_block", ORDERING_BLOCK)
  check_bytes(4 * as.double(n) * k + 8 * as.double(n) + min(n, block) * k * 48,
              sprintf("checking `orderings` (%s rows of %d groups)", format_count(n), k),
              "pass fewer orderings")
  perms <- matrix(0L, nrow = n, ncol = k)
  for (start in if (n > 0L) seq(1, n, by = block)) {
    at <- start:min(n, start + block - 1)
    perms[at, ] <- ordering_block(orderings[at, , drop = FALSE], labels, named, start)
  }
  check_repeats(perms, labels)
  dimnames(perms) <- NULL
  perms
}

# One block of the user's orderings (rows from `start` on) as group numbers,
# each row checked to be a permutation of the groups.
ordering_block <- function(x, labels, named, start) {
  forbid_point("ordering_block")
  k <- length(labels)
  if (named) {
    idx <- match(x, labels)
    bad <- which(is.na(idx))
    if (length(bad) > 0L) {
      tavi_stop("orderings", "`orderings` names group \"%s\", which is not one of %s",
                as.character(x)[bad[1L]], paste(labels, collapse = ", "), arg = "`orderings`")
    }
  } else {
    if (any(!is.finite(x)) || any(x != round(x))) {
      tavi_stop("orderings", "`orderings` must hold whole group numbers without missing values", arg = "`orderings`")
    }
    out <- x < 1 | x > k
    if (any(out)) {
      tavi_stop("orderings", "`orderings` holds group number %s, but there are %d groups: numbers in `orderings` are positions 1 to %d among the groups (%s), not their labels; to name groups by their labels, give `orderings` as character strings",
                format(x[which(out)[1L]]), k, k, describe_labels(labels), arg = "`orderings`")
    }
    idx <- as.integer(x)
  }
  nb <- nrow(x)
  # Each group once per row: the count of every (row, group) pair is 1.
  seen <- tabulate((idx - 1L) * nb + rep.int(seq_len(nb), k), nb * k)
  ok <- rowSums(matrix(seen, nb, k) == 1L) == k
  if (!all(ok)) {
    r <- which(!ok)[1L]
    tavi_stop("orderings", "`orderings` row %s (%s) is not a permutation of the %d groups",
              format(start - 1 + r, scientific = FALSE),
              paste(matrix(idx, nb)[r, ], collapse = " "), k, arg = "`orderings`")
  }
  matrix(idx, nb)
}

# The groups in their order, as the message about numbers shows them: the
# first few labels with their numbers.
describe_labels <- function(labels, most = 6L) {
  shown <- sprintf("%d = %s", seq_len(min(most, length(labels))), labels[seq_len(min(most, length(labels)))])
  paste0(paste(shown, collapse = ", "), if (length(labels) > most) ", ..." else "")
}

# Refuses an ordering that comes twice, naming both rows. Each row is
# numbered by its rank in the lexicographic order (exact in a double up to
# 18 groups), so that the repeats are found by one hash of n numbers;
# beyond 18 groups duplicated() compares the rows themselves.
check_repeats <- function(perms, labels) {
  n <- nrow(perms)
  k <- ncol(perms)
  if (n < 2L) {
    return(invisible())
  }
  rank <- if (k <= max_search_groups()) ordering_ranks(perms) else NULL
  dup <- if (is.null(rank)) anyDuplicated(perms) else anyDuplicated(rank)
  if (dup == 0L) {
    return(invisible())
  }
  first <- if (is.null(rank)) {
    which(colSums(t(perms) == perms[dup, ]) == k)[1L]
  } else {
    match(rank[dup], rank)
  }
  tavi_stop("orderings", "`orderings` rows %s and %s are the same ordering (%s): give each ordering once",
            format(first, scientific = FALSE), format(dup, scientific = FALSE),
            ordering_names(perms[dup, , drop = FALSE], labels), arg = "`orderings`")
}

# The 1-based number of each ordering (row of group numbers) in the
# lexicographic order of all_orderings() and lex_orderings(): its Lehmer
# code read in the factorial base.
ordering_ranks <- function(perms) {
  k <- ncol(perms)
  rank <- numeric(nrow(perms))
  if (k >= 2L) {
    for (t in seq_len(k - 1L)) {
      below <- integer(nrow(perms))
      for (u in (t + 1L):k) below <- below + (perms[, u] < perms[, t])
      rank <- rank + below * factorial(k - t)
    }
  }
  rank + 1
}

refuse_all_orderings <- function(k, most) {
  tavi_stop("too_large", "`data` has %d groups, so there are %s orderings: all of them are scored only up to %d groups; pass `orderings` with the ones to score",
            k, format_count(factorial(k), lfactorial(k) / log(10)), most, arg = "`data`")
}
