# The level of test_orderings() on data as it comes: pure-noise rows of
# different kinds side by side in one call, so that the pooled null meets
# many tie patterns at once. For each kind of row, the share of p <= 0.05
# (among the rows that can be tested) under both nulls; it should be at most
# 0.05 up to simulation error (0.06 is the bar), whatever the other rows are.
#
# Designs (4 groups of 10, the tables of log(s / (n + 1))):
#   poisson90    10 % continuous rows among 90 % Poisson(0.5) counts
#   half         50 % continuous, 50 % Poisson(0.5)
#   limit        50 % continuous, 50 % with about 40 % of the values at a
#                detection limit (normal values cut at their 40 % quantile)
#   missing      50 % continuous, 50 % continuous with 5 % missing values,
#                na = "pass"
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/null-level.R [rows] [B] [ties]
#   ties: the tie rule, "random" (the default) or "plain"
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
nrow_total <- if (length(args) >= 1L) as.integer(args[[1]]) else 20000L
B <- if (length(args) >= 2L) as.integer(args[[2]]) else 99L
ties <- if (length(args) >= 3L) args[[3]] else "random"

sizes <- c(A = 10L, B = 10L, C = 10L, D = 10L)
N <- sum(sizes)
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))

continuous <- function(n) matrix(rnorm(n * N), n)
design <- function(name) {
  n_other <- if (name == "poisson90") round(0.9 * nrow_total) else nrow_total / 2
  other <- switch(name,
    poisson90 = , half = matrix(rpois(n_other * N, 0.5), n_other),
    limit = pmax(continuous(n_other), qnorm(0.4)),
    missing = {
      x <- continuous(n_other)
      x[runif(length(x)) < 0.05] <- NA
      x
    })
  kind_other <- switch(name, poisson90 = , half = "poisson", limit = "at limit",
                       missing = "5 % NA")
  list(x = rbind(continuous(nrow_total - n_other), other),
       kind = c(rep("continuous", nrow_total - n_other), rep(kind_other, n_other)))
}

cat(sprintf("test_orderings() level: %d pure-noise rows per design, groups %s, B = %d, ties = \"%s\"\n",
            nrow_total, paste(sizes, collapse = "/"), B, ties))
cat(sprintf("%-10s %-10s %-11s %6s %8s %9s %9s %8s\n", "design", "null", "rows", "n",
            "untested", "p<=0.05", "p<=0.01", "seconds"))
for (name in c("poisson90", "half", "limit", "missing")) {
  set.seed(match(name, c("poisson90", "half", "limit", "missing")))
  d <- design(name)
  for (null in c("pooled", "covariate")) {
    set.seed(100)
    time <- system.time(res <- suppressMessages(suppressWarnings(
      test_orderings(d$x, lpr, upr, groups = groups, B = B, null = null, na = "pass",
                     ties = ties))))
    for (kind in unique(d$kind)) {
      p <- res$p.value[d$kind == kind]
      cat(sprintf("%-10s %-10s %-11s %6d %8d %9.4f %9.4f %8.1f\n", name, null, kind,
                  length(p), sum(is.na(p)), mean(p <= 0.05, na.rm = TRUE),
                  mean(p <= 0.01, na.rm = TRUE), time[["elapsed"]]))
    }
  }
}
