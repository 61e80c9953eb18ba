# A word before a long wait: the functions that score estimate their work
# before any of it starts (the same estimates that size their chunks:
# score_cost(), search_covariate_seconds(), test_search_work()), and a call
# estimated beyond option tavi.long_call_seconds (10 s unless set) says so
# in one message first: about how long, how to make it shorter, and how to
# watch it. The message has class "tavi_message_long_call", so that
# suppressMessages(classes = "tavi_message_long_call") or the option set to
# Inf keeps it out. It is said once per call, in the calling process, before
# any chunk runs. Documented in ?tavi_options.
LONG_CALL_SECONDS <- 10

long_call_seconds <- function() {
  opt <- getOption("tavi.long_call_seconds")
  if (is.null(opt)) {
    return(LONG_CALL_SECONDS)
  }
  if (!is.numeric(opt) || length(opt) != 1L || is.na(opt) || opt < 0) {
    tavi_stop("argument", "option tavi.long_call_seconds must be one number of seconds, at least 0 (Inf: never say)")
  }
  as.double(opt)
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
