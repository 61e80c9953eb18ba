\name{tavi_options}
\alias{tavi_options}
\alias{tavi.max_memory}
\alias{tavi.max_search_seconds}
\alias{tavi.search}
\alias{tavi.long_call_seconds}
\alias{tavi_message_long_call}
\title{The options of the package, in one place}
\description{
  Every option Tavi reads, with its default. Set one with
  \code{options(name = value)} for the session (or
  \code{withr::local_options()} around some code); \code{NULL}, the
  default of each, means the behaviour described under "Default". No
  option changes any result: they decide what a call may take, when it
  says so, and which of two exact ways it takes.
}
\section{Options}{
  \describe{
    \item{\code{tavi.max_memory}}{Bytes a call may take for its result and
      work memory. Default (\code{NULL}): the memory the machine has
      available when the call starts (\code{MemAvailable} of
      \code{/proc/meminfo}, or \code{MemTotal}), and no limit where that
      cannot be read. \code{Inf}: no limit. A call that would not fit stops
      before any work with an error of class \code{tavi_error_too_large}
      that states the sizes and the way out. Read by
      \code{\link{score_orderings}}, \code{\link{top_orderings}},
      \code{\link{test_orderings}} and \code{\link{order_support}}.}
    \item{\code{tavi.max_search_seconds}}{Seconds of work (one process) a
      search of the tree of orderings may be estimated to take before it is
      refused, with the estimate, by an error of class
      \code{tavi_error_too_large}. Default (\code{NULL}): 86400 (a day).
      Read by \code{\link{top_orderings}} and \code{\link{test_orderings}}
      from 7 groups on.}
    \item{\code{tavi.search}}{\code{TRUE} or \code{FALSE} forces the choice
      between the exact search of the tree of orderings and the batched
      scoring of every ordering, which give the same result bit for bit
      (for tests and benchmarks). Default (\code{NULL}): the batched
      scoring up to 6 groups; from 7 on, whichever the up-front estimate
      says is cheaper. Read by \code{\link{top_orderings}} and
      \code{\link{test_orderings}}.}
    \item{\code{tavi.long_call_seconds}}{Seconds of estimated waiting
      beyond which a call says, before any work, about how long it will
      take, how to make it shorter (fewer groups,
      \code{\link{top_orderings}}, a smaller \code{B}, a parallel plan) and
      how to see its progress (\pkg{progressr}). Default (\code{NULL}): 10.
      \code{Inf}: never; 0: always. The wait is the estimated work over
      the workers of the \pkg{future} plan. Read by
      \code{\link{score_orderings}}, \code{\link{top_orderings}},
      \code{\link{test_orderings}} and \code{\link{order_support}}.}
  }
}
\section{The word before a long call}{
  It is one message, of class \code{c("tavi_message_long_call",
  "message", "condition")}, given in the calling process before the work
  it speaks of. \code{suppressMessages(expr, classes = "tavi_message_long_call")}
  keeps it out of one call, \code{options(tavi.long_call_seconds = Inf)}
  out of the session. The condition carries the figures: \code{seconds}
  (the estimated work in one process), \code{wait} (over the plan's
  workers) and \code{workers} (0 under a sequential plan).

  The estimates are those that size the chunks (see "Chunks" in
  \code{\link{score_orderings}}): per covariate, a fixed cost, one per
  ordering and one per candidate of the chain; under the search, its nodes
  counted on a sample of 32 covariates before any work; for
  \code{\link{order_support}}, about 60 relabellings per pair (what a
  covariate without signal takes; covariates whose pairs are settled take
  up to \code{B}). \code{\link{test_orderings}} also counts the draws of
  its own that a covariate of a tie class too small to pool falls back to;
  which classes those are it knows only after its first pass (one scoring
  of each covariate), so where only they make the call long (counts with
  many tie patterns), the message comes after that pass. On the package's
  benchmark workloads the measured times were 0.6 to 1.9 times the
  estimates (\code{bench/long-call.R} in the sources); other machines
  differ by their speed.
}
\seealso{\code{\link{Tavi-package}} for the functions by task.}
\examples{
# Say it before every call, however short (as the tests do):
old <- options(tavi.long_call_seconds = 0)
e <- tavi_example
s <- withCallingHandlers(
  score_orderings(e$data, e$lpr, e$upr, groups = e$groups),
  tavi_message_long_call = function(m) {
    cat("estimated:", format(m$seconds, digits = 2), "s\n")
    invokeRestart("muffleMessage")
  })
options(old)
}
\keyword{misc}
