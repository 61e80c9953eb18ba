# test_orderings(null = "covariate") with every relabelling drawn against the
# same call stopping each covariate at its tenth exceedance: two installed
# builds, each timed in a fresh R process, the two sides alternating (and
# which goes first alternating too), on the workload of test-workload.R
# (12625 simulated covariates of 4 groups sized 19/36/23/12, a tenth with a
# planted ordering), sequential plan, one seed. Prints each side's times,
# their medians and ratio, the cost per covariate and relabelling drawn, and
# how the two sides' p-values agree: where a covariate's draws did not stop
# they are the same draws, so the same p-value; where they stopped, the
# stopped p-value 10 / L against the full draw's (1 + e) / (B + 1).
#
# Usage: Rscript bench/early-stop.R BEFORE_LIB AFTER_LIB [rounds] [B]
args <- commandArgs(trailingOnly = TRUE)
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]

if (length(args) >= 1L && args[[1]] == "--child") {
  # One timed call in this process: --child LIB OUT B
  .libPaths(c(args[[2]], .libPaths()))
  suppressPackageStartupMessages(library(Tavi))
  source(file.path(dirname(file_arg), "test-workload.R"))
  B <- as.integer(args[[4]])
  set.seed(1)
  time <- system.time(res <- suppressWarnings(
    test_orderings(x, lpr, upr, groups = groups, B = B, null = "covariate")))[["elapsed"]]
  saveRDS(list(time = time, res = res), args[[3]])
  quit(save = "no")
}

libs <- c(before = args[[1]], after = args[[2]])
rounds <- if (length(args) >= 3L) as.integer(args[[3]]) else 5L
B <- if (length(args) >= 4L) as.integer(args[[4]]) else 999L
out <- tempfile(fileext = ".rds")
secs <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(libs)))
last <- list()
for (i in seq_len(rounds)) {
  for (side in if (i %% 2 == 1) names(libs) else rev(names(libs))) {
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(file_arg, "--child", libs[[side]], out, B))
    stopifnot(status == 0L)
    got <- readRDS(out)
    secs[i, side] <- got$time
    if (!is.null(last[[side]])) stopifnot(identical(last[[side]], got$res))
    last[[side]] <- got$res
  }
  cat(sprintf("round %d: before %.2f s, after %.2f s\n", i, secs[i, 1], secs[i, 2]))
}
med <- apply(secs, 2, median)
before <- last$before
after <- last$after
ncov <- nrow(after)
drawn <- sum(after$null.size)
cat(sprintf("\nB = %d, %d covariates, %d rounds (same result every round on each side)\n",
            B, ncov, rounds))
cat(sprintf("median: before %.2f s, after %.2f s, ratio %.2fx (median of the rounds' ratios %.2fx)\n",
            med[[1]], med[[2]], med[[1]] / med[[2]], median(secs[, 1] / secs[, 2])))
cat(sprintf("relabellings drawn: before %.0f, after %.0f (%.2fx fewer); mean per covariate %.1f\n",
            sum(before$null.size), drawn, sum(before$null.size) / drawn, drawn / ncov))
cat(sprintf("cost per covariate and relabelling drawn: before %.2f us, after %.2f us\n",
            1e6 * med[[1]] / sum(before$null.size), 1e6 * med[[2]] / drawn))
full <- after$null.size == before$null.size
cat(sprintf("covariates drawn in full: %d, their p-values identical to the full draw's: %s\n",
            sum(full), identical(after$p.value[full], before$p.value[full])))
stopped <- !full
ratio <- after$p.value[stopped] / before$p.value[stopped]
cat(sprintf("stopped: %d; full-draw p of those at least 11 / (B + 1): %s; p stopped / p full: quartiles %s\n",
            sum(stopped), all(before$p.value[stopped] >= 11 / (B + 1)),
            paste(sprintf("%.3f", quantile(ratio, c(0.05, 0.25, 0.5, 0.75, 0.95))), collapse = " ")))
for (q in c(0.05, 0.1)) {
  cat(sprintf("q <= %.2f: before %d, after %d, both %d\n", q, sum(before$q.value <= q),
              sum(after$q.value <= q), sum(before$q.value <= q & after$q.value <= q)))
}
cat(sprintf("p <= 0.05: before %d, after %d, both %d\n", sum(before$p.value <= 0.05),
            sum(after$p.value <= 0.05), sum(before$p.value <= 0.05 & after$p.value <= 0.05)))
