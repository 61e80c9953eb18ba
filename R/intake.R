# The intake every exported function that scores shares: the user's data,
# tables and orderings, checked and reshaped once, with the same messages
# whichever function was called.
#
# `lpr` and `upr` may be missing or NULL: see table_defaults().
#
# Returns a job: list(input (see prepare_data()), lpr, upr, perms,
# missing_rows). With `build_all = FALSE`, the default of all orderings is
# lex_orderings(k) rather than the k! x k matrix. `fits(n, input)`, where
# given, is called with the number of orderings before any is built or
# converted (see prepare_orderings()).
#
# `ties` is the tie rule (one of TIE_RULES); with
# "random" the job's one draw from R's generator is made here, before any
# other draw of the calling function, so that every function of an analysis
# breaks the same ties after the same set.seed().
prepare_job <- function(data, lpr, upr, groups, orderings, na, assay, assay_given,
                        build_all = TRUE, fits = NULL, ties = "plain") {
  input <- prepare_input(data, groups, assay, assay_given)
  missing_rows <- check_missing(input, na)
  # Tables left out (or NULL) are the defaults for these group sizes, which
  # are known only now. missing() sees through the callers, which pass their
  # own `lpr` and `upr` on as they are.
  if (missing(lpr) || is.null(lpr) || missing(upr) || is.null(upr)) {
    defaults <- table_defaults(input$sizes)
    if (missing(lpr) || is.null(lpr)) lpr <- defaults$lpr
    if (missing(upr) || is.null(upr)) upr <- defaults$upr
  }
  lpr <- prepare_table(lpr, "lpr", input$sizes, input$labels, extra = 0L, input$origin)
  upr <- prepare_table(upr, "upr", input$sizes, input$labels, extra = 1L, input$origin)
  perms <- prepare_orderings(orderings, input$labels, build_all,
                             if (!is.null(fits)) function(n) fits(n, input))
  input$tie_seed <- tie_seed(ties)
  list(input = input, lpr = lpr, upr = upr, perms = perms, missing_rows = missing_rows,
       ties = ties)
}

# The tie rules of the user API, documented in the section "Ties" of
# ?score_orderings. "random": every covariate's values are replaced by their
# ranks with ties broken at random (src/gather.cpp), keyed by this seed and
# the covariate's number, so that two values are never equal unless every
# value of the row is (such a row keeps its values and stays untestable);
# "either": the values as they are, with a value of the next group in an
# ordering counted below only when strictly below (problem$strict, the
# engine's strict rank counts), so that equal values may sit in either order
# and a tie never rules an ordering out; "plain": the values as they are,
# taviccore()'s own rule that a value at or below another counts as below
# it. The seed is two integers from R's generator, NULL for the other two.
TIE_RULES <- c("random", "either", "plain")

check_ties <- function(ties) check_choice(ties, TIE_RULES, "`ties`")

tie_seed <- function(ties) {
  if (identical(ties, "random")) stream_seed()
}

# The observations alone (see prepare_data()), from whatever container holds
# them: what prepare_job() and plot_covariate() share.
prepare_input <- function(data, groups, assay, assay_given) {
  if (inherits(data, "SummarizedExperiment")) {
    se <- se_input(data, groups, assay)
    data <- se$data
    groups <- se$groups
  } else if (inherits(data, "ExpressionSet")) {
    es <- eset_input(data, groups, assay, assay_given)
    data <- es$data
    groups <- es$groups
  } else if (assay_given) {
    tavi_stop("argument", "`assay` is only used when `data` is a SummarizedExperiment or an ExpressionSet", arg = "`assay`")
  }
  prepare_data(data, groups)
}

# The fixed arguments of every core call of a job.
core_problem <- function(job, core_verbose = 0L) {
  sizes <- job$input$sizes
  list(sizes = as.double(sizes), lpr = job$lpr, upr = job$upr,
       ngroups = length(sizes), maxsize = max(sizes),
       core_verbose = as.integer(core_verbose),
       log_zero_by_scaling = scaling_finds_log_zero(job$lpr, job$upr, length(sizes)),
       strict = identical(job$ties, "either"))
}

# The user's scores from the core's result lists: `pieces` holds the
# columns of the covariates x orderings matrix in column-major order (one
# core list, or the pieces of several chunks interleaved), and the result
# is their concatenation with log zero as -Inf, without dimensions. The
# compiled collector (src/collect.cpp) writes it in one pass, by the two
# products where the tables allow it, else by the comparison of
# log_zero_as_inf(): what unlist() and then either rule would give, bit for
# bit, without the copy and the passes after it.
user_scores <- function(pieces, problem) {
  scale <- if (isTRUE(problem$log_zero_by_scaling)) log_zero_scale()
  collect_scores(pieces, scale)
}

# One core call on prepared rows (see gather_chunk()): the core's list, one
# vector of the chunk's covariates per ordering. taviccore() counts a tie as
# below; under the tie rule "either" (problem$strict) the same engine scores
# through tavi_score_into, its sums left as they are (a limit of -Inf maps
# nothing), and the core prints no progress lines of its own.
core_list <- function(rows, problem, perms, ncov) {
  if (isTRUE(problem$strict)) {
    m <- strict_sums(rows, problem, perms, ncov)
    return(lapply(seq_len(ncol(m)), function(j) m[, j]))
  }
  compiled_call(taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
                          problem$maxsize, ncov, perms, problem$core_verbose), "taviccore")
}

# The same as a covariates x orderings matrix, log zero as -Inf unless the
# caller asks for the sums.
core_scores <- function(rows, problem, perms, ncov, log_zero_as_inf = TRUE) {
  record <- internal_option("batch_record")
  if (!is.null(record)) record$most <- max(record$most, as.double(ncov) * nrow(perms))
  if (isTRUE(problem$strict)) {
    out <- strict_sums(rows, problem, perms, ncov)
    if (log_zero_as_inf) out[] <- log_zero_as_inf(out)
    return(out)
  }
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

# Bytes of the core's work memory for groups of these sizes, as taviccore()
# called with maxsize = max(sizes) takes it: the compiled code answers from
# the layout its allocation uses (src/interface.cpp), so the figure cannot
# drift from what a call takes. The interval tables, (n + 1) rows of n
# doubles per group (only with more than 2 groups), dominate for large
# groups. Inf when the size overflows.
core_work_bytes <- function(sizes) {
  work_bytes(sizes)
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

# Stops before an allocation of `bytes` that would not fit in the memory a
# call may take (memory_limit()), naming it (`what`) and the way out. For
# what grows with an argument outside the core's calls (orderings, their
# names, tables); check_fits() adds the core's work memory to a result.
check_bytes <- function(bytes, what, way_out) {
  limit <- memory_limit()
  if (bytes <= limit) {
    return(invisible(TRUE))
  }
  tavi_stop("too_large", "%s would take %s, more than the %s available (option tavi.max_memory); %s",
            what, format_bytes(bytes), format_bytes(limit), way_out)
}
