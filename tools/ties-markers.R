# Zero-heavy markers: rows of 0 or Poisson(3) + 1, nonzero with probability
# .2/.2/.2/.6 in groups A/B/C/D (D the expressed group), beside as many noise
# rows nonzero with .2 everywhere. For each tie rule of test_orderings()
# (defaults otherwise: B = 99, pooled null), the share of marker rows with
# p <= 0.05 (power), of noise rows (level), the share of significant marker
# rows whose best ordering puts D last, and how many rows with varying values
# cannot be tested; Kruskal-Wallis (plain R, chi-squared approximation with
# the tie correction) for comparison.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/ties-markers.R [rows] [rules]
#   rows: marker rows per design (as many noise rows), default 1000
#   rules: comma-separated tie rules, default "random,plain"
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.integer(args[[1]]) else 1000L
rules <- if (length(args) >= 2L) strsplit(args[[2]], ",")[[1]] else c("random", "plain")

kruskal_p <- function(x, groups) {
  apply(x, 1, function(v) {
    r <- rank(v)
    N <- length(v)
    ties <- table(v)
    h <- 12 / (N * (N + 1)) * sum(tapply(r, groups, function(s) length(s) * mean(s)^2)) - 3 * (N + 1)
    corr <- 1 - sum(ties^3 - ties) / (N^3 - N)
    if (corr <= 0) return(NA_real_)
    stats::pchisq(h / corr, length(unique(groups)) - 1L, lower.tail = FALSE)
  })
}

marker_rows <- function(n, sizes, prob) {
  g <- rep(seq_along(sizes), sizes)
  on <- matrix(stats::runif(n * sum(sizes)) < rep(prob[g], each = n), n)
  x <- matrix(stats::rpois(n * sum(sizes), 3) + 1, n)
  x[!on] <- 0
  x
}

cat(sprintf("Zero-heavy markers: %d marker rows and %d noise rows per design, test_orderings() defaults\n",
            rows, rows))
cat(sprintf("%-12s %-7s %7s %7s %8s %8s %9s %8s\n", "sizes", "rule", "power", "D last",
            "noise", "KW", "untested", "seconds"))
for (sizes in list(c(10L, 10L, 10L, 10L), c(19L, 36L, 23L, 12L))) {
  names(sizes) <- LETTERS[1:4]
  groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
  set.seed(sum(sizes))
  x <- rbind(marker_rows(rows, sizes, c(.2, .2, .2, .6)), marker_rows(rows, sizes, rep(.2, 4)))
  marker <- rep(c(TRUE, FALSE), each = rows)
  varies <- apply(x, 1, function(v) length(unique(v)) > 1L)
  kw <- kruskal_p(x, groups)
  for (rule in rules) {
    set.seed(1)
    time <- system.time(res <- suppressMessages(suppressWarnings(
      test_orderings(x, groups = groups, ties = rule))))[["elapsed"]]
    sig <- marker & !is.na(res$p.value) & res$p.value <= 0.05
    cat(sprintf("%-12s %-7s %7.3f %7.3f %8.4f %8.3f %9d %8.1f\n", paste(sizes, collapse = "/"), rule,
                mean(sig[marker]), mean(grepl("<D$", res$ordering[sig])),
                mean(res$p.value[!marker] <= 0.05, na.rm = TRUE),
                mean(kw[marker] <= 0.05, na.rm = TRUE),
                sum(varies & is.na(res$p.value)), time))
  }
}
