# What the future backends cost by themselves on the parallel workload of
# r-layer.R (4 x 30, 4e5 covariates, 24 orderings, w = min(8, cores - 1)),
# with no scoring at all: the floor under any runner built on future.
#
#   Rscript bench/future-floor.R [--runs=5] [--sequential=2.45]
#
# multicore: this process holds the workload's 384 MB of input; w futures
#   each sleep sequential / w seconds (perfectly parallel work taking what
#   the sequential call takes in all) and return nothing, then the same
#   returning each worker's share of the scores (9.6 MB with w = 8).
# multisession: w workers; 56 futures that carry nothing (the runner's
#   default chunk count there), and the 384 MB of input sent as 56, 16 and
#   8 futures that return at once.
# Each line gives the median seconds and the best efficiency a runner could
# then reach: sequential / (seconds * w), against 0.6 (multicore) and 0.45
# (multisession). Needs future.
if (!requireNamespace("future", quietly = TRUE)) stop("this benchmark needs the future package")
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "5"))
sequential <- as.numeric(opt("sequential", "2.45"))
w <- min(8L, parallel::detectCores() - 1L)
input_doubles <- 4e5 * 120
result_doubles <- 4e5 * 24

# Launches the futures made by make(i), at most w in flight, and collects
# every value; returns the seconds taken.
drive <- function(n, make) {
  t0 <- proc.time()[["elapsed"]]
  fs <- vector("list", n)
  got <- logical(n)
  launched <- 0L
  while (!all(got)) {
    while (launched < n && launched - sum(got) < w) {
      launched <- launched + 1L
      fs[[launched]] <- make(launched)
    }
    for (i in which(!got & seq_len(n) <= launched)) {
      if (future::resolved(fs[[i]])) {
        future::value(fs[[i]])
        fs[i] <- list(NULL)
        got[i] <- TRUE
      }
    }
    Sys.sleep(0.002)
  }
  proc.time()[["elapsed"]] - t0
}
median_of <- function(f) {
  stats::median(vapply(seq_len(runs), function(r) {
    gc()
    f()
  }, numeric(1)))
}
report <- function(label, seconds, target) {
  cat(sprintf("  %-52s %6.3f s  best efficiency %.2f (target %.2f)\n", label, seconds,
              sequential / (seconds * w), target))
}

cat(sprintf("future %s, %d cores, w = %d, sequential call taken as %.2f s; medians of %d runs\n",
            format(packageVersion("future")), parallel::detectCores(), w, sequential, runs))

input <- stats::rnorm(input_doubles)
future::plan(future::multicore, workers = w)
invisible(future::value(future::future(NULL)))
share <- sequential / w
for (payload in c(0, result_doubles / w)) {
  t <- median_of(function() drive(w, function(i) {
    future::future({ Sys.sleep(share); numeric(payload) },
                   globals = list(share = share, payload = payload), seed = NULL)
  }))
  report(sprintf("multicore: %d x sleep %.3f s, returning %.1f MB each", w, share, 8 * payload / 1e6),
         t, 0.6)
}
future::plan(future::sequential)
rm(input)
invisible(gc())

future::plan(future::multisession, workers = w)
invisible(future::value(future::future(NULL)))
t <- median_of(function() drive(56L, function(i) future::future(NULL, globals = FALSE, seed = NULL)))
report("multisession: 56 futures that carry nothing", t, 0.45)
for (n in c(56L, 16L, 8L)) {
  pieces <- lapply(seq_len(n), function(i) stats::rnorm(input_doubles / n))
  t <- median_of(function() drive(n, function(i) {
    future::future(length(piece), globals = list(piece = pieces[[i]]), seed = NULL)
  }))
  report(sprintf("multisession: the 384 MB input sent as %d futures", n), t, 0.45)
}
future::plan(future::sequential)
