# The cluster plan next to sequential and multisession, on the same workers
# count, end to end:
#
#   R_LIBS=<lib with Tavi> Rscript bench/cluster.R [--runs=3] [--B=1000] [--workers=4]
#                                                  [--only=test,score] [--profile]
#
# test:  test_orderings() with B relabellings on 12625 covariates of 4 groups
#        sized 19/36/23/12 (values simulated as in bench/test-orderings.R), all
#        24 orderings: sequential, cluster (`workers` localhost workers) and
#        multisession (`workers`). Efficiency = sequential / (time x workers);
#        target for cluster: at least 0.6.
# score: score_orderings() on 4 groups x 30, 4e5 covariates, 24 orderings
#        (the parallel workload of bench/r-layer.R): cluster against
#        multisession; target: cluster within 1.3x of multisession.
# --profile: one more cluster call of each, under Rprof, and the share of this
#        process's samples spent in serialize().
#
# Plans are set up (and one empty future resolved on them) before timing,
# so worker start-up is not counted. Every timed result is checked to be
# identical to the sequential one. Medians of `runs`; plans alternate within
# a run.
suppressPackageStartupMessages(library(Tavi))
if (!requireNamespace("future", quietly = TRUE)) stop("this benchmark needs the future package")
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "3"))
B <- as.integer(opt("B", "1000"))
workers <- as.integer(opt("workers", "4"))
only <- strsplit(opt("only", "test,score"), ",")[[1]]
profile <- "--profile" %in% args

cat(sprintf("Tavi %s, future %s, parallelly %s, R %s; %d cores, load average %s\n",
            packageVersion("Tavi"), packageVersion("future"), packageVersion("parallelly"),
            getRversion(), parallel::detectCores(),
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))

# test_orderings() workload (as bench/test-orderings.R).
set.seed(2026)
sizes <- c(ALL_B = 19L, ALL_T = 36L, AML = 23L, OTHER = 12L)
ncov <- 12625L
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
x <- matrix(rnorm(ncov * sum(sizes)), ncov,
            dimnames = list(sprintf("probe%05d", seq_len(ncov)), NULL))
planted <- seq_len(ncov) %% 10 == 0
x[planted, ] <- x[planted, ] + rep(0.8 * (as.integer(groups) - 1), each = sum(planted))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
test_call <- function() {
  set.seed(1)
  test_orderings(x, lpr, upr, groups = groups, B = B)
}

# score_orderings() workload (the parallel one of bench/r-layer.R).
score_case <- local({
  set.seed(1)
  k <- 4L
  n <- 30L
  data <- lapply(seq_len(k), function(g) matrix(round(rnorm(4e5 * n, mean = g / 4), 2), nrow = 4e5))
  names(data) <- LETTERS[seq_len(k)]
  list(data = data, lpr = lapply(rep(n, k), function(m) log(seq_len(m) / (m + 1))),
       upr = lapply(rep(n, k), function(m) log((m + 1 - 0:m) / (m + 1))))
})
score_call <- function() score_orderings(score_case$data, score_case$lpr, score_case$upr)

plans <- list(
  sequential = function() future::plan(future::sequential),
  cluster = function() future::plan(future::cluster, workers = rep("localhost", workers)),
  multisession = function() future::plan(future::multisession, workers = workers)
)
use_plan <- function(name) {
  plans[[name]]()
  invisible(future::value(future::future(NULL)))
}

time_it <- function(call) {
  invisible(gc())
  t <- system.time(res <- call())[["elapsed"]]
  list(time = t, res = res)
}

serialize_share <- function(call) {
  out <- tempfile()
  Rprof(out, interval = 0.01)
  call()
  Rprof(NULL)
  s <- summaryRprof(out)$by.total
  at <- match("\"serialize\"", rownames(s))
  total <- s[1L, "total.time"]
  unlink(out)
  if (is.na(at)) 0 else s[at, "total.time"] / total
}

bench_one <- function(label, call, names) {
  times <- matrix(NA_real_, runs, length(names), dimnames = list(NULL, names))
  reference <- NULL
  for (r in seq_len(runs)) {
    for (p in names) {
      use_plan(p)
      got <- time_it(call)
      if (is.null(reference)) reference <- got$res
      if (!identical(got$res, reference)) stop(sprintf("%s: %s result differs", label, p))
      times[r, p] <- got$time
    }
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf("\n%s, medians of %d runs (seconds; all runs: %s)\n", label, runs,
              paste(apply(round(times, 2), 2, paste, collapse = "/"), collapse = ", ")))
  for (p in names) {
    eff <- if ("sequential" %in% names && p != "sequential") {
      sprintf("  efficiency %.2f", med[["sequential"]] / (med[[p]] * workers))
    } else ""
    cat(sprintf("  %-13s %7.2f%s\n", p, med[[p]], eff))
  }
  if (all(c("cluster", "multisession") %in% names)) {
    cat(sprintf("  cluster / multisession %.2f\n", med[["cluster"]] / med[["multisession"]]))
  }
  if (profile) {
    use_plan("cluster")
    cat(sprintf("  cluster, share of this process's profile in serialize(): %.0f %%\n",
                100 * serialize_share(call)))
  }
  invisible(med)
}

if ("test" %in% only) {
  bench_one(sprintf("test_orderings(B = %d), 12625 x (19/36/23/12), %d workers", B, workers),
            test_call, c("sequential", "cluster", "multisession"))
}
if ("score" %in% only) {
  bench_one(sprintf("score_orderings(), 4e5 x (4 x 30), %d workers", workers),
            score_call, c("sequential", "cluster", "multisession"))
}
future::plan(future::sequential)
