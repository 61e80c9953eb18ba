# The intake every exported function that scores shares: the user's data,
# tables and orderings, checked and reshaped once, with the same messages
# whichever function was called.
#
# Returns a job: list(input (see prepare_data()), lpr, upr, perms,
# missing_rows). With `build_all = FALSE`, the default of all orderings is
# lex_orderings(k) rather than the k! x k matrix.
prepare_job <- function(data, lpr, upr, groups, orderings, na, assay, assay_given,
                        build_all = TRUE) {
  if (inherits(data, "SummarizedExperiment")) {
    se <- se_input(data, groups, assay)
    data <- se$data
    groups <- se$groups
  } else if (assay_given) {
    tavi_stop("argument", "`assay` is only used when `data` is a SummarizedExperiment")
  }
  input <- prepare_data(data, groups)
  missing_rows <- check_missing(input, na)
  list(input = input,
       lpr = prepare_table(lpr, "lpr", input$sizes, input$labels, extra = 0L),
       upr = prepare_table(upr, "upr", input$sizes, input$labels, extra = 1L),
       perms = prepare_orderings(orderings, input$labels, build_all),
       missing_rows = missing_rows)
}

# The fixed arguments of every core call of a job.
core_problem <- function(job, core_verbose = 0L) {
  sizes <- job$input$sizes
  list(sizes = as.double(sizes), lpr = job$lpr, upr = job$upr,
       ngroups = length(sizes), maxsize = max(sizes),
       core_verbose = as.integer(core_verbose),
       log_zero_by_scaling = scaling_finds_log_zero(job$lpr, job$upr, length(sizes)))
}

# Scores below the core's log-zero limit are sums that hold a log(0) term:
# the ordering is impossible for that covariate, and the user API says so
# with -Inf (taviccore() itself keeps the sums). A caller that looks at only
# a few of the scores can ask for the sums and convert those.
LOG_ZERO_LIMIT <- -1e49

# The rule itself, for callers that convert only some of the sums; missing
# values stay missing.
log_zero_as_inf <- function(x) {
  x[which(x < LOG_ZERO_LIMIT)] <- -Inf
  x
}

# The other way, for comparisons against the core's sums: -Inf becomes the
# double just below the limit (its spacing there is 2^110), so that a sum
# is above it exactly when it is not log zero.
log_zero_as_sum <- function(x) {
  x[which(x == -Inf)] <- LOG_ZERO_LIMIT - 2^110
  x
}

# Multiplying by 2^862 and then by 2^-862 gives back every double of
# magnitude below 2^162 bit for bit (scaling by a power of two is exact
# while nothing overflows, subnormals, signed zeros and NaN payloads
# included) and turns every larger one into the infinity of its sign.
# 2^162 is about 5.8e48, so every log-zero sum (below -1e49) becomes -Inf.
# The two products are two passes that R runs in place on an unnamed
# temporary, several times faster than comparing every score and assigning
# through an index, which matters when most of a large result is log zero.
SCALE_UP <- 2^862
SCALE_DOWN <- 2^-862

# Whether the scaling maps exactly the scores the comparison would: no
# score may lie between 2^162 and the limit in magnitude. A score is a sum
# of k terms: lpr and upr entries, and interval-table entries, which are
# log zero, an lpr entry a, or a plus log(1 - exp(b - a)), a logarithm
# never below log(2^-53) (about -36.7) when finite. A sum with a term below
# the limit stays below it, as the tables hold nothing above 1e-12 to pull
# it back. So it suffices that every entry at or above the limit is small
# enough that k + 1 terms, each 64 further down, stay short of 2^161.
# Tables with entries that large (allowed, never met in practice) take the
# comparison instead.
scaling_finds_log_zero <- function(lpr, upr, k) {
  v <- c(lpr, upr)
  v <- v[!is.na(v) & v >= LOG_ZERO_LIMIT]
  bound <- if (length(v)) max(abs(v)) else 0
  (k + 1) * (bound + 64) < 2^161
}

# The user's scores from the core's result lists: `pieces` holds the
# columns of the covariates x orderings matrix in column-major order (one
# core list, or the pieces of several chunks interleaved), and the result
# is their concatenation with log zero as -Inf, without dimensions.
user_scores <- function(pieces, problem) {
  if (isTRUE(problem$log_zero_by_scaling)) {
    # One expression, so that both products reuse unlist()'s fresh vector.
    return(unlist(pieces, use.names = FALSE) * SCALE_UP * SCALE_DOWN)
  }
  out <- unlist(pieces, use.names = FALSE)
  if (is.null(out)) {
    return(numeric(0))
  }
  # min() is one pass without allocating; most jobs have no log-zero sum
  # at all and skip the comparison and its logical vector.
  if (length(out) && suppressWarnings(min(out, na.rm = TRUE)) < LOG_ZERO_LIMIT) {
    out <- log_zero_as_inf(out)
  }
  out
}

