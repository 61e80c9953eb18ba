# The generators of the nine arguments of taviccore(), one family shared by
# the tests, tools/*.R and bench/differential.R:
#   random_call()          valid calls of a chosen shape, with plain values;
#   random_awkward_call()  valid calls whose values reach for the awkward
#                          corners of the core's data model;
#   random_broken_call()   a valid call with one or two requirements broken,
#                          by the ways of breaking in `breakers`.
# A shape is a plain list of the values each count is drawn from; a `*_prob`
# entry beside one weights its draw. The caller sets the seed; the
# generators only draw from the stream.

# n values of x, drawn by position: a vector of length one is drawn as
# itself (sample() would read it as 1:x). A single draw is made without
# replacement, as sample(x, 1, prob = ) makes it, so a weighted draw of one
# value matches it.
pick <- function(x, n = 1, prob = NULL) {
  x[sample.int(length(x), n, replace = n > 1, prob = prob)]
}

# ---- Valid calls of a chosen shape -------------------------------------

# Shapes for random_call(): groups (k), group sizes, covariates, orderings,
# spare capacity of `maxsize` above the largest size, and `verbose`.
SMALL_CALLS <- list(k = 2:4, size = 1:4, ncov = 0:4, nperm = 0:3, extra_cap = 0:2,
                    verbose = 0:1)
LARGE_CALLS <- utils::modifyList(SMALL_CALLS, list(size = 1:9, ncov = 0:7, nperm = 0:12))

# The nine arguments of one valid call, as a named list. Rows of the data
# matrices ascend, as the counting walk expects; lpr rows ascend too.
# Without a shape, half of the calls are LARGE_CALLS: R keeps vectors of up
# to 16 doubles in pages of its own and gives larger ones a block of their
# own from malloc(), and only those lie between the guard zones of a
# sanitizer build, where a read past their end is seen. The number of groups
# comes first, from the range both shapes share.
random_call <- function(shape = NULL) {
  k <- pick(if (is.null(shape)) SMALL_CALLS$k else shape$k)
  if (is.null(shape)) shape <- if (stats::runif(1) < 0.5) LARGE_CALLS else SMALL_CALLS
  ncov <- pick(shape$ncov)
  nperm <- pick(shape$nperm)
  extra_cap <- pick(shape$extra_cap)
  sizes <- pick(shape$size, k)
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
       perms = perms, verbose = pick(shape$verbose))
}

# ---- Valid calls with awkward values -----------------------------------

# All inside the core's data model: whole sizes of at least 1, maxsize at
# least the largest size, group numbers in 1..k, matrices wide enough for
# every read. Within that they reach for the awkward corners: ties, a few
# unsorted rows, repeated groups in an ordering, the log-zero threshold and
# its neighbours, infinities, NaN and NA, signed zeros, data matrices and
# lpr/upr tables with one row too many.

# The shape of random_awkward_call(): besides the fields of SMALL_CALLS, one
# group in `big_chance` of the calls gets a size from `big_size`, and a call
# in `no_cov_chance` has no covariates (otherwise `ncov` gives the count).
AWKWARD_CALLS <- list(
  k = 2:6, k_prob = c(0.3, 0.25, 0.2, 0.15, 0.1),
  size = 1:8, size_prob = 8:1, big_chance = 0.1, big_size = 9:16,
  extra_cap = c(0, 0, 0, 1, 4),
  no_cov_chance = 0.06, ncov = 1:20,
  nperm = 0:4, nperm_prob = c(0.05, 0.35, 0.3, 0.15, 0.15),
  verbose = c(0L, 0L, 1L, 2L, -1L)
)

# Doubles around the log-zero threshold, built exactly: the spacing of doubles
# near 1e49 is 2^110, so these are the neighbours one step either side.
just_below_limit <- function() -1e49 - 2^110
just_above_limit <- function() -1e49 + 2^110

special_values <- function() {
  c(NaN, NA, Inf, -Inf, -1e50, -1e49, just_below_limit(), just_above_limit(),
    -1e49 * (1 + 2^-52), -1.5e49, -2e50, 0, neg_zero())
}

# Sprinkle values from `pool` over x, each entry with probability `rate`.
sprinkle <- function(x, pool, rate) {
  hit <- stats::runif(length(x)) < rate
  x[hit] <- pick(pool, sum(hit))
  x
}

# One row of log-scale values of length n.
random_log_row <- function(n, style) {
  switch(style,
    smooth = sort(log(stats::runif(n))),
    # few distinct values, so equal neighbours (log-differences of -Inf)
    coarse = sort(pick(c(-3, -2, -1, -0.5, 0), n)),
    # no order at all, so decreasing pairs (log-differences of NaN)
    shuffled = log(stats::runif(n)) * 3,
    # zeros of both signs around log zero, so signed zeros reach the results
    zeros = pick(c(0, neg_zero(), neg_zero(), -1e50, -1.5e49, -1e49), n)
  )
}

