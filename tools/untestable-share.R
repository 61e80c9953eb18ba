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

# Counts and zeros, where ties add to it: the same share on Poisson(2)
# counts and on zero-heavy values (0, or Poisson(3) + 1 with probability
# 0.2), under both tie rules. With ties broken at random ("random", the
# default) a row of counts is as testable as a row of distinct values unless
# all its values are equal; with "plain" ties between neighbouring groups
# rule chains out.
tied <- list("Poisson(2)" = function(m) matrix(rpois(m, 2), ncol = 1),
             "zero-heavy" = function(m) matrix(ifelse(runif(m) < 0.2, rpois(m, 3) + 1, 0), ncol = 1))
ks2 <- c(3L, 4L, 5L, 6L)
cat(sprintf("\nShare of rows with no finite ordering on counts (%d rows per design); in brackets the share whose values are all equal\n\n", rows))
cat("| data | ties | groups |", paste(paste("n =", ns), collapse = " | "), "|\n")
cat("|---|---|---|", paste(rep("---", length(ns)), collapse = "|"), "|\n", sep = "")
for (d in names(tied)) {
  for (rule in c("random", "plain")) {
    for (k in ks2) {
      cells <- character(length(ns))
      for (j in seq_along(ns)) {
        n <- ns[j]
        set.seed(k * 100 + n)
        x <- matrix(tied[[d]](rows * k * n), rows)
        groups <- factor(rep(LETTERS[seq_len(k)], each = n))
        set.seed(1)
        best <- top_orderings(x, groups = groups, top = 1, ties = rule)
        flat <- apply(x, 1, function(v) length(unique(v)) == 1L)
        cells[j] <- sprintf("%.3f (%.3f)", mean(is.na(best$ordering) | best$score == -Inf), mean(flat))
      }
      cat("|", d, "|", rule, "|", k, "|", paste(cells, collapse = " | "), "|\n")
    }
  }
}
