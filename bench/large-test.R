# test_orderings() with its defaults on covariates of 4 groups of 500
# (single-cell-sized groups), sequential: zero-heavy counts (about 70 %
# zeros, the rest small Poisson counts, so ties are many) and continuous
# values, a tenth of each with a planted ordering. One call per kind, timed
# with Sys.time().
#
#   R_LIBS=<lib> Rscript bench/large-test.R [ncov] [n]
#
# ncov defaults to 20000, n (the size of each group) to 500.
args <- commandArgs(trailingOnly = TRUE)
ncov <- if (length(args) >= 1) as.integer(args[1]) else 20000L
n <- if (length(args) >= 2) as.integer(args[2]) else 500L
suppressPackageStartupMessages(library(Tavi))
set.seed(2028)
sizes <- c(A = n, B = n, C = n, D = n)
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
planted <- seq_len(ncov) %% 10 == 0
shift <- rep(as.integer(groups) - 1L, each = sum(planted))
zero_heavy <- matrix(rpois(ncov * sum(sizes), 2) * rbinom(ncov * sum(sizes), 1, 0.35), ncov)
zero_heavy[planted, ] <- zero_heavy[planted, ] + rpois(sum(planted) * sum(sizes), 0.3 * shift)
continuous <- matrix(rnorm(ncov * sum(sizes)), ncov)
continuous[planted, ] <- continuous[planted, ] + 0.2 * shift
storage.mode(zero_heavy) <- "double"
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
cat(sprintf("%d covariates, 4 groups of %d, test_orderings() defaults, sequential\n", ncov, n))
for (kind in c("zero_heavy", "continuous")) {
  x <- get(kind)
  cat(sprintf("%-10s zeros %.2f\n", kind, mean(x == 0)))
  gc(FALSE)
  t0 <- Sys.time()
  res <- test_orderings(x, lpr, upr, groups = groups)
  s <- as.numeric(Sys.time() - t0, units = "secs")
  cat(sprintf("%-10s %.1f s (%.2f min); p <= 0.05: %d of %d\n", kind, s, s / 60,
              sum(res$p.value <= 0.05, na.rm = TRUE), nrow(res)))
  flush.console()
}
