# What test_orderings() costs next to the core alone: B = 1000 relabellings
# with null = "covariate" on 12625 covariates of 4 groups sized 19/36/23/12
# (the shape of a well-known leukaemia expression set; values simulated
# here), all 24 orderings. Measured side by side in one run:
#   - B taviccore() calls on the same data, rows sorted once beforehand;
#   - test_orderings() on a sequential plan (target: at most 1.1x that), and
#     its time per covariate and relabelling;
#   - test_orderings() on a multicore plan of 8 workers (target: at least 5x
#     faster than sequential), checked to give the identical data frame;
#   - R's memory high-water mark during the sequential call, next to the
#     size of the data and of the result.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/test-orderings.R [B] [workers] [rounds]
# With workers = 0 the multicore runs are left out, so that more rounds fit
# in the time; the ratio is then also given as the median of the rounds'
# own ratios, which a machine whose speed drifts from minute to minute moves
# less than the ratio of the medians.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
B <- if (length(args) >= 1L) as.integer(args[[1]]) else 1000L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else 8L
rounds <- if (length(args) >= 3L) as.integer(args[[3]]) else 3L

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(file_arg[1]), "test-workload.R"))

cat(sprintf("test_orderings bench: %d covariates, groups %s, B = %d, %d orderings\n",
            ncov, paste(sizes, collapse = "/"), B, factorial(length(sizes))))

# The core alone: the same inputs test_orderings() hands it, built once.
job <- Tavi:::prepare_job(x, lpr, upr, groups, NULL, "error", 1L, FALSE)
problem <- Tavi:::core_problem(job)
rows <- Tavi:::gather_sorted(job$input$x, job$input$cols, 1L, ncov)
perms <- job$perms
core_calls <- function() {
  system.time(for (b in seq_len(B)) {
    taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
              problem$maxsize, ncov, perms, 0L)
  })[["elapsed"]]
}
run_test <- function(plan) {
  future::plan(plan)
  on.exit(future::plan(future::sequential))
  set.seed(1)
  time <- system.time(res <- test_orderings(x, lpr, upr, groups = groups, B = B,
                                            null = "covariate"))[["elapsed"]]
  list(time = time, res = res)
}

# R's high-water mark (gc() "max used") above the level before the call;
# garbage not yet collected counts too, so score_orderings() on the same data
# is measured the same way for comparison.
peak <- function(expr) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2])
  force(expr)
  sum(gc()[, 6]) - base
}
score_mb <- peak(score_orderings(x, lpr, upr, groups = groups))
seq_run <- NULL
peak_mb <- peak(seq_run <- run_test(future::sequential))
seq_res <- seq_run$res

# Rounds of the three side by side, so that a change in the machine's load
# reaches all of them; medians over the rounds.
times <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("core", "sequential", "multicore")))
for (r in seq_len(rounds)) {
  times[r, "core"] <- core_calls()
  s <- if (r == 1L) seq_run else run_test(future::sequential)
  stopifnot(identical(s$res, seq_res))
  times[r, "sequential"] <- s$time
  if (workers > 0L) {
    m <- run_test(future::tweak(future::multicore, workers = workers))
    stopifnot(identical(m$res, seq_res))
    times[r, "multicore"] <- m$time
  }
  cat(sprintf("round %d: core %.1f s, sequential %.1f s (%.2fx), multicore %.1f s (%.2fx faster)\n",
              r, times[r, 1], times[r, 2], times[r, 2] / times[r, 1], times[r, 3],
              times[r, 2] / times[r, 3]))
}
core_time <- stats::median(times[, "core"])
seq_time <- stats::median(times[, "sequential"])
par_time <- stats::median(times[, "multicore"])

mb <- function(bytes) bytes / 2^20
cat(sprintf("medians of %d rounds:\n", rounds))
cat(sprintf("%-38s %8.1f s\n", sprintf("%d taviccore() calls", B), core_time))
cat(sprintf("%-38s %8.1f s   %.2fx the core calls (target <= 1.1x); %.2f us per covariate and relabelling\n",
            "test_orderings(), sequential", seq_time, seq_time / core_time,
            1e6 * seq_time / (as.double(ncov) * B)))
if (workers > 0L) {
  cat(sprintf("%-38s %8.1f s   %.2fx faster than sequential (target >= 5x)\n",
              sprintf("test_orderings(), multicore x %d", workers), par_time,
              seq_time / par_time))
} else {
  ratios <- times[, "sequential"] / times[, "core"]
  cat(sprintf("median of the rounds' ratios: %.3f (quartiles %.3f-%.3f)\n", stats::median(ratios),
              stats::quantile(ratios, 0.25), stats::quantile(ratios, 0.75)))
}
cat(sprintf("memory: data %.1f MB, result %.1f MB; R's high-water mark above the start: %.1f MB (score_orderings() on the same data: %.1f MB)\n",
            mb(object.size(x)), mb(object.size(seq_res)), peak_mb, score_mb))
cat(sprintf("p <= 0.05: %.3f of the planted, %.3f of the rest; BH q <= 0.1 finds %d (%d planted)\n",
            mean(seq_res$p.value[planted] <= 0.05), mean(seq_res$p.value[!planted] <= 0.05),
            sum(seq_res$q.value <= 0.1), sum(seq_res$q.value <= 0.1 & planted)))
