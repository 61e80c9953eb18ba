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
  if (identical(ties, "random")) sample.int(.Machine$integer.max, 2L)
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

# Scores below the core's log-zero limit are sums that hold a log(0) term:
# the ordering is impossible for that covariate, and the user API says so
# with -Inf (taviccore() itself keeps the sums). A caller that looks at only
# a few of the scores can ask for the sums and convert those.
LOG_ZERO_LIMIT <- -1e49

# A score with no log-zero term must never be read as log zero. Its terms are
# table entries at or above the limit, or interval-table entries made from
# them, which are at most about 746 lower (log(1 - exp(-d)) for the least d
# between two doubles) or -Inf (equal entries, a true log(0)); a score with a
# log-zero term is below the limit, since no entry is above about 0. So the
# comparison with the limit tells the two apart exactly when every finite
# entry is at least this, for k groups (k terms): k of them, each down by
# 746, stay far above the limit. The table checks (prepare_table()) refuse
# entries between the limit and this, which are never log-probabilities of
# anything but a stand-in for zero (the lowest of -1e49 / (k + 1) is
# e^-9e47).
lowest_finite_entry <- function(k) {
  LOG_ZERO_LIMIT / (k + 1)
}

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
# The two products need no branch, which matters when most of a large
# result is log zero; src/collect.cpp applies them.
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
# is their concatenation with log zero as -Inf, without dimensions. The
# compiled collector (src/collect.cpp) writes it in one pass, by the two
# products where the tables allow it, else by the comparison of
# log_zero_as_inf(): what unlist() and then either rule would give, bit for
# bit, without the copy and the passes after it.
user_scores <- function(pieces, problem) {
  scale <- if (isTRUE(problem$log_zero_by_scaling)) c(SCALE_UP, SCALE_DOWN)
  # Called directly, not through compiled_call(): a value that comes back
  # through tryCatch() stays referenced from its frames, so the callers'
  # dim<- would copy the whole result. The collector refuses only a list
  # that is not the core's, which no caller here builds.
  .Call("tavi_collect_scores", pieces, scale, LOG_ZERO_LIMIT, PACKAGE = "Tavi")
}

# The scores of one chunk's prepared rows written by the engine straight into
# rows first..first + ncov - 1 of the result matrix `out` (or of a new one
# of `nrow` rows when `out` is NULL), log zero mapped as user_scores() maps
# it; returns the matrix. The compiled routine writes into `out` in place,
# so only the collector that made it may pass it (new_collector()).
score_into <- function(rows, problem, perms, ncov, out, first, nrow) {
  scale <- if (isTRUE(problem$log_zero_by_scaling)) c(SCALE_UP, SCALE_DOWN)
  # The matrix is bound here rather than handed back through compiled_call(),
  # whose frames would keep it referenced (see user_scores()).
  compiled_call({
    out <- .Call("tavi_score_into", rows, problem$sizes, problem$lpr, problem$upr,
                 problem$ngroups, problem$maxsize, ncov, perms, out, as.integer(first),
                 as.integer(nrow), scale, LOG_ZERO_LIMIT, isTRUE(problem$strict),
                 PACKAGE = "Tavi")
    NULL
  }, "score_into")
  out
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

# The sums of core_list() under the tie rule "either", as a covariates x
# orderings matrix.
strict_sums <- function(rows, problem, perms, ncov) {
  compiled_call(.Call("tavi_score_into", rows, problem$sizes, problem$lpr, problem$upr,
                      problem$ngroups, problem$maxsize, ncov, perms, NULL, 1L,
                      as.integer(ncov), NULL, -Inf, TRUE, PACKAGE = "Tavi"), "score_into")
}

# The same as a covariates x orderings matrix, log zero as -Inf unless the
# caller asks for the sums.
core_scores <- function(rows, problem, perms, ncov, log_zero_as_inf = TRUE) {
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
  compiled_call(.Call("tavi_work_bytes", as.double(sizes), as.integer(max(sizes)),
                      PACKAGE = "Tavi"), "tavi_work_bytes")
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
