# test_orderings() by the search (R/search.R), from SEARCH_MIN_GROUPS groups on.
#
# From SEARCH_MIN_GROUPS groups on test_orderings() finds its statistics by
# the search: the observed best ordering, margin and ties (search_best(),
# the same as score_best()), the bootstrap's best orderings alike, and for
# each relabelling the best score itself (the pooled null and the maxT
# adjustment need its value) or, under the covariate null without fwer,
# only whether it reaches the threshold, which the exceed form answers at
# the first ordering that does. Every answer is the batched path's, bit for
# bit, so the p-values are too.

# Whether test_orderings() searches `perms` (lex_orderings() or a matrix):
# where top_orderings() would search or measure (search_mode(); option
# tavi.search forces the choice either way).
test_searches <- function(k, perms) {
  search_mode(k, perms) != "batched"
}

# The orderings test_orderings() scores: all of them come from the intake
# as lex_orderings(), which the search walks without a matrix; the batched
# core needs the matrix, which exists up to MAX_ALL_ORDERINGS_K groups.
test_perms <- function(perms, searching) {
  if (is.matrix(perms) || searching) {
    return(perms)
  }
  if (perms$k > MAX_ALL_ORDERINGS_K) refuse_all_orderings(perms$k, MAX_ALL_ORDERINGS_K)
  all_orderings(perms$k)
}

# The orderings the result keeps as its attribute, the same object whichever
# path ran: the matrix of all orderings up to 9 groups (13 MB at 9), and
# lex_orderings(k) (list(k, n): all of them, in the order of all_orderings())
# beyond, where the matrix would take 145 MB or more for a result of a few
# columns per covariate. Orderings the user gave are kept as given.
test_stored_perms <- function(perms) {
  if (is.matrix(perms) || perms$k >= MAX_ALL_ORDERINGS_K) perms else all_orderings(perms$k)
}

# score_best() for test_orderings() (top two), by the search where the
# call searches.
test_best <- function(rows, shared, ncov) {
  places <- as.integer(min(2, ordering_count(shared$perms)))
  if (isTRUE(shared$search)) {
    search_best(rows, shared$problem, shared$perms, ncov, places)
  } else {
    score_best(rows, shared$problem, shared$perms, ncov, top = places, batch = shared$batch)
  }
}

# The null statistic of every covariate of relabelled rows, by the search,
# as null_unit() reads null_stats(): the best score itself (NA where every
# ordering is missing, log zero as -Inf) where `exact_value`; otherwise
# only what null_unit() asks of it, whether it is missing, -Inf, at or
# above `threshold` or below it, is answered, and a value standing for it
# is returned: the threshold itself when some ordering reaches it (the
# exceed form, which stops there), NA, -Inf, or -.Machine$double.xmax for a
# finite statistic below the threshold (any finite statistic is at least
# that, so a threshold that one is below is above it). Covariates in `skip`
# (not tested) get NA in that form.
search_null_statistic <- function(rows, problem, perms, ncov, threshold, skip,
                                  exact_value) {
  if (exact_value) {
    return(search_top(rows, problem, perms, ncov, 1L)$value[, 1L])
  }
  out <- rep(NA_real_, ncov)
  thr <- as.double(threshold)
  thr[skip] <- NA_real_
  reached <- search_exceed(rows, problem, perms, ncov, thr)
  hit <- which(reached)
  out[hit] <- thr[hit]
  # Below the threshold: finite (some ordering at least the lowest finite
  # double), -Inf (some ordering scores at all), or missing.
  open <- which(!is.na(reached) & !reached)
  if (length(open)) {
    thr[] <- NA_real_
    thr[open] <- -.Machine$double.xmax
    finite <- search_exceed(rows, problem, perms, ncov, thr)[open]
    out[open[finite]] <- -.Machine$double.xmax
    rest <- open[!finite]
    if (length(rest)) {
      thr[] <- NA_real_
      thr[rest] <- -Inf
      any_score <- search_exceed(rows, problem, perms, ncov, thr)[rest]
      out[rest[any_score]] <- -Inf
    }
  }
  out
}

# The chunk sizes, units and up-front refusal of test_orderings() read its
# work as a number of orderings the batched core would score per covariate
# and draw (score_cost()); under the search that is the estimated search
# work, measured on a sample of covariates as observed and as relabelled
# once (the null pass's statistics are those of relabelled rows). A search
# whose estimate is beyond the allowed seconds (SEARCH_MAX_SECONDS, option
# tavi.max_search_seconds) is refused here, before any work, with the
# numbers.
test_search_work <- function(job, perms, draws, stability) {
  input <- job$input
  sizes <- input$sizes
  k <- length(sizes)
  ncov <- input$ncov
  if (ncov == 0L) {
    return(list(nperm = 1, seconds = 0))
  }
  problem <- core_problem(job)
  observed <- search_estimate(input, problem, perms, 2L)
  at <- pilot_covariates(ncov)
  pooled <- lapply(at, function(i) pool_chunk(input, i, i)$pooled)
  pooled <- do.call(rbind, pooled)
  # A fixed stream: the estimate draws nothing from R's generator.
  rows <- relabel_random(pooled, as.integer(sizes), c(1L, 1L), 1L, 1L)
  relabelled <- pilot_search(rows, problem, perms, 1L, length(at))
  null_nodes <- relabelled$per_covariate
  partial <- relabelled$partial
  null_possible <- relabelled$possible
  per_draw <- search_covariate_seconds(null_nodes, sizes)
  per_observed <- search_covariate_seconds(observed$per_covariate, sizes)
  seconds <- ncov * (per_observed * (1 + stability) + per_draw * draws)
  limit <- search_max_seconds()
  if (seconds > limit) {
    big <- function(x) format(signif(x, 3), big.mark = ",", scientific = FALSE)
    tavi_stop("too_large", "the test over %s orderings of %d groups would search %s%s nodes per covariate for the observed statistic and %s%s per relabelling (estimated on %d covariate%s), %s for %s covariates and %s relabellings, more than the %s allowed (option tavi.max_search_seconds); test fewer covariates per call, use a smaller `B`, pass `orderings` with fewer orderings, or use fewer groups",
              format_count(ordering_count(perms)), k,
              if (observed$partial) "at least " else "about ", big(observed$per_covariate),
              if (partial) "at least " else "about ", big(null_nodes),
              length(at), if (length(at) == 1L) "" else "s", format_seconds(seconds),
              format_count(ncov), format_count(draws), format_seconds(limit))
  }
  # The batched core's orderings that cost as much as one search of a
  # relabelled covariate (see score_cost()).
  per_ordering <- score_cost(sizes, 1) - score_cost(sizes, 0)
  list(nperm = max(1, per_draw / per_ordering), seconds = seconds, per_draw = per_draw,
       per_observed = per_observed, possible = observed$possible,
       null_possible = null_possible)
}
