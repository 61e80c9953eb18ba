# Valid random calls of the low-level entry point, the ways of breaking them,
# and a runner that keeps what the call printed. Shared by the error tests and
# by tools/malformed-long.R.

# The nine arguments of one valid call, as a named list. Rows of the data
# matrices ascend, as the counting walk expects; lpr rows ascend too. Half of
# the calls are "large": R keeps vectors of up to 16 doubles in pages of its
# own and gives larger ones a block of their own from malloc(), and only
# those lie between the guard zones of a sanitizer build, where a read past
# their end is seen.
random_call <- function(large = stats::runif(1) < 0.5) {
  k <- sample(2:4, 1)
  ncov <- sample(0:(if (large) 7 else 4), 1)
  nperm <- sample(0:(if (large) 12 else 3), 1)
  extra_cap <- sample(0:2, 1)
  sizes <- sample(1:(if (large) 9 else 4), k, replace = TRUE)
  cap <- max(sizes) + extra_cap
  data <- lapply(sizes, function(n) {
    x <- matrix(round(stats::rnorm(ncov * n), 1), ncov, n)
    if (ncov > 0) x <- t(apply(x, 1, sort, method = "radix"))
    matrix(x, ncov, n)  # apply() drops the shape of one-column and one-row matrices
  })
  lpr <- t(apply(matrix(log(stats::runif(k * cap)), k, cap), 1, sort))
  upr <- matrix(log(stats::runif(k * (cap + 1))), k, cap + 1)
  perms <- t(replicate(nperm, sample.int(k)))
  perms <- matrix(as.integer(perms), nperm, k)
  list(data = data, sizes = as.numeric(sizes), lpr = matrix(lpr, k, cap), upr = upr,
       ngroups = as.integer(k), maxsize = as.integer(cap), ncov = as.integer(ncov),
       perms = perms, verbose = sample(0:1, 1))
}

call_core <- function(args) {
  Tavi::taviccore(args$data, args$sizes, args$lpr, args$upr, args$ngroups,
                  args$maxsize, args$ncov, args$perms, args$verbose)
}

# Runs a call and keeps its value or its error, and the lines it printed on
# standard output and on the error stream (where the warnings go).
run_call <- function(args) {
  err_con <- textConnection("err_lines", "w", local = TRUE)
  sink(err_con, type = "message")
  on.exit({
    sink(type = "message")
    close(err_con)
  })
  value <- NULL
  out <- utils::capture.output(
    value <- tryCatch(call_core(args), error = function(e) e)
  )
  sink(type = "message")
  close(err_con)
  on.exit()
  list(value = value, error = inherits(value, "error"), out = out, err = err_lines)
}

# An object of the same type and values with the given dimension attribute,
# set without R's own checks: unserialize() takes attributes as they come,
# which is how a damaged .rds file hands such an object to a caller.
# `dim` may be negative, NA, doubles, or disagree with the length.
with_raw_dim <- function(x, dim) {
  attributes(x) <- NULL
  base <- x
  dim(base) <- c(length(x), 1L)
  text <- rawToChar(serialize(base, NULL, ascii = TRUE))
  pattern <- sprintf("dim\n13\n2\n%d\n1\n", length(x))
  stopifnot(grepl(pattern, text, fixed = TRUE))
  code <- if (is.double(dim)) "14" else "13"
  values <- ifelse(is.na(dim), "NA", format(dim, scientific = FALSE, trim = TRUE))
  replacement <- paste0("dim\n", code, "\n", length(dim), "\n",
                        paste0(values, "\n", collapse = ""))
  unserialize(charToRaw(sub(pattern, replacement, text, fixed = TRUE)))
}

