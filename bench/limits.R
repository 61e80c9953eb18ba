# What used to run for minutes or hours unasked, timed now.
#
# search:  top_orderings(top = 1) on 12 groups of 10 observations, 1000 noise
#          covariates (several seeds): seconds, and how many covariates
#          overflowed the search's near ties and were searched again
#          (search_again()), and how many were scored in full (none should).
# top:     top_orderings(top = 20000) on one covariate of 8 groups of 3
#          (40320 orderings), which was quadratic in `top`: seconds at
#          top = 5000, 10000, 20000, beside the same columns added to the
#          frame one at a time, as they were before.
# names:   ordering names of all orderings of 9 groups in a fresh process,
#          and score_orderings() on one covariate of 9 groups.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/limits.R [search|top|names|all] [seeds]
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[[1]] else "all"
seeds <- if (length(args) >= 2L) seq_len(as.integer(args[[2]])) else 1:3
suppressMessages(library(Tavi))
ns <- asNamespace("Tavi")

if (mode %in% c("search", "all")) {
  again <- 0L
  full <- 0L
  trace("search_again", tracer = quote(again <<- again + 1L), print = FALSE, where = ns)
  trace("core_rescan", tracer = quote(full <<- full + 1L), print = FALSE, where = ns)
  for (seed in seeds) {
    set.seed(seed)
    k <- 12L
    x <- matrix(rnorm(1000 * k * 10), 1000)
    g <- rep(sprintf("G%02d", seq_len(k)), each = 10)
    again <- 0L
    full <- 0L
    t <- system.time(res <- top_orderings(x, groups = g, top = 1))[["elapsed"]]
    cat(sprintf("search: seed %d, 12 x 10, 1000 covariates, top 1: %.1f s, %d searched again, %d scored in full, %d with ties\n",
                seed, t, again, full, sum(res$n_best > 1, na.rm = TRUE)))
  }
  untrace("search_again", where = ns)
  untrace("core_rescan", where = ns)
}

if (mode %in% c("top", "all")) {
  set.seed(1)
  x <- matrix(rnorm(24), 1)
  g <- rep(LETTERS[1:8], each = 3)
  for (top in c(5000, 10000, 20000)) {
    t <- system.time(res <- top_orderings(x, groups = g, top = top))[["elapsed"]]
    # The frame as it was built before, one column at a time, for the ratio.
    plain <- as.data.frame(res)[1:6]
    old <- system.time(for (nm in names(res)[-(1:6)]) plain[[nm]] <- res[[nm]])[["elapsed"]]
    cat(sprintf("top: 8 x 3, one covariate, top = %d: %.2f s, %d columns (the columns added one at a time: %.2f s)\n",
                top, t, ncol(res), old))
  }
}

if (mode %in% c("names", "all")) {
  g <- rep(sprintf("G%02d", 1:9), each = 2)
  p <- all_orderings(9)
  t <- system.time(nm <- ns$ordering_names(p, sprintf("G%02d", 1:9)))[["elapsed"]]
  cat(sprintf("names: 9! names of 9 labels G01..G09: %.1f s\n", t))
  t <- system.time(s <- score_orderings(matrix(rnorm(18), 1), groups = g))[["elapsed"]]
  cat(sprintf("names: score_orderings(), one covariate of 9 groups of 2 (names made again): %.1f s\n", t))
}
