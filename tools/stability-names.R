# Whether test_orderings()'s stability depends on the groups' names: the
# same data with the groups A, B, C, D renamed D, C, B, A (so that group
# numbers, and the order of the orderings, change), after the same seed.
# Reports the mean of |stability(original) - stability(renamed)| over the
# rows, and the mean stability. Zero-heavy counts and rounded normal values,
# 4 groups of 10.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/stability-names.R [rows] [S] [rules]
#   rules: comma-separated tie rules, default "random,either,plain"
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.integer(args[[1]]) else 2000L
S <- if (length(args) >= 2L) as.integer(args[[2]]) else 50L
rules <- if (length(args) >= 3L) strsplit(args[[3]], ",")[[1]] else c("random", "either", "plain")

groups <- rep(LETTERS[1:4], each = 10)
renamed <- c(A = "D", B = "C", C = "B", D = "A")[groups]
set.seed(4)
designs <- list(
  "counts, Poisson(1) + group shift" = matrix(rpois(rows * 40, rep(c(0.6, 0.8, 1, 1.5), each = 10 * rows)), rows),
  "normal, rounded to 0.5" = matrix(round(2 * rnorm(rows * 40, rep(c(0, 0.3, 0.6, 0.9), each = 10 * rows))) / 2, rows))
cat(sprintf("Stability on renaming the groups: %d rows, S = %d, B = 19\n", rows, S))
cat(sprintf("%-34s %-7s %12s %12s\n", "design", "ties", "mean change", "mean stab."))
for (name in names(designs)) {
  x <- designs[[name]]
  for (rule in rules) {
    set.seed(9)
    a <- suppressMessages(suppressWarnings(test_orderings(x, groups = groups, B = 19, stability = S, ties = rule)))
    set.seed(9)
    b <- suppressMessages(suppressWarnings(test_orderings(x, groups = renamed, B = 19, stability = S, ties = rule)))
    cat(sprintf("%-34s %-7s %12.4f %12.3f\n", name, rule, mean(abs(a$stability - b$stability), na.rm = TRUE),
                mean(a$stability, na.rm = TRUE)))
  }
}