# Ways of breaking a valid call. Each takes the arguments and returns them
# with one requirement broken (some breaks leave a call that is still valid,
# for example too few `perms` columns when there are no orderings).
breakers <- list(
  data_null = function(a) { a$data <- NULL; a },
  data_not_list = function(a) { a$data <- a$data[[1]]; a },
  data_short = function(a) { a$data <- a$data[-length(a$data)]; a },
  data_elt_null = function(a) { a$data[sample(length(a$data), 1)] <- list(NULL); a },
  data_elt_integer = function(a) {
    g <- sample(length(a$data), 1)
    storage.mode(a$data[[g]]) <- "integer"
    a
  },
  data_elt_no_dim = function(a) {
    g <- sample(length(a$data), 1)
    a$data[[g]] <- as.vector(a$data[[g]])
    a
  },
  data_elt_3d = function(a) {
    g <- sample(length(a$data), 1)
    a$data[[g]] <- array(a$data[[g]], c(dim(a$data[[g]]), 1L))
    a
  },
  data_elt_few_cols = function(a) {
    g <- sample(length(a$data), 1)
    x <- a$data[[g]]
    a$data[[g]] <- x[, seq_len(max(0, ncol(x) - 1)), drop = FALSE]
    a
  },
  data_elt_few_rows = function(a) {
    g <- sample(length(a$data), 1)
    x <- a$data[[g]]
    a$data[[g]] <- x[seq_len(max(0, nrow(x) - sample(1:2, 1))), , drop = FALSE]
    a
  },
  data_elt_raw_dim = function(a) {
    g <- sample(length(a$data), 1)
    x <- a$data[[g]]
    d <- switch(sample(4, 1), c(-nrow(x), ncol(x)), c(NA, ncol(x)),
                c(nrow(x) + 1L, ncol(x) + 1L), as.double(dim(x)))
    a$data[[g]] <- with_raw_dim(x, d)
    a
  },
  sizes_null = function(a) { a$sizes <- NULL; a },
  sizes_integer = function(a) { a$sizes <- as.integer(a$sizes); a },
  sizes_short = function(a) { a$sizes <- a$sizes[-1]; a },
  sizes_bad_value = function(a) {
    a$sizes[sample(length(a$sizes), 1)] <- sample(list(0, -1, 1.5, NA, NaN, Inf, -Inf,
                                                      2^31, 1 + 2^-50), 1)[[1]]
    a
  },
  sizes_above_cap = function(a) { a$sizes[sample(length(a$sizes), 1)] <- a$maxsize + 1; a },
  sizes_beyond_columns = function(a) {
    g <- sample(length(a$sizes), 1)
    a$sizes[g] <- a$maxsize
    a
  },
  lpr_null = function(a) { a$lpr <- NULL; a },
  lpr_integer = function(a) { a$lpr <- matrix(as.integer(a$lpr), nrow(a$lpr)); a },
  lpr_no_dim = function(a) { a$lpr <- as.vector(a$lpr); a },
  lpr_few_cols = function(a) { a$lpr <- a$lpr[, -ncol(a$lpr), drop = FALSE]; a },
  lpr_few_rows = function(a) {
    a$lpr <- a$lpr[seq_len(nrow(a$lpr) - sample(1:2, 1)), , drop = FALSE]
    a
  },
  lpr_extra_rows = function(a) { a$lpr <- rbind(a$lpr, a$lpr); a },
  lpr_raw_dim = function(a) {
    a$lpr <- with_raw_dim(a$lpr, c(nrow(a$lpr), ncol(a$lpr) + 1L))
    a
  },
  upr_null = function(a) { a$upr <- NULL; a },
  upr_character = function(a) { a$upr <- matrix(as.character(a$upr), nrow(a$upr)); a },
  upr_few_cols = function(a) { a$upr <- a$upr[, -ncol(a$upr), drop = FALSE]; a },
  upr_few_rows = function(a) { a$upr <- a$upr[-1, , drop = FALSE]; a },
  upr_3d = function(a) { a$upr <- array(a$upr, c(dim(a$upr), 1L)); a },
  ngroups_bad = function(a) {
    a$ngroups <- sample(list(NULL, integer(0), NA_integer_, 0L, 1L, -3L, 3.0,
                             length(a$data) + 1L, .Machine$integer.max), 1)[[1]]
    a
  },
  ngroups_fewer = function(a) { a$ngroups <- max(2L, a$ngroups - 1L); a },
  maxsize_bad = function(a) {
    a$maxsize <- sample(list(NULL, integer(0), NA_integer_, 0L, -1L, as.double(a$maxsize),
                             max(1L, a$maxsize - 3L)), 1)[[1]]
    a
  },
  ncov_bad = function(a) {
    a$ncov <- sample(list(NULL, integer(0), NA_integer_, -1L, .Machine$integer.max,
                          a$ncov + 1L, a$ncov + 5L, "2"), 1)[[1]]
    a
  },
  verbose_bad = function(a) {
    a$verbose <- sample(list(NULL, integer(0), NA_integer_, TRUE, 1.0), 1)[[1]]
    a
  },
  perms_null = function(a) { a$perms <- NULL; a },
  perms_double = function(a) { storage.mode(a$perms) <- "double"; a },
  perms_no_dim = function(a) { a$perms <- as.vector(a$perms); a },
  perms_bad_entry = function(a) {
    k <- length(a$data)  # not `ngroups`, which an earlier break may have made huge
    if (length(a$perms) == 0) a$perms <- matrix(1L, 1, max(1L, k))
    a$perms[sample(length(a$perms), 1)] <-
      sample(c(0L, -1L, NA_integer_, k + 1L, .Machine$integer.max), 1)
    a
  },
  perms_few_cols = function(a) { a$perms <- a$perms[, -1, drop = FALSE]; a },
  perms_raw_dim = function(a) {
    p <- a$perms
    d <- switch(sample(3, 1), c(nrow(p) + 1L, ncol(p)), c(-1L, ncol(p)), c(nrow(p), NA))
    a$perms <- with_raw_dim(p, d)
    a
  }
)

