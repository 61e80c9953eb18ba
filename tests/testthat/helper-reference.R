# A plain-R model of the compiled core, written straight from its algorithms
# and sharing nothing with src/. It is slow on purpose: every step whose
# floating-point order matters (which operand comes first in a sum, where a
# running maximum starts, how the log-difference is formed) is spelled out.
#
# reference_taviccore() takes the nine arguments of taviccore() and returns
#   list(value = <the named result list>,
#        stdout = <lines the core prints through Rprintf>,
#        stderr = <lines it prints through REprintf>,
#        console = <both streams interleaved, in printing order>)
# run_core() (helper-run.R) gives the same shape for the real core, and
# expect_same_bits() compares two such lists. The printed lines are spelled
# in helper-run.R.

REF_LOG_ZERO <- -1e50
REF_LOG_ZERO_LIMIT <- -1e49
REF_PROGRESS_STEP <- 100000

# The core compares doubles in C, where every comparison with a NaN is false;
# R would give NA instead. These keep the C meaning.
c_gt <- function(x, y) !is.na(x) & !is.na(y) & x > y
c_ge <- function(x, y) !is.na(x) & !is.na(y) & x >= y
c_lt <- function(x, y) !is.na(x) & !is.na(y) & x < y

# 0-based indices i = 0, 1, ... visited by a loop that runs while the index,
# as a double, is below `bound`.
ref_indices <- function(bound) {
  if (!isTRUE(bound > 0)) return(integer(0))
  seq_len(ceiling(bound)) - 1L
}

# The core's running maximum: it starts from the first candidate and changes
# only when a later one compares strictly greater. So a NaN first candidate
# stays, later NaNs are ignored, and ties (including +0 against -0) keep the
# earlier candidate's bits.
ref_running_max <- function(cand) {
  v <- cand[1]
  for (x in cand[-1]) if (c_gt(x, v)) v <- x
  v
}

# One entry of the interval table for a = lpr value at column m and
# b = lpr value at column j (j < m). The log-difference is formed literally,
# without log1p or expm1, to give the same bits as the core's exp and log.
ref_interval_entry <- function(a, b) {
  if (c_lt(a, REF_LOG_ZERO_LIMIT)) return(REF_LOG_ZERO)
  if (c_lt(b, REF_LOG_ZERO_LIMIT)) return(a)
  suppressWarnings(log(1 - exp(b - a)) + a)
}

# Interval table: one (n + 1) x n matrix per group, entry [j + 1, m + 1]
# holding T[g][j][m].
ref_interval_table <- function(lpr, sizes, k) {
  lapply(seq_len(k), function(g) {
    n <- sizes[g]
    rows <- ref_indices(n + 1)
    cols <- ref_indices(n)
    tab <- matrix(NA_real_, length(rows), length(cols))
    for (j in rows) {
      for (m in cols) {
        tab[j + 1, m + 1] <- if (j >= m) {
          REF_LOG_ZERO
        } else {
          a <- lpr[g, m + 1]
          b <- lpr[g, j + 1]
          ref_interval_entry(a, b)
        }
      }
    }
    tab
  })
}

# Merge walk of one neighbouring pair: entry a counts the observations of B
# at or below observation a of A (exactly so when both rows ascend), or with
# `strict` those strictly below it (the tie rule "either"). The cursor only
# moves forward and a NaN on either side stops it.
ref_count_below <- function(a_row, b_row, n_a, n_b, strict = FALSE) {
  passes <- if (strict) c_gt else c_ge
  counts <- integer(0)
  b <- 0L
  for (a in ref_indices(n_a)) {
    while (b < n_b && passes(a_row[a + 1], b_row[b + 1])) b <- b + 1L
    counts[a + 1] <- b
  }
  counts
}

# `strict`: the rank counts of the tie rule "either" (see ref_count_below()),
# which the engine gives through tavi_score_into (strict_core()).
reference_taviccore <- function(data, sizes, lpr, upr, ngroups, maxsize,
                                ncov, perms, verbose, strict = FALSE) {
  k <- ngroups[1]
  n_cov <- ncov[1]
  talk <- verbose[1] != 0
  n_perm <- dim(perms)[1]

  stdout <- character(0)
  stderr <- character(0)
  console <- character(0)
  say <- function(line) {
    stdout <<- c(stdout, line)
    console <<- c(console, line)
  }
  warn <- function(line) {
    stderr <<- c(stderr, line)
    console <<- c(console, line)
  }

  if (dim(lpr)[1] != k || dim(upr)[1] != k) warn(WARN_TABLES)
  table <- if (k > 2) ref_interval_table(lpr, sizes, k)

  # Value of ordering p (1-based row of perms) at covariate cv (0-based).
  score <- function(p, cv) {
    groups <- perms[p, seq_len(k)]
    # The strict counts hold unless every value of the covariate, all groups,
    # is one and the same number.
    values <- unlist(lapply(seq_len(k), function(g) data[[g]][cv + 1, seq_len(sizes[g])]))
    strict_here <- strict && (anyNA(values) || any(values != values[1]))

    counts <- vector("list", k - 1)
    for (t in seq_len(k - 1) - 1L) {
      ga <- groups[t + 1]
      gb <- groups[t + 2]
      A <- data[[ga]]
      B <- data[[gb]]
      if (dim(A)[1] != n_cov || dim(B)[1] != n_cov) warn(WARN_DATA)
      if (sizes[ga] > 0) {
        counts[[t + 1]] <- ref_count_below(A[cv + 1, ], B[cv + 1, ],
                                           sizes[ga], sizes[gb], strict_here)
      }
    }

    g0 <- groups[1]
    row <- lpr[g0, ref_indices(sizes[g0]) + 1]

    # Interior transitions: score row t + 1 from score row t. The reset to
    # LOG_ZERO covers the entries a group of size 0 would leave unwritten.
    for (t in seq_len(max(k - 2, 0)) - 1L) {
      gc <- groups[t + 1]
      gn <- groups[t + 2]
      prev <- row
      cnt <- counts[[t + 1]]
      tab <- table[[gn]]
      row <- rep(REF_LOG_ZERO, maxsize[1])
      ls <- ref_indices(sizes[gc])
      for (m in ref_indices(sizes[gn])) {
        # candidate l is prev[l] + T[gn][cnt[l]][m], in that operand order
        cand <- prev[ls + 1] + tab[cbind(cnt[ls + 1] + 1, m + 1)]
        row[m + 1] <- ref_running_max(cand)
      }
    }

    gl <- groups[k]
    gp <- groups[k - 1]
    cnt <- counts[[k - 1]]
    later <- ref_indices(sizes[gp])[-1]
    # The first candidate is row[0] + upr[...]; the later ones are written
    # upr[...] + row[s]. The order only matters for NaN payloads.
    first <- row[1] + upr[gl, cnt[1] + 1]
    rest <- upr[gl, cnt[later + 1] + 1] + row[later + 1]
    ref_running_max(c(first, rest))
  }

  value <- vector("list", n_perm)
  names(value) <- sprintf("result.%d", seq_len(n_perm))
  for (p in seq_len(n_perm)) {
    if (talk) say(progress_started(p))
    v <- double(n_cov)
    for (cv in seq_len(n_cov) - 1L) {
      v[cv + 1] <- score(p, cv)
      done <- cv + 1
      if (done == n_cov) break
      if (talk && done %% REF_PROGRESS_STEP == 0) {
        say(progress_done(done))
      }
    }
    value[[p]] <- v
  }

  list(value = value, stdout = stdout, stderr = stderr, console = console)
}

