# A word before a long wait: the functions that score estimate their work
# before any of it starts (the same estimates that size their chunks:
# score_cost(), search_covariate_seconds(), test_search_work()), and a call
# estimated beyond option tavi.long_call_seconds (10 s unless set) says so
# in one message first: about how long, how to make it shorter, and how to
# watch it. The message has class "tavi_message_long_call", so that
# suppressMessages(classes = "tavi_message_long_call") or the option set to
# Inf keeps it out. It is said at most once per call, in the calling
# process, before the work it speaks of: before any chunk runs, or in
# test_orderings() after its first pass where only the tie classes that
# pass finds make the call long (announce_test_call()). Documented in
# ?tavi_options.

long_call_seconds <- function() {
  seconds_option(getOption("tavi.long_call_seconds"), "tavi.long_call_seconds",
                 LONG_CALL_SECONDS, " (Inf: never say)")
}

# The condition carries the figures: `seconds` (the work), `wait` (over the
# workers) and `workers` (0 under a sequential plan), which bench/long-call.R
# holds against the measured times.
#
# `seconds`: the estimated work of the call in this process alone (one
# thread); under a parallel plan the wait is about that over the plan's
# workers, and the message says so. `fun` names the function, `what` the
# work ("12,625 covariates x 24 orderings"), `cuts` the ways to cut it that
# fit this call (the parallel plan is added where the plan is sequential).
announce_long_call <- function(fun, seconds, what, cuts = character(0)) {
  limit <- long_call_seconds()
  if (!is.finite(seconds) || is.na(seconds)) {
    return(invisible(FALSE))
  }
  workers <- plan_workers(parallel_only = TRUE)
  wait <- if (workers > 0L) seconds / workers else seconds
  if (wait <= limit) {
    return(invisible(FALSE))
  }
  where <- if (workers > 0L) {
    sprintf("on the plan's %d workers (%s of work in all)", workers, format_seconds(seconds))
  } else {
    "in this R process"
  }
  if (workers == 0L) {
    cuts <- c(cuts, "a parallel plan, e.g. future::plan(future::multisession, workers = 4)")
  }
  text <- sprintf(
    "%s: about %s %s, estimated before any work for %s.%s\nProgress: progressr::handlers(global = TRUE) once per session (with options(progressr.enable = TRUE) in a script), or progressr::with_progress() around the call.\n(This message has class tavi_message_long_call; option tavi.long_call_seconds sets when it is given: see ?tavi_options.)",
    fun, format_seconds(wait), where, what,
    if (length(cuts)) paste0("\nTo make it shorter: ", paste(cuts, collapse = "; "), ".") else "")
  message(structure(class = c("tavi_message_long_call", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL, seconds = seconds,
                         wait = wait, workers = workers)))
  invisible(TRUE)
}

# The ways to cut a call over k groups that fit every scoring function:
# fewer groups (k! grows fast), or only the best orderings.
group_cuts <- function(k, untested = TRUE) {
  c(if (k >= 6L) sprintf("fewer groups (%d groups have %s orderings, %d have %s)", k,
                         format_count(factorial(k)), k - 1L, format_count(factorial(k - 1L))),
    if (untested) "top_orderings() for the best orderings alone, untested")
}

# "12,625 covariates x 24 orderings of 4 groups".
work_text <- function(ncov, nperm, k) {
  sprintf("%s covariate%s x %s ordering%s of %d groups", format_count(ncov),
          if (ncov == 1) "" else "s", format_count(nperm), if (nperm == 1) "" else "s", k)
}

# test_orderings()'s work, for its word before a long call: the observed
# statistics (one scoring of each covariate), the bootstrap resamples, the
# relabellings, and the further draws of the testable covariates of tie
# classes whose possible null statistics are too few to pool
# (fallback_pass(): `fallback` more each). Under the search the figures per
# covariate and the shares of covariates with a possible ordering, observed
# and relabelled, come from its sample (test_search_work(), `work`); under
# the batched core every ordering counts and all are taken as possible.
test_long_call <- function(ncov, sizes, nperm, draws, stability, fallback, work) {
  per_draw <- if (!is.null(work)) work$per_draw else score_cost(sizes, nperm)
  per_observed <- if (!is.null(work)) work$per_observed else per_draw
  list(ncov = as.double(ncov), draws = draws, fallback = fallback,
       once = ncov * per_observed, resamples = ncov * stability * per_observed,
       relabel = ncov * draws * per_draw, per_draw = per_draw,
       possible = if (!is.null(work)) c(work$possible, work$null_possible) else c(1, 1),
       text = sprintf("%s, %s relabelling%s%s", work_text(ncov, nperm, length(sizes)),
                      format_count(draws), if (draws == 1L) "" else "s",
                      if (stability > 0L) sprintf(" and %d resamples", stability) else ""),
       cuts = c(group_cuts(length(sizes)), "a smaller `B`",
                if (stability > 0L) "a smaller `stability`",
                "test fewer covariates per call (a prefilter)"))
}

# Says it when the work left is long. Before the first pass (`class` NULL)
# the tie classes are not known yet and all covariates count as one class;
# after it (`observed`), `class` gives each testable covariate's class, and
# a class whose members' possible null statistics (its size x draws x the
# share possible) fall short of FALLBACK_DRAWS falls back. On counts most
# classes are small: 2000 Poisson rows of 4 groups of 10 all fall back,
# 35 times the work of one class (bench/long-call.R).
announce_test_call <- function(w, class = NULL, observed = FALSE) {
  falling <- 0
  if (w$fallback > 0L) {
    per_member <- w$draws * w$possible[2L]
    if (observed) {
      n <- tabulate(class[!is.na(class)])
      falling <- sum(n[n * per_member < FALLBACK_DRAWS])
    } else if (w$ncov * per_member < FALLBACK_DRAWS) {
      falling <- w$ncov * w$possible[1L]
    }
  }
  seconds <- (if (observed) 0 else w$once) + w$resamples + w$relabel +
    falling * w$fallback * w$per_draw
  announce_long_call("test_orderings()", seconds, w$text, w$cuts)
}