# A valid call with one or two of its requirements broken at random.
random_broken_call <- function() {
  args <- random_call()
  picked <- sample(names(breakers), sample(1:2, 1))
  # A second break may not apply to what the first left (a column cut from a
  # matrix that is no longer one); it is then skipped.
  for (b in picked)
    args <- suppressWarnings(tryCatch(breakers[[b]](args), error = function(e) args))
  attr(args, "broken") <- picked
  args
}

# What a broken call may end in: a result list of the right shape, or an R
# error raised by the package's checks (named argument, or work memory).
check_outcome <- function(args, run) {
  if (run$error) {
    cls <- class(run$value)
    msg <- conditionMessage(run$value)
    ok <- identical(cls, c("simpleError", "error", "condition")) &&
      grepl("^(`[a-z]+(\\[\\[?[0-9]+\\]?\\]?)?` |Tavi could not allocate work memory)", msg) &&
      length(run$out) == 0
    return(if (ok) "" else paste("unexpected error:", paste(cls, collapse = "/"), msg))
  }
  v <- run$value
  nperm <- nrow(args$perms)
  ok <- is.list(v) && length(v) == nperm &&
    identical(names(v), sprintf("result.%d", seq_len(nperm))) &&
    all(vapply(v, function(x) is.double(x) && length(x) == args$ncov[1], logical(1)))
  if (ok) "" else "a value that is not a well-formed result list"
}

# A double matrix stored in R's compact (ALTREP) form: the values from, from+1,
# ... in `nrow` rows. R makes such vectors itself (as.numeric(1:n)) but drops
# the compact form when a dimension attribute is set; unserialize() keeps it.
compact_matrix <- function(from, n, nrow) {
  text <- rawToChar(serialize(as.numeric(from:(from + n - 1)), NULL, ascii = TRUE))
  stopifnot(grepl("\ncompact_realseq\n", text, fixed = TRUE), endsWith(text, "\n254\n"))
  dim_attr <- sprintf("\n1026\n1\n262153\n3\ndim\n13\n2\n%d\n%d\n254\n", nrow, n %/% nrow)
  unserialize(charToRaw(paste0(substr(text, 1, nchar(text) - 5), dim_attr)))
}
