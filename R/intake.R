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
       core_verbose = as.integer(core_verbose))
}

# One core call on prepared rows (see gather_chunk()), as a covariates x
# orderings matrix. Scores below the core's log-zero limit are sums that hold
# a log(0) term: the ordering is impossible for that covariate, and the user
# API says so with -Inf (taviccore() itself keeps the sums). A caller that
# looks at only a few of the scores can ask for the sums and convert those.
LOG_ZERO_LIMIT <- -1e49

core_scores <- function(rows, problem, perms, ncov, log_zero_as_inf = TRUE) {
  res <- taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
                   problem$maxsize, ncov, perms, problem$core_verbose)
  out <- unlist(res, use.names = FALSE)
  if (is.null(out)) {
    out <- numeric(0)
  }
  # min() is one pass without allocating; most jobs have no log-zero sum
  # at all and skip the comparison and its logical vector.
  if (log_zero_as_inf && length(out) && suppressWarnings(min(out, na.rm = TRUE)) < LOG_ZERO_LIMIT) {
    out[which(out < LOG_ZERO_LIMIT)] <- -Inf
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

# How much memory a call may take: option tavi.max_memory (bytes) where set,
# else what the machine has available now (MemAvailable, or MemTotal on an
# older kernel) where it can be read, else no limit.
memory_limit <- function() {
  opt <- getOption("tavi.max_memory")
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
