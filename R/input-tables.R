# Intake of the two log-scale tables. `lpr` needs n_g values for group g and
# `upr` n_g + 1 (extra = 1). A matrix is taken as it is, one row per group; a
# list of vectors is padded with NA into a matrix, since the core never reads
# past a group's own columns. Rows or elements named by the groups are
# matched by name. The part the core reads must hold log-probabilities:
# nothing missing, nothing above 0 (beyond rounding), and for `lpr` no
# decrease along a group, since the scores of such tables mean nothing.
prepare_table <- function(x, arg, sizes, labels, extra, origin = "`data`") {
  k <- length(sizes)
  need <- sizes + extra
  what <- sprintf("`%s`", arg)
  if (is.data.frame(x)) {
    x <- as_numeric_matrix(x, what)
  }
  if (is.matrix(x)) {
    x <- as_numeric_matrix(x, what)
    if (nrow(x) != k) {
      tavi_stop("table", "%s has %s, but %s has %d rows%s: give one row per group",
                origin, describe_groups(labels, sizes), what, nrow(x),
                if (is.null(rownames(x))) "" else sprintf(" (%s)", paste(rownames(x), collapse = ", ")), arg = what)
    }
    x <- match_names(x, rownames(x), labels, what, "row names", origin, sizes)
    have <- rep(ncol(x), k)
    tab <- x
    storage.mode(tab) <- "double"
    dimnames(tab) <- NULL
  } else if (is.list(x)) {
    if (length(x) != k) {
      tavi_stop("table", "%s has %s, but %s has %d elements (%s): give one vector per group",
                origin, describe_groups(labels, sizes), what, length(x),
                describe_each(names(x), lengths(x)), arg = what)
    }
    x <- match_names(x, names(x), labels, what, "names", origin, sizes)
    ok <- vapply(x, function(v) is.numeric(v) && is.null(dim(v)), logical(1))
    if (!all(ok)) {
      tavi_stop("table", "%s element %d must be a numeric vector", what, which(!ok)[1L], arg = what)
    }
    have <- lengths(x)
    width <- max(c(need, have))
    tab <- matrix(NA_real_, nrow = k, ncol = width)
    for (g in seq_len(k)) {
      tab[g, seq_len(have[g])] <- as.double(x[[g]])
    }
  } else {
    tavi_stop("table", "%s must be a numeric matrix with one row per group, or a list of %d numeric vectors",
              what, k, arg = what)
  }
  short <- which(have < need)
  if (length(short) > 0L) {
    g <- short[1L]
    tavi_stop("table", "%s has %d values for group \"%s\", but that group has %d observations and needs %d",
              what, have[g], labels[g], sizes[g], need[g], arg = what)
  }
  for (g in seq_len(k)) {
    check_log_probabilities(tab[g, seq_len(need[g])], what, labels[g], rising = extra == 0L,
                            k = k)
  }
  tab
}

check_log_probabilities <- function(used, what, label, rising, k) {
  if (anyNA(used)) {
    tavi_stop("table", "%s has a missing value for group \"%s\" at position %d",
              what, label, which(is.na(used))[1L], arg = what)
  }
  floor <- lowest_finite_entry(k)
  low <- which(not_log_zero(used) & used < floor)
  if (length(low)) {
    tavi_stop("table", "%s has %s for group \"%s\" at position %d: with %d groups a score sums %d entries, and entries this low could sum below %s, where a score counts as log zero (-Inf); give -Inf for a probability of zero, and finite entries of at least %s",
              what, format(used[low[1L]], digits = 15), label, low[1L], k, k,
              format(log_zero_limit()), format(floor, digits = 3), arg = what)
  }
  above <- which(used > LOG_ONE_ROUNDING)
  if (length(above)) {
    tavi_stop("table", "%s has %s for group \"%s\" at position %d, but a log-probability is at most 0",
              what, format(used[above[1L]], digits = 15), label, above[1L], arg = what)
  }
  if (rising && length(used) > 1L) {
    down <- which(diff(used) < 0)
    if (length(down)) {
      j <- down[1L]
      tavi_stop("table", "%s decreases for group \"%s\" from position %d to %d (%s to %s), but it must rise along the observations, as a log distribution function does",
                what, label, j, j + 1L, format(used[j], digits = 15),
                format(used[j + 1L], digits = 15), arg = what)
    }
  }
}

match_names <- function(x, nms, labels, what, kind, origin, sizes) {
  if (is.null(nms)) {
    return(x)
  }
  if (!setequal(nms, labels) || anyDuplicated(nms)) {
    tavi_stop("table", "%s has %s (%s) that are not the group names (%s has %s)",
              what, kind, paste(nms, collapse = ", "), origin, describe_groups(labels, sizes), arg = what)
  }
  idx <- match(labels, nms)
  if (is.matrix(x)) x[idx, , drop = FALSE] else x[idx]
}

# "5 groups (B1 19, B2 35, b2 1, B3 23, B4 12)": group names and sizes (or a
# table's elements and lengths) as the mismatch messages show both sides, so
# that a stray label such as "b2" for "B2" shows at once.
describe_groups <- function(labels, sizes) {
  k <- length(sizes)
  sprintf("%d group%s (%s)", k, if (k == 1L) "" else "s", describe_each(labels, sizes))
}

describe_each <- function(labels, sizes, most = 12L) {
  each <- if (is.null(labels)) as.character(sizes) else paste(labels, sizes)
  if (length(each) > most) {
    each <- c(each[seq_len(most - 1L)], sprintf("... %d more", length(each) - most + 1L))
  }
  paste(each, collapse = ", ")
}