# R's NA is a NaN with a particular payload. Whether a sum that involves an
# NA comes out as NA or as a plain NaN depends on which operand the hardware
# propagates, and the core leaves that to the platform. So NA and NaN count
# as the same "missing" value here: the is.na() pattern must match exactly,
# and where neither side is R's NA, is.nan() must match as well. Every other
# value must be identical(), and zeros must carry the same sign.
is_r_na <- function(x) is.na(x) & !is.nan(x)

bit_differences <- function(actual, expected) {
  d <- character(0)
  a <- actual$value
  e <- expected$value
  if (isTRUE(actual$error)) return(paste("the call raised an error:", conditionMessage(a)))
  if (!is.list(a)) return("value is not a list")
  if (!identical(attributes(a), attributes(e))) {
    d <- c(d, sprintf("list attributes differ: %s vs %s",
                      paste(deparse(attributes(a)), collapse = ""),
                      paste(deparse(attributes(e)), collapse = "")))
  }
  if (length(a) != length(e)) {
    return(c(d, sprintf("list length %d vs %d", length(a), length(e))))
  }
  for (i in seq_along(e)) {
    x <- a[[i]]
    y <- e[[i]]
    where <- sprintf("element %d", i)
    if (!is.double(x) || !is.null(attributes(x))) {
      d <- c(d, sprintf("%s is not a plain double vector", where))
      next
    }
    if (length(x) != length(y)) {
      d <- c(d, sprintf("%s has length %d vs %d", where, length(x), length(y)))
      next
    }
    bad <- is.na(x) != is.na(y)
    neither_na <- !is_r_na(x) & !is_r_na(y)
    bad <- bad | (neither_na & is.nan(x) != is.nan(y))
    num <- !is.na(x) & !is.na(y)
    bad[num] <- bad[num] | !mapply(identical, x[num], y[num])
    zero <- num & x == 0 & y == 0
    bad[zero] <- bad[zero] | (1 / x[zero] != 1 / y[zero])
    if (any(bad)) {
      j <- which(bad)[1]
      d <- c(d, sprintf("%s index %d: %s vs %s (%d entries differ)", where, j,
                        sprintf("%a", x[j]), sprintf("%a", y[j]), sum(bad)))
    }
  }
  for (s in c("stdout", "stderr", "console")) {
    if (!identical(actual[[s]], expected[[s]])) {
      d <- c(d, sprintf("%s differs: [%s] vs [%s]", s,
                        paste(actual[[s]], collapse = " | "),
                        paste(expected[[s]], collapse = " | ")))
    }
  }
  d
}

# Compares the core with the reference on one call; returns the differences
# (empty when they agree).
# With `strict`, the engine's strict rank counts (strict_core()) against the
# reference's.
compare_case <- function(args, strict = FALSE) {
  if (strict) args <- as_strict_call(args)
  actual <- run_core(args, if (strict) strict_core else Tavi::taviccore)
  expected <- do.call(reference_taviccore, c(args, list(strict = strict)))
  d <- bit_differences(actual, expected)
  if (!case_has_na(args) && is.list(actual$value) &&
      any(vapply(actual$value, function(x) any(is_r_na(x)), logical(1)))) {
    d <- c(d, "an NA came out although no input holds NA")
  }
  d
}

expect_same_bits <- function(actual, expected, info = NULL) {
  d <- bit_differences(actual, expected)
  testthat::expect(
    length(d) == 0,
    paste(c(info, d), collapse = "\n")
  )
  invisible(actual)
}

# Hex of a double's bit pattern, most significant byte first.
double_bits <- function(x) {
  paste(as.character(writeBin(x, raw(), size = 8, endian = "big")),
        collapse = "")
}

# Negative zero made at run time: a literal -0 can be stored as plain 0.
neg_zero <- function() -.Machine$double.eps * 0