# One core call on prepared rows (see gather_chunk()): the core's list, one
# vector of the chunk's covariates per ordering.
core_list <- function(rows, problem, perms, ncov) {
  taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
            problem$maxsize, ncov, perms, problem$core_verbose)
}

# The same as a covariates x orderings matrix, log zero as -Inf unless the
# caller asks for the sums.
core_scores <- function(rows, problem, perms, ncov, log_zero_as_inf = TRUE) {
  res <- core_list(rows, problem, perms, ncov)
  out <- if (log_zero_as_inf) {
    user_scores(res, problem)
  } else {
    unlist(res, use.names = FALSE)
  }
  if (is.null(out)) {
    out <- numeric(0)
  }
  dim(out) <- c(ncov, nrow(perms))
  out
}

# ---- refusing what cannot fit -------------------------------------------------

# Bytes of the core's work memory for groups of these sizes, as the entry
# point lays it out (see the layout written in src/engine.h): the interval
# tables, (n + 1) rows of n doubles per group with rows padded to a multiple
# of 4 (only with more than 2 groups), dominate for large groups; the rest
# grows with k x maxsize and the engine's fixed budgets.
core_work_bytes <- function(sizes) {
  k <- length(sizes)
  n <- as.double(sizes)
  m <- max(n)
  width <- function(x) ceiling(x / 4) * 4
  parts <- function(bytes) sum(ceiling(bytes / 64) * 64)
  pairs <- min(k * (k - 1), max(k - 1, floor(2^18 / m)))
  block <- min(16, max(1, floor(2^16 / (pairs * m))))
  batch <- min(1024, max(1, floor(2^18 / k)))
  scratch <- parts(c(8 * k * max(m + 1, 8), k, 8 * k * m, 8 * k * (m + 1), 8 * k * (m + 1),
                     8 * block * max(k - 2, 1) * width(m), 4 * pairs, 4 * pairs, 4 * pairs,
                     4 * block * pairs * m, k, 4 * batch * k, 4 * batch * (k - 1),
                     4 * batch, 8 * batch)) + 64
  tables <- if (k > 2L) sum(8 * (n + 1) * width(n)) else 0
  parts(c(4 * k, 16 * k, 4 * k, 4 * k, 8 * k, tables)) + scratch + 64
}

# How much memory a call may take: option tavi.max_memory (bytes; Inf for no
# limit) where set,
# else what the machine has available now (MemAvailable, or MemTotal on an
# older kernel) where it can be read, else no limit.
memory_limit <- function() {
  opt <- getOption("tavi.max_memory")
  if (identical(opt, Inf)) {
    return(Inf)
  }
  if (!is.null(opt)) {
    return(check_whole(opt, "option tavi.max_memory", min = 0))
  }
  info <- "/proc/meminfo"
  if (file.exists(info)) {
    lines <- tryCatch(readLines(info, n = 5L), error = function(e) character(0))
    for (key in c("MemAvailable", "MemTotal")) {
      line <- grep(paste0("^", key, ":"), lines, value = TRUE)
      kb <- suppressWarnings(as.numeric(gsub("[^0-9]", "", line)))
      if (length(kb) == 1L && is.finite(kb) && kb > 0) return(kb * 1024)
    }
  }
  Inf
}

# Stops before any work when the result (`result_bytes`) and the core's work
# memory cannot both fit, saying how big each is and the way out. `what`
# names the result, `way_out` says how to make it smaller.
check_fits <- function(result_bytes, sizes, what, way_out) {
  work <- core_work_bytes(sizes)
  limit <- memory_limit()
  if (result_bytes + work <= limit) {
    return(invisible(TRUE))
  }
  if (work > limit || work > result_bytes) {
    tavi_stop("too_large", "the core's work memory for groups of %s observations is %s (interval tables of (n + 1) x n doubles per group), more than the %s available (option tavi.max_memory); score fewer observations per group",
              paste(sizes, collapse = ", "), format_bytes(work), format_bytes(limit))
  }
  tavi_stop("too_large", "%s would take %s (plus %s of the core's work memory), more than the %s available (option tavi.max_memory); %s",
            what, format_bytes(result_bytes), format_bytes(work), format_bytes(limit), way_out)
}
