# test_orderings() with its defaults on zero-heavy covariates (values 0 or
# Poisson(3) + 1, nonzero with probability 0.2), 4 groups of 50, sequential:
# the elapsed seconds of one call, with the tie rule given. Under "plain"
# almost every covariate falls into a small tie class and draws 1999
# relabellings of its own; under "random" the rows without missing values
# share one null.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/ties-speed.R [rows] [rule]
#   rule: "random", "plain", or "default" (the call without `ties`, for a
#   build that has no such argument)
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.numeric(args[[1]]) else 1e5
rule <- if (length(args) >= 2L) args[[2]] else "random"
set.seed(1)
N <- 200
x <- matrix(rpois(rows * N, 3) + 1, rows)
x[matrix(runif(rows * N) >= 0.2, rows)] <- 0
groups <- rep(LETTERS[1:4], each = 50)
set.seed(2)
time <- system.time(res <- suppressMessages(suppressWarnings(
  if (rule == "default") test_orderings(x, groups = groups) else
    test_orderings(x, groups = groups, ties = rule))))[["elapsed"]]
cat(sprintf("%g rows x 4 x 50 zero-heavy, rule %s: %.1f s, %d untestable, %d at p <= 0.05\n",
            rows, rule, time, sum(is.na(res$p.value)), sum(res$p.value <= 0.05, na.rm = TRUE)))
