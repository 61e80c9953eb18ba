# Is a less lumpy statistic than the best score worth having in
# test_orderings()? The best score takes few distinct values (a maximum of
# sums of a few table entries), so relabellings often tie with the data and
# p-values are conservative. Candidates, each tested by its own per-covariate
# relabellings (the same relabellings for all):
#   best      the best score (what test_orderings() uses)
#   tiebreak  the best score, ties broken by the runner-up's gap (best + 1e-4 x gap)
#   logsum    log of the sum of exp(score) over the orderings (smooth in every score)
# Run from the root of the checkout with Tavi installed:
#   R_LIBS=<your library> Rscript tools/smoother-statistic.R [rows per design]
# Results are written up in tools/README.md.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args)) as.integer(args[1]) else 1000L
B <- 199L
n <- 10L
g <- factor(rep(LETTERS[1:4], each = n))
N <- length(g)

statistics <- function(s) {
  s[is.na(s)] <- -Inf
  srt <- t(apply(s, 1, sort, decreasing = TRUE))
  top <- srt[, 1]
  # The runner-up's gap, at most 50 down, moves the best score by at most
  # 0.005: less than any difference between two distinct best scores (sums
  # of logs of ratios of small counts), so it only orders the ties.
  gap <- pmax(srt[, 2] - top, -50)
  gap[!is.finite(gap)] <- -50
  m <- ifelse(is.finite(top), top, 0)
  list(best = top, tiebreak = top + 1e-4 * gap,
       logsum = m + log(rowSums(exp(s - m))))
}

p_values <- function(x) {
  obs <- statistics(score_orderings(x, groups = g))
  # B relabellings of every row, stacked: row r of draw b is x[r, perm].
  null <- x[rep(seq_len(nrow(x)), B), , drop = FALSE]
  for (i in seq_len(nrow(null))) null[i, ] <- null[i, sample.int(N)]
  ns <- statistics(score_orderings(null, groups = g))
  out <- lapply(names(obs), function(k) {
    t0 <- obs[[k]]
    tb <- matrix(ns[[k]], nrow(x), B)
    tol <- 1e-10 * pmax(1, abs(t0))
    ge <- rowSums(tb >= t0 - tol | (t0 == -Inf & tb == -Inf))
    list(p = (1 + ge) / (B + 1), distinct = length(unique(signif(tb[is.finite(tb)], 10))))
  })
  names(out) <- names(obs)
  out
}

designs <- list(
  "noise" = c(0, 0, 0, 0),
  "steps of 0.5 SD along A<B<C<D" = c(0, 0.5, 1, 1.5),
  "D 1.5 SD above A = B = C" = c(0, 0, 0, 1.5),
  "B<D<A<C, steps of 1 SD" = c(2, 0, 3, 1),
  "B<D<A<C, steps of 0.5 SD" = c(1, 0, 1.5, 0.5)
)
set.seed(77)
cat(sprintf("4 groups of 10, %d rows per design, B = %d relabellings per row\n\n", rows, B))
cat(sprintf("%-30s %-9s %8s %8s %8s %15s\n", "design", "statistic", "p<=0.01", "p<=0.05",
            "p<=0.1", "distinct nulls"))
for (name in names(designs)) {
  x <- matrix(rnorm(rows * N), rows) + matrix(rep(designs[[name]], each = n), rows, N, byrow = TRUE)
  res <- p_values(x)
  for (k in names(res)) {
    p <- res[[k]]$p
    cat(sprintf("%-30s %-9s %8.3f %8.3f %8.3f %15d\n", name, k, mean(p <= 0.01),
                mean(p <= 0.05), mean(p <= 0.1), res[[k]]$distinct))
  }
}
