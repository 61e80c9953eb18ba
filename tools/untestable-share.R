# The share of rows with no finite ordering under the default tables: rows
# whose every ordering scores -Inf, which test_orderings() and
# order_support() report as untestable. Continuous data (normal noise, no
# ties), k groups of n observations each. Run from the root of the checkout
# with Tavi installed:
#   R_LIBS=<your library> Rscript tools/untestable-share.R [rows per design]
# Results are written up in tools/README.md.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args)) as.integer(args[1]) else 1000L
ks <- c(3L, 4L, 5L, 6L, 8L)
ns <- c(2L, 3L, 5L, 10L)

set.seed(20261224)
share <- matrix(NA_real_, length(ks), length(ns), dimnames = list(paste(ks, "groups"), paste("n =", ns)))
for (i in seq_along(ks)) {
  for (j in seq_along(ns)) {
    k <- ks[i]
    n <- ns[j]
    groups <- factor(rep(LETTERS[seq_len(k)], each = n))
    x <- matrix(rnorm(rows * k * n), rows)
    # The best score of each row over all k! orderings: -Inf when none is
    # finite (the ordering is then NA).
    best <- top_orderings(x, groups = groups, top = 1)
    share[i, j] <- mean(is.na(best$ordering) | best$score == -Inf)
  }
}
cat(sprintf("Share of rows with no finite ordering, default tables, normal noise, %d rows per design\n\n", rows))
cat("| groups |", paste(colnames(share), collapse = " | "), "|\n")
cat("|---|", paste(rep("---", length(ns)), collapse = "|"), "|\n", sep = "")
for (i in seq_along(ks)) {
  cat("|", ks[i], "|", paste(sprintf("%.3f", share[i, ]), collapse = " | "), "|\n")
}