random_data_row <- function(n, style) {
  x <- switch(style,
    ties = pick(0:4, n),
    fine = round(stats::rnorm(n), 1),
    wide = stats::rnorm(n) * 1e3
  )
  if (stats::runif(1) < 0.92) sort(x) else x
}

random_awkward_call <- function(shape = AWKWARD_CALLS) {
  k <- pick(shape$k, prob = shape$k_prob)
  sizes <- pick(shape$size, k, prob = shape$size_prob)
  if (stats::runif(1) < shape$big_chance) sizes[sample.int(k, 1)] <- pick(shape$big_size)
  maxsize <- max(sizes) + pick(shape$extra_cap)
  ncov <- if (stats::runif(1) < shape$no_cov_chance) 0L else pick(shape$ncov)
  nmax <- max(sizes)

  specials <- special_values()
  rate <- pick(c(0, 0, 0.03, 0.1, 0.3))

  data_style <- pick(c("ties", "fine", "wide"))
  data <- lapply(seq_len(k), function(g) {
    extra_row <- stats::runif(1) < 0.04
    extra_cols <- if (stats::runif(1) < 0.1) sample(1:2, 1) else 0
    nr <- ncov + extra_row
    nc <- sizes[g] + extra_cols
    x <- matrix(0, nr, nc)
    for (i in seq_len(nr)) x[i, ] <- random_data_row(nc, data_style)
    x[] <- sprinkle(x, c(NaN, NA, Inf, -Inf, 0, neg_zero()), rate / 3)
    x
  })

  table_rows <- function() k + (stats::runif(1) < 0.05)
  log_style <- pick(c("smooth", "smooth", "coarse", "shuffled", "zeros"))
  lpr_cols <- nmax + if (stats::runif(1) < 0.1) 1 else 0
  lpr <- matrix(0, table_rows(), lpr_cols)
  for (i in seq_len(nrow(lpr))) lpr[i, ] <- random_log_row(lpr_cols, log_style)
  lpr[] <- sprinkle(lpr, specials, rate)

  upr_style <- if (log_style == "zeros") "zeros" else pick(c("smooth", "shuffled"))
  upr_cols <- nmax + 1 + if (stats::runif(1) < 0.1) 1 else 0
  upr <- matrix(0, table_rows(), upr_cols)
  for (i in seq_len(nrow(upr))) upr[i, ] <- random_log_row(upr_cols, upr_style)
  upr[] <- sprinkle(upr, specials, rate)

  nperm <- pick(shape$nperm, prob = shape$nperm_prob)
  perms <- matrix(0L, nperm, k)
  for (p in seq_len(nperm)) {
    # Repeated group numbers are allowed, and the core must cope with them.
    perms[p, ] <- if (stats::runif(1) < 0.8) sample.int(k) else
      sample.int(k, k, replace = TRUE)
  }

  list(
    data = data,
    sizes = as.double(sizes),
    lpr = lpr,
    upr = upr,
    ngroups = as.integer(k),
    maxsize = as.integer(maxsize),
    ncov = as.integer(ncov),
    perms = perms,
    verbose = pick(shape$verbose)
  )
}

# Does any input hold R's NA? Without one, no result may come out as NA.
case_has_na <- function(args) {
  any(vapply(args$data, function(x) any(is_r_na(x)), logical(1))) ||
    any(is_r_na(args$lpr)) || any(is_r_na(args$upr))
}

# ---- Broken calls ------------------------------------------------------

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
# `run` is what run_core() kept of the call.
check_outcome <- function(args, run) {
  if (run$error) {
    cls <- class(run$value)
    msg <- conditionMessage(run$value)
    ok <- identical(cls, c("simpleError", "error", "condition")) &&
      grepl("^(`[a-z]+(\\[\\[?[0-9]+\\]?\\]?)?` |Tavi could not allocate work memory)", msg) &&
      length(run$stdout) == 0
    return(if (ok) "" else paste("unexpected error:", paste(cls, collapse = "/"), msg))
  }
  v <- run$value
  nperm <- nrow(args$perms)
  ok <- is.list(v) && length(v) == nperm &&
    identical(names(v), sprintf("result.%d", seq_len(nperm))) &&
    all(vapply(v, function(x) is.double(x) && length(x) == args$ncov[1], logical(1)))
  if (ok) "" else "a value that is not a well-formed result list"
}

# ---- Special storage ---------------------------------------------------

# A double matrix stored in R's compact (ALTREP) form: the values from, from+1,
# ... in `nrow` rows. R makes such vectors itself (as.numeric(1:n)) but drops
# the compact form when a dimension attribute is set; unserialize() keeps it.
compact_matrix <- function(from, n, nrow) {
  text <- rawToChar(serialize(as.numeric(from:(from + n - 1)), NULL, ascii = TRUE))
  stopifnot(grepl("\ncompact_realseq\n", text, fixed = TRUE), endsWith(text, "\n254\n"))
  dim_attr <- sprintf("\n1026\n1\n262153\n3\ndim\n13\n2\n%d\n%d\n254\n", nrow, n %/% nrow)
  unserialize(charToRaw(paste0(substr(text, 1, nchar(text) - 5), dim_attr)))
}
