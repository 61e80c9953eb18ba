# The stopped relabellings of test_orderings(null = "covariate") against the
# full draw on the same streams: pure-noise rows (continuous, whole numbers
# with many ties, Poisson(0.5) counts with 5 % missing under na = "pass"),
# 4 groups of 10. For each kind, the level of both p-values at 0.01, 0.05 and
# 0.1, how many rows stopped and the mean draws per row, and how the two
# p-values agree: the largest distance between their distribution functions
# (Kolmogorov-Smirnov) over all p and over p <= 0.1 (a stopped p-value is
# h / L, so near 1 it moves in steps: 1 whenever the first 10 draws all
# reach the data, about one noise row in 11), and the share of rows on the
# same side of 0.05.
# The full draw is the compiled tallies of all B relabellings of every row
# (the streams of the call's own seed), p = (1 + e) / (L + 1).
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/early-stop-level.R [rows] [B]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
nrow_kind <- if (length(args) >= 1L) as.integer(args[[1]]) else 20000L
B <- if (length(args) >= 2L) as.integer(args[[2]]) else 999L

sizes <- c(A = 10L, B = 10L, C = 10L, D = 10L)
N <- sum(sizes)
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
kinds <- list(
  continuous = function(n) matrix(rnorm(n * N), n),
  tied = function(n) matrix(round(rnorm(n * N)), n),
  counts_na = function(n) {
    x <- matrix(as.double(rpois(n * N, 0.5)), n)
    x[runif(length(x)) < 0.05] <- NA
    x
  })

full_draw <- function(x, res, seed) {
  ns <- asNamespace("Tavi")
  job <- ns$prepare_job(x, lpr, upr, groups, NULL, "pass", 1L, FALSE)
  problem <- ns$core_problem(job)
  n <- nrow(x)
  pooled <- ns$pool_chunk(job$input, 1L, n)$pooled
  threshold <- ns$tie_floor(res$score)
  tally <- matrix(0, n, 2)
  for (from in seq(1L, B, by = 100L)) {
    draws <- from:min(B, from + 99L)
    tally <- tally + ns$null_max(pooled, as.integer(sizes), NULL, NULL, seed, 1L, draws,
                                 problem, job$perms, nrow(job$perms), threshold)
  }
  (1 + tally[, 1]) / (tally[, 2] + 1)
}

cat(sprintf("stopped against full relabellings: %d pure-noise rows per kind, groups %s, B = %d\n",
            nrow_kind, paste(sizes, collapse = "/"), B))
cat(sprintf("%-11s %-8s %7s %7s %7s %8s %8s %7s %7s %9s %9s\n", "kind", "draws", "p<=0.01",
            "p<=0.05", "p<=0.1", "tested", "stopped", "mean L", "KS", "KS p<=.1", "same 0.05"))
for (name in names(kinds)) {
  set.seed(match(name, names(kinds)))
  x <- kinds[[name]](nrow_kind)
  set.seed(7)
  res <- suppressMessages(suppressWarnings(
    test_orderings(x, lpr, upr, groups = groups, B = B, null = "covariate", na = "pass")))
  set.seed(7)
  seed <- sample.int(.Machine$integer.max, 2L)
  full <- full_draw(x, res, seed)
  ok <- !is.na(res$p.value)
  p <- res$p.value[ok]
  f <- full[ok]
  ks <- suppressWarnings(stats::ks.test(p, f)$statistic)
  at <- sort(unique(c(p[p <= 0.1], f[f <= 0.1], 0.1)))
  ks_low <- max(abs(stats::ecdf(p)(at) - stats::ecdf(f)(at)))
  line <- function(label, v, extra) {
    cat(sprintf("%-11s %-8s %7.4f %7.4f %7.4f %8d %s\n", name, label, mean(v <= 0.01),
                mean(v <= 0.05), mean(v <= 0.1), length(v), extra))
  }
  line("stopped", p, sprintf("%8d %7.1f %7.4f %9.4f %9.4f", sum(p == 10 / res$null.size[ok]),
                            mean(res$null.size[ok]), ks, ks_low,
                            mean((p <= 0.05) == (f <= 0.05))))
  line("full", f, "")
}
