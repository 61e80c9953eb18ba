# The estimates behind the word before a long call (R/long_call.R) against
# the measured times: for each workload, the seconds the call announces
# (caught from its tavi_message_long_call condition, with option
# tavi.long_call_seconds = 0 so that every call says it) and the median of
# the measured elapsed times from the message to the call's end,
# sequential, and their ratio; total_s is the whole call's median. The goal is a
# ratio between 0.5 and 2 on every workload.
#
#   R CMD INSTALL -l /tmp/lib-tavi .
#   R_LIBS=/tmp/lib-tavi Rscript bench/long-call.R [runs]      # runs: default 3
#
# Sourced from the repository root (it reads bench/workloads.R and
# bench/test-workload.R).
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args)) as.integer(args[[1]]) else 3L
source(file.path("bench", "workloads.R"))
test_env <- new.env()
sys.source(file.path("bench", "test-workload.R"), envir = test_env)
options(tavi.long_call_seconds = 0)

# The estimate a call announces, its elapsed seconds from the message to
# its end (the wait the message speaks of: the intake and the estimate's
# own sample come before it), and its elapsed seconds in all.
announced <- function(expr) {
  said <- NA_real_
  at <- NA_real_
  start <- proc.time()[["elapsed"]]
  withCallingHandlers(expr, tavi_message_long_call = function(m) {
    said <<- m$seconds
    at <<- proc.time()[["elapsed"]]
    invokeRestart("muffleMessage")
  })
  end <- proc.time()[["elapsed"]]
  c(estimate = said, measured = end - at, total = end - start)
}

measure <- function(name, call) {
  got <- vapply(seq_len(runs), function(i) {
    gc()
    set.seed(i)
    eval(call)
  }, numeric(3))
  est <- stats::median(got[1, ])
  med <- stats::median(got[2, ])
  data.frame(workload = name, estimate_s = signif(est, 3), measured_s = signif(med, 3),
             ratio = round(med / est, 2), total_s = signif(stats::median(got[3, ]), 3))
}

rows <- list()
# score_orderings() on the core's own benchmark workloads (bench/run.R).
for (name in names(bench_workloads)) {
  spec <- bench_workloads[[name]]
  w <- do.call(make_workload, spec)
  call <- bquote(announced(score_orderings(.(w$data), .(w$lpr), .(w$upr))))
  rows[[length(rows) + 1L]] <- measure(paste("score_orderings", name), call)
  print(rows[[length(rows)]], row.names = FALSE)
}

tw <- test_env
# test_orderings() on the expression-set shape, B = 99 (the default) and 999.
for (B in c(99L, 999L)) {
  call <- bquote(announced(test_orderings(.(tw$x), groups = .(tw$groups), B = .(B))))
  rows[[length(rows) + 1L]] <- measure(sprintf("test_orderings 12625 x 4 groups, B = %d", B), call)
  print(rows[[length(rows)]], row.names = FALSE)
}
# order_support() on the same.
call <- bquote(announced(order_support(.(tw$x), groups = .(tw$groups))))
rows[[length(rows) + 1L]] <- measure("order_support 12625 x 4 groups", call)
print(rows[[length(rows)]], row.names = FALSE)

# Many groups: top_orderings() batched (6 groups) and searched (9 groups),
# test_orderings() searched (8 groups).
set.seed(7)
g6 <- factor(rep(paste0("t", 1:6), each = 8))
x6 <- matrix(rnorm(5000 * 48), 5000)
options(tavi.search = FALSE)
call <- bquote(announced(top_orderings(.(x6), groups = .(g6))))
rows[[length(rows) + 1L]] <- measure("top_orderings 5000 x 6 groups of 8 (batched)", call)
print(rows[[length(rows)]], row.names = FALSE)
options(tavi.search = NULL)
g9 <- factor(rep(paste0("t", 1:9), each = 3))
x9 <- matrix(rnorm(3000 * 27), 3000)
call <- bquote(announced(top_orderings(.(x9), groups = .(g9))))
rows[[length(rows) + 1L]] <- measure("top_orderings 3000 x 9 groups of 3 (searched)", call)
print(rows[[length(rows)]], row.names = FALSE)
g8 <- factor(rep(paste0("t", 1:8), each = 4))
x8 <- matrix(rnorm(1000 * 32), 1000)
x8[1:100, ] <- x8[1:100, ] + rep(0.5 * (as.integer(g8) - 1), each = 100)
call <- bquote(announced(test_orderings(.(x8), groups = .(g8), B = 199)))
rows[[length(rows) + 1L]] <- measure("test_orderings 1000 x 8 groups of 4, B = 199 (searched)", call)
print(rows[[length(rows)]], row.names = FALSE)

# Ten groups, as a whole expression set tested by mistake: 10 groups of 4,
# where many relabellings have no possible ordering, so that with 200
# covariates the pool is too small and the covariates draw on their own
# (the estimate's share of possible statistics decides that), and with
# 2000 it is not.
g10 <- factor(rep(paste0("t", 1:10), each = 4))
for (n10 in c(200L, 2000L)) {
  set.seed(3)
  x10 <- matrix(rnorm(n10 * 40), n10)
  x10[1:20, ] <- x10[1:20, ] + rep(0.5 * (as.integer(g10) - 1), each = 20)
  call <- bquote(announced(suppressWarnings(suppressMessages(
    test_orderings(.(x10), groups = .(g10), B = 19),
    classes = "tavi_message_untestable"))))
  rows[[length(rows) + 1L]] <- measure(sprintf("test_orderings %d x 10 groups of 4, B = 19 (searched)", n10), call)
  print(rows[[length(rows)]], row.names = FALSE)
}

# Counts: Poisson rows tie in many patterns, so most tie classes are too
# small to pool and fall back to draws of their own; the first estimate
# (all covariates one class) is short, so the word comes after the first
# pass, from the classes (the option at 1 s lets it through then only).
set.seed(4)
gc4 <- factor(rep(c("a", "b", "c", "d"), each = 10))
xc <- matrix(rpois(2000 * 40, 2), 2000)
options(tavi.long_call_seconds = 1)
call <- bquote(announced(test_orderings(.(xc), groups = .(gc4))))
rows[[length(rows) + 1L]] <- measure("test_orderings 2000 Poisson(2) x 4 groups of 10, B = 99 (small classes)", call)
print(rows[[length(rows)]], row.names = FALSE)
options(tavi.long_call_seconds = 0)

out <- do.call(rbind, rows)
cat("\n")
print(out, row.names = FALSE)
cat(sprintf("\nratio (measured / estimate): median %.2f, range %.2f to %.2f\n",
            stats::median(out$ratio), min(out$ratio), max(out$ratio)))
