# The family-wise error rate of test_orderings(fwer = TRUE) under the
# complete null, where many covariates cannot be tested: 5 groups of 2
# (continuous noise: about half the rows have no finite ordering with the
# default tables) and 5 groups of 3 of Poisson(2) counts. Per replicate one
# call on `rows` rows; the share of replicates in which any covariate has
# fwer <= 0.10 (and 0.05) estimates the FWER, which should be at most the
# level up to simulation error.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/maxt-level.R [replicates] [rows] [B] [rules]
#   rules: comma-separated tie rules, default "random,either,plain"
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 150L
rows <- if (length(args) >= 2L) as.integer(args[[2]]) else 300L
B <- if (length(args) >= 3L) as.integer(args[[3]]) else 199L
rules <- if (length(args) >= 4L) strsplit(args[[4]], ",")[[1]] else c("random", "either", "plain")

designs <- list(
  "5 x 2 normal" = list(n = 2L, make = function(m) matrix(rnorm(m * 10), m)),
  "5 x 3 Poisson(2)" = list(n = 3L, make = function(m) matrix(rpois(m * 15, 2), m)))
cat(sprintf("maxT under the complete null: %d replicates of %d rows, B = %d\n", reps, rows, B))
cat(sprintf("%-18s %-7s %10s %10s %10s %8s\n", "design", "ties", "untested", "FWER.10", "FWER.05", "seconds"))
for (name in names(designs)) {
  d <- designs[[name]]
  groups <- factor(rep(LETTERS[1:5], each = d$n))
  for (rule in rules) {
    set.seed(2026)
    hit10 <- hit05 <- logical(reps)
    untested <- numeric(reps)
    time <- system.time(for (r in seq_len(reps)) {
      x <- d$make(rows)
      res <- suppressMessages(suppressWarnings(
        test_orderings(x, groups = groups, B = B, fwer = TRUE, ties = rule)))
      hit10[r] <- any(res$fwer <= 0.10, na.rm = TRUE)
      hit05[r] <- any(res$fwer <= 0.05, na.rm = TRUE)
      untested[r] <- mean(is.na(res$p.value))
    })[["elapsed"]]
    cat(sprintf("%-18s %-7s %10.3f %10.3f %10.3f %8.1f\n", name, rule, mean(untested),
                mean(hit10), mean(hit05), time))
  }
}
