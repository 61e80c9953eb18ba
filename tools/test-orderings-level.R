# A longer look at the level of test_orderings() than the tests can afford:
# pure-noise covariates of unequal groups, both nulls, the share of p-values
# at or below 0.01, 0.05 and 0.1. Tie-free data (normal values) and tied data
# (values rounded to whole numbers) side by side: both nulls should hold
# their level on both (the pooled null pools within tie classes). See
# tools/null-level.R for rows of different kinds in one call.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/test-orderings-level.R [ncov]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
ncov <- if (length(args)) as.integer(args[[1]]) else 20000L

sizes <- c(A = 19L, B = 36L, C = 23L, D = 12L)
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))

set.seed(7)
smooth <- matrix(rnorm(ncov * sum(sizes)), ncov)
tied <- round(smooth)
cat(sprintf("%d pure-noise covariates, groups %s\n", ncov, paste(sizes, collapse = "/")))
cat(sprintf("%-10s %-10s %5s %8s %8s %8s %8s\n", "data", "null", "B", "p<=0.01", "p<=0.05",
            "p<=0.1", "seconds"))
for (data in c("tie-free", "tied")) {
  x <- if (data == "tied") tied else smooth
  for (null in c("covariate", "pooled")) {
    B <- if (null == "pooled") 10L else 199L
    set.seed(8)
    time <- system.time(res <- suppressWarnings(
      test_orderings(x, lpr, upr, groups = groups, B = B, null = null)))[["elapsed"]]
    p <- res$p.value
    cat(sprintf("%-10s %-10s %5d %8.4f %8.4f %8.4f %8.1f\n", data, null, B, mean(p <= 0.01),
                mean(p <= 0.05), mean(p <= 0.1), time))
  }
}
