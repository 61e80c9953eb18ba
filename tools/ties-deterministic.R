# The deterministic alternative to breaking ties at random, prototyped in
# plain R on the zero-heavy marker design of tools/ties-markers.R: ties
# compatible in either direction. An ordering's chain counts only the
# observations of the next group strictly below the chosen one, so a tie
# never rules a link out. For ordering p that is the plain score of the data
# with every tie broken in p's favour (a group later in p above an earlier
# one): x * (k + 1) + position of the column's group in p, which keeps every
# order between distinct values (whole numbers here). The statistic is the
# best such score over the orderings; its null comes from B relabellings of
# the columns (the same for every row, valid for each row on its own), and
# the p-value is (1 + #{T_b >= T_obs}) / (1 + #{T_b > -Inf}), as in
# test_orderings(). Compared with test_orderings(ties = "random",
# null = "covariate") at the same B.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/ties-deterministic.R [rows] [B]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.integer(args[[1]]) else 1000L
B <- if (length(args) >= 2L) as.integer(args[[2]]) else 99L

marker_rows <- function(n, sizes, prob) {
  g <- rep(seq_along(sizes), sizes)
  on <- matrix(stats::runif(n * sum(sizes)) < rep(prob[g], each = n), n)
  x <- matrix(stats::rpois(n * sum(sizes), 3) + 1, n)
  x[!on] <- 0
  x
}

# The best score over the orderings with ties compatible in either
# direction, and the index of the first ordering reaching it.
either_way <- function(x, g, perms) {
  k <- ncol(perms)
  best <- rep(-Inf, nrow(x))
  which_best <- rep(NA_integer_, nrow(x))
  for (p in seq_len(nrow(perms))) {
    pos <- match(seq_len(k), perms[p, ])
    s <- score_orderings(x * (k + 1) + rep(pos[g], each = nrow(x)), groups = g,
                         orderings = perms[p, , drop = FALSE], ties = "plain")[, 1]
    better <- which(s > -Inf & (best == -Inf | s > best + 1e-10 * pmax(1, abs(best))))
    best[better] <- s[better]
    which_best[better] <- p
  }
  list(best = best, index = which_best)
}

cat(sprintf("Ties compatible in either direction against ties broken at random: %d marker and %d noise rows, B = %d\n",
            rows, rows, B))
cat(sprintf("%-12s %-13s %7s %7s %8s %9s %8s\n", "sizes", "rule", "power", "D last", "noise",
            "untested", "seconds"))
for (sizes in list(c(10L, 10L, 10L, 10L), c(19L, 36L, 23L, 12L))) {
  k <- length(sizes)
  labels <- LETTERS[seq_len(k)]
  g <- rep(seq_len(k), sizes)
  set.seed(sum(sizes))
  x <- rbind(marker_rows(rows, sizes, c(.2, .2, .2, .6)), marker_rows(rows, sizes, rep(.2, 4)))
  marker <- rep(c(TRUE, FALSE), each = rows)
  varies <- apply(x, 1, function(v) length(unique(v)) > 1L)
  perms <- all_orderings(k)
  time <- system.time({
    obs <- either_way(x, g, perms)
    exceed <- numeric(nrow(x))
    drawn <- numeric(nrow(x))
    set.seed(7)
    for (b in seq_len(B)) {
      tb <- either_way(x[, sample(ncol(x)), drop = FALSE], g, perms)$best
      floor <- obs$best - 1e-10 * pmax(1, abs(obs$best))
      floor[obs$best == -Inf] <- Inf
      exceed <- exceed + (tb >= floor & tb > -Inf)
      drawn <- drawn + (tb > -Inf)
    }
    p <- (1 + exceed) / (1 + drawn)
    p[obs$best == -Inf] <- NA
  })[["elapsed"]]
  last <- perms[obs$index, k] == k
  sig <- marker & !is.na(p) & p <= 0.05
  cat(sprintf("%-12s %-13s %7.3f %7.3f %8.4f %9d %8.1f\n", paste(sizes, collapse = "/"), "either way",
              mean(sig[marker]), mean(last[sig]), mean(p[!marker] <= 0.05, na.rm = TRUE),
              sum(varies & is.na(p)), time))
  set.seed(1)
  time <- system.time(res <- suppressMessages(suppressWarnings(
    test_orderings(x, groups = labels[g], B = B, null = "covariate"))))[["elapsed"]]
  sig <- marker & !is.na(res$p.value) & res$p.value <= 0.05
  cat(sprintf("%-12s %-13s %7.3f %7.3f %8.4f %9d %8.1f\n", paste(sizes, collapse = "/"), "random",
              mean(sig[marker]), mean(grepl("<D$", res$ordering[sig])),
              mean(res$p.value[!marker] <= 0.05, na.rm = TRUE),
              sum(varies & is.na(res$p.value)), time))
}
