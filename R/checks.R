# Argument checkers shared by every exported function: one per kind of
# argument, each naming the argument in its message. Errors carry a class
# ("tavi_error" plus one for the kind of problem), so that callers and tests
# can tell them apart without matching the wording.

#
# Each error carries the user's call (user_call()), so that R prints "Error in
# score_orderings(...)" however deep the check sits, and, where the checker
# knows it, the argument's name in the condition's `arg` field. Both are
# optional arguments after `...`: tavi_stop(kind, fmt, ...) is the whole call
# almost everywhere.
tavi_stop <- function(kind, fmt, ..., call = user_call(), arg = NULL) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  stop(errorCondition(msg, class = c(paste0("tavi_error_", kind), "tavi_error"),
                      call = call, arg = arg))
}

# A bug of ours rather than of the user's input: what the R layer prepared was
# refused by the compiled code. The wording says so and asks for a report;
# the class tells it from every user error.
tavi_internal_error <- function(fmt, ..., call = user_call()) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  stop(errorCondition(
    sprintf("internal error: %s. This is a bug in Tavi; please report it with the call that raised it",
            msg),
    class = c("tavi_error_internal", "tavi_error"), call = call))
}

# The call the user made: the outermost frame on the stack that runs one of
# the package's exported functions (so when one exported function calls
# another, it is still the user's own call), or NULL when there is none (an
# internal function called directly, a worker process running a chunk).
user_call <- function() {
  namespace <- environment(user_call)
  exported <- lapply(getNamespaceExports(namespace), function(name) get0(name, envir = namespace))
  exported <- Filter(is.function, exported)
  calls <- sys.calls()
  for (i in seq_along(calls)) {
    f <- sys.function(i)
    for (g in exported) {
      if (identical(f, g)) return(calls[[i]])
    }
  }
  NULL
}

# The argument a checker was given, named as the code that called it wrote
# it, in backticks: `top` for top, the expression otherwise (what rlang's
# caller_arg() gives, in base R). A checker takes it as the default of its
# `what` argument, arg_label(substitute(x)), and a checker that calls another
# passes its own `what` on.
arg_label <- function(expr) {
  sprintf("`%s`", paste(deparse(expr, width.cutoff = 500L), collapse = " "))
}

# The argument a label names: its first name in backticks ("`data`" for
# "`data` element 2 (\"B\")" or "exprs(`data`)"), or the whole label when
# it has none.
arg_name <- function(what) {
  hit <- regmatches(what, regexpr("`[^`]+`", what))
  if (length(hit)) hit else what
}

# One whole number in [min, max]; returns it as a double (it may be larger
# than an integer holds). `what` names the argument as the message shows it,
# by default as the caller wrote it.
check_whole <- function(x, what = arg_label(substitute(x)), min = -Inf, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= min && x <= max
  if (!ok) {
    range <- if (is.finite(max)) sprintf(" from %s to %s", format(min), format(max))
             else sprintf(", at least %s", format(min))
    tavi_stop("argument", "%s must be one whole number%s", what, range, arg = what)
  }
  as.double(x)
}

check_flag <- function(x, what = arg_label(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    tavi_stop("argument", "%s must be TRUE or FALSE", what, arg = what)
  }
  x
}

check_verbose <- function(verbose) {
  if (length(verbose) != 1L || is.na(verbose) ||
      !(is.logical(verbose) || (is.numeric(verbose) && verbose %in% 0:2))) {
    tavi_stop("argument", "`verbose` must be TRUE, FALSE, 0, 1 or 2", arg = "`verbose`")
  }
  as.integer(verbose)
}

check_chunk_size <- function(chunk_size) {
  n <- check_whole(chunk_size, min = 1)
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
      tavi_stop("data", "%s is a data frame with non-numeric columns", what, arg = arg_name(what))
    }
    x <- as.matrix(x)
  } else if (!is.matrix(x) && isS4(x) && length(dim(x)) == 2L) {
    x <- tryCatch(as.matrix(x), error = function(e) x)
  }
  if (is.factor(x)) {
    tavi_stop("data", "%s is a factor, not a numeric matrix: give the values as a numeric matrix",
              what, arg = arg_name(what))
  }
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    got <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1L]
    tavi_stop("data", "%s must be a numeric matrix, not %s", what, got, arg = arg_name(what))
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
              paste0("\"", choices, "\"", collapse = ", "), got, arg = what)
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

# An option that holds a number of seconds (see ?tavi_options): `opt` is its
# value as getOption(name) read it (read where it is used, so that every
# option the package reads can be found by its name), `default` when unset,
# else one number at least 0; `note` ends the refusal's message.
seconds_option <- function(opt, name, default, note = "") {
  if (is.null(opt)) {
    return(default)
  }
  if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
    tavi_stop("argument", "option %s must be one number of seconds, at least 0%s", name, note)
  }
  as.double(opt)
}
