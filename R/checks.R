# Argument checkers shared by every exported function: one per kind of
# argument, each naming the argument in its message. Errors carry a class
# ("tavi_error" plus one for the kind of problem), so that callers and tests
# can tell them apart without matching the wording.

tavi_stop <- function(kind, fmt, ...) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  stop(errorCondition(msg, class = c(paste0("tavi_error_", kind), "tavi_error"),
                      call = NULL))
}

# One whole number in [min, max]; returns it as a double (it may be larger
# than an integer holds). `what` names the argument as the message shows it.
check_whole <- function(x, what, min = -Inf, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= max
  if (!ok) {
    range <- if (is.finite(max)) sprintf(" from %s to %s", format(min), format(max))
             else sprintf(", at least %s", format(min))
    tavi_stop("argument", "%s must be one whole number%s", what, range)
  }
  as.double(x)
}

check_flag <- function(x, what) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    tavi_stop("argument", "%s must be TRUE or FALSE", what)
  }
  x
}

check_verbose <- function(verbose) {
  if (length(verbose) != 1L || is.na(verbose) ||
      !(is.logical(verbose) || (is.numeric(verbose) && verbose %in% 0:2))) {
    tavi_stop("argument", "`verbose` must be TRUE, FALSE, 0, 1 or 2")
  }
  as.integer(verbose)
}

check_chunk_size <- function(chunk_size) {
  n <- check_whole(chunk_size, "`chunk_size`", min = 1)
  # A chunk never needs more rows than an integer can count.
  as.integer(min(n, .Machine$integer.max))
}

# Anything the user may reasonably pass as a numeric matrix becomes a plain
# double or integer matrix: data frames of numeric columns, and sparse or
# delayed matrices (Matrix, DelayedArray and the like), which are made dense
# because the core reads plain columns. Anything else is refused by name.
as_numeric_matrix <- function(x, what) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1)))) {
      tavi_stop("data", "%s is a data frame with non-numeric columns", what)
    }
    x <- as.matrix(x)
  } else if (!is.matrix(x) && isS4(x) && length(dim(x)) == 2L) {
    x <- tryCatch(as.matrix(x), error = function(e) x)
  }
  if (is.factor(x)) {
    tavi_stop("data", "%s is a factor, not a numeric matrix: give the values as a numeric matrix",
              what)
  }
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    got <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1L]
    tavi_stop("data", "%s must be a numeric matrix, not %s", what, got)
  }
  x
}

# Sizes as people read them (powers of 1000), for the messages that refuse
# too large a job.
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  i <- max(1L, min(length(units), floor(log(max(bytes, 1), 1000)) + 1L))
  if (i == 1L) sprintf("%.0f bytes", bytes) else sprintf("%.1f %s", bytes / 1000^(i - 1L), units[i])
}

# One of a few fixed choices, as match.arg() takes it (the whole vector of
# choices, as the default in the signature, means the first; a unique prefix
# is enough), but naming the argument: match.arg() can only say 'arg'.
check_choice <- function(x, choices, what) {
  if (identical(x, choices)) {
    return(choices[1L])
  }
  i <- if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    got <- if (is.character(x) && length(x) == 1L) sprintf("\"%s\"", x)
           else if (is.null(x)) "NULL"
           else if (length(x) != 1L) sprintf("%d values", length(x))
           else format(x)
    tavi_stop("argument", "%s must be one of %s, not %s", what,
              paste0("\"", choices, "\"", collapse = ", "), got)
  }
  choices[i]
}

# Counts that can be astronomically large (k! orderings, N! / (n_1! ...
# n_k!) relabellings): in full with thousands separators while that is
# short, in scientific notation beyond, so that 90! reads "1.49e+138" and
# not as 139 digits.
# `log10n` gives counts beyond a double's range (171! and up) by their
# decimal logarithm.
format_count <- function(n, log10n = log10(n)) {
  if (is.finite(n) && n < 1e15) {
    return(format(n, big.mark = ",", scientific = FALSE))
  }
  e <- floor(log10n)
  m <- round(10^(log10n - e), 2)
  if (m >= 10) {
    m <- m / 10
    e <- e + 1
  }
  sprintf("%.2fe+%d", m, as.integer(e))
}
