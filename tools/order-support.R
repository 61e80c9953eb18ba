# order_support() by simulation: the error rate over a genome, the level on
# a complete null, the pair test against pairwise Wilcoxon tests, its
# symmetry in the group sizes, orderings against the settled pairs, cycles,
# and the time of the defaults on a genome-sized job. Run from the root of
# the checkout with Tavi installed:
#   R_LIBS=<your library> Rscript tools/order-support.R [part ...]
# parts: genome null wilcoxon symmetry location support dice time (default: all).
# Results are written up in tools/README.md.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
parts <- if (length(args)) args else c("genome", "null", "wilcoxon", "symmetry", "location",
                                       "support", "dice", "time")
LEVEL <- 0.05

# The settled relations of a result as a list of c(low, high) label pairs.
relations <- function(partial) {
  lapply(strsplit(ifelse(is.na(partial), "", partial), ", ", fixed = TRUE), function(r) {
    lapply(strsplit(r, "<", fixed = TRUE), identity)
  })
}
# Whether each settled relation of each row is true for group locations
# `loc` (a rows x groups matrix, named columns): low strictly below high.
false_relation <- function(partial, loc) {
  rel <- relations(partial)
  vapply(seq_along(rel), function(i) {
    any(vapply(rel[[i]], function(ab) !(loc[i, ab[1]] < loc[i, ab[2]]), logical(1)))
  }, logical(1))
}
# Rows whose `ordering` contradicts a settled relation.
contradictions <- function(res) {
  rel <- relations(res$partial)
  sum(vapply(seq_len(nrow(res)), function(i) {
    o <- res$ordering[i]
    if (is.na(o) || !length(rel[[i]])) return(FALSE)
    at <- strsplit(o, "<", fixed = TRUE)[[1]]
    any(vapply(rel[[i]], function(ab) match(ab[1], at) > match(ab[2], at), logical(1)))
  }, logical(1)))
}

# Pairwise Wilcoxon tests of every pair (stats::wilcox.test, exact where it
# is exact) and Holm within the row, each row's smallest adjusted p-value
# compared with `alpha`: whether any pair is settled.
wilcoxon_settles <- function(x, groups, alpha) {
  labels <- levels(groups)
  pairs <- t(combn(length(labels), 2))
  apply(x, 1, function(v) {
    p <- apply(pairs, 1, function(ab) {
      suppressWarnings(stats::wilcox.test(v[groups == labels[ab[1]]],
                                          v[groups == labels[ab[2]]])$p.value)
    })
    any(stats::p.adjust(p, "holm") <= alpha)
  })
}
# The share of true pairs each row settles (`loc` as above, pairs of equal
# locations left out) and whether it settles all of them, for order_support()
# and for pairwise Wilcoxon + Holm at the same level, without a screen.
true_pairs <- function(x, groups, loc) {
  labels <- levels(groups)
  pairs <- t(combn(length(labels), 2))
  truth <- apply(pairs, 1, function(ab) sign(loc[ab[2]] - loc[ab[1]]))
  res <- order_support(x, groups = groups, screen = "none")
  sup <- as.matrix(res[, paste0(labels[pairs[, 1]], "<", labels[pairs[, 2]])])
  ours <- ifelse(sup >= 1 - LEVEL, 1, ifelse(sup <= LEVEL, -1, 0))
  wil <- t(apply(x, 1, function(v) {
    p <- apply(pairs, 1, function(ab) {
      a <- v[groups == labels[ab[1]]]
      b <- v[groups == labels[ab[2]]]
      stats::wilcox.test(a, b)$p.value
    })
    d <- apply(pairs, 1, function(ab) {
      stats::median(outer(v[groups == labels[ab[2]]], v[groups == labels[ab[1]]], "-"))
    })
    ifelse(stats::p.adjust(p, "holm") <= LEVEL, sign(d), 0)
  }))
  real <- truth != 0
  share <- function(s) mean(rowMeans(s[, real, drop = FALSE] == rep(truth[real], each = nrow(s))))
  all_right <- function(s) mean(apply(s[, real, drop = FALSE], 1, function(r) all(r == truth[real])))
  c(ours = share(ours), wilcoxon = share(wil), ours_all = all_right(ours),
    wilcoxon_all = all_right(wil))
}

# ---- a simulated genome: 10 % signal of mixed kinds and row types -------------
if ("genome" %in% parts) {
  sizes <- c(A = 8, B = 12, C = 10, D = 6)
  g <- factor(rep(names(sizes), sizes))
  N <- sum(sizes)
  # Location patterns (group means in SD) and how rows are made.
  patterns <- list(order = c(0, 1, 2, 3), one_out = c(0, 0, 0, 2), umbrella = c(0, 1.5, 3, 1.5),
                   weak = c(0, 0.5, 1, 1.5), pair = c(0, 2, 0, 0))
  row_types <- c("normal", "counts", "zero-heavy", "tied")
  make_rows <- function(n, loc, type) {
    mu <- loc[as.integer(g)]
    switch(type,
      normal = matrix(rnorm(n * N), n) + matrix(mu, n, N, byrow = TRUE),
      counts = matrix(rpois(n * N, rep(3 * exp(0.6 * mu), each = n)), n),
      # Half the values at zero in every group, the rest lognormal shifted:
      # stochastically ordered as the locations are.
      "zero-heavy" = {
        v <- exp(matrix(rnorm(n * N), n) + matrix(mu, n, N, byrow = TRUE))
        v[matrix(runif(n * N), n) < 0.5] <- 0
        v
      },
      tied = round(matrix(rnorm(n * N), n) + matrix(mu, n, N, byrow = TRUE)))
  }
  cat("Simulated genome: 10000 rows of 8/12/10/6 observations, 10 % signal (five location patterns,\n")
  cat("and scale-only rows sd 1/1.5/2/3 whose every settled relation is false), four row types;\n")
  cat("screens: the default, and test_orderings() with its defaults.\n")
  cat(sprintf("%-4s %6s %6s %6s %8s %15s %7s\n", "run", "passed", "false", "FDP", "settled", "screen", "contra"))
  fdp <- NULL
  for (run in 1:5) {
    set.seed(100 + run)
    n <- 10000
    loc <- matrix(0, n, 4, dimnames = list(NULL, names(sizes)))
    type <- sample(row_types, n, TRUE)
    x <- matrix(0, n, N)
    signal <- sample(n, 0.1 * n)
    kind <- rep("null", n)
    kind[signal] <- sample(c(names(patterns), "scale"), length(signal), TRUE)
    for (t in row_types) {
      rows <- which(type == t & kind == "null")
      x[rows, ] <- make_rows(length(rows), c(0, 0, 0, 0), t)
      for (p in names(patterns)) {
        rows <- which(type == t & kind == p)
        x[rows, ] <- make_rows(length(rows), patterns[[p]], t)
        loc[rows, ] <- matrix(patterns[[p]], length(rows), 4, byrow = TRUE)
      }
    }
    rows <- which(kind == "scale")
    x[rows, ] <- matrix(rnorm(length(rows) * N), length(rows)) *
      matrix(c(1, 1.5, 2, 3)[as.integer(g)], length(rows), N, byrow = TRUE)
    tested <- suppressMessages(suppressWarnings(test_orderings(x, groups = g)))
    for (screen in c("kruskal", "test_orderings")) {
      res <- suppressMessages(order_support(x, groups = g,
                                            screen = if (screen == "kruskal") "kruskal" else tested))
      passed <- res$passed
      false <- passed & (kind == "null" | false_relation(res$partial, loc))
      fdp <- rbind(fdp, data.frame(screen = screen, fdp = sum(false) / max(1, sum(passed))))
      cat(sprintf("%-4d %6d %6d %6.3f %8d %15s %7d\n", run, sum(passed), sum(false),
                  tail(fdp$fdp, 1), sum(nzchar(res$partial), na.rm = TRUE), screen,
                  contradictions(res)))
    }
  }
  fdr <- tapply(fdp$fdp, fdp$screen, mean)
  cat(sprintf("mean FDP over the runs (the FDR): %s\n\n",
              paste(sprintf("%s %.3f", names(fdr), fdr), collapse = ", ")))
}

# ---- a complete null ----------------------------------------------------------
if ("null" %in% parts) {
  cat("Complete null, 10000 rows, share of covariates with a settled pair (default screen):\n")
  sz <- c(19, 36, 23, 12)
  g <- factor(rep(LETTERS[1:4], sz))
  set.seed(7)
  for (kind in c("continuous", "Poisson(2) counts", "40 % at a detection limit")) {
    shares <- numeric(0)
    for (run in 1:3) {
      x <- matrix(rnorm(10000 * sum(sz)), 10000)
      if (kind == "Poisson(2) counts") x[] <- rpois(length(x), 2)
      if (kind == "40 % at a detection limit") x[x < qnorm(0.4)] <- qnorm(0.4)
      r <- suppressMessages(order_support(x, groups = g))
      shares <- c(shares, mean(nzchar(r$partial), na.rm = TRUE))
    }
    none <- mean(nzchar(order_support(x, groups = g, screen = "none")$partial), na.rm = TRUE)
    cat(sprintf("  %-28s runs: %s; screen = \"none\" on the last: %.4f\n", kind,
                paste(sprintf("%.4f", shares), collapse = " "), none))
  }
  # Each covariate's own relabellings: across calls, the share of noise rows
  # that settle a pair (screen = "none") varies as independent tests would.
  x <- matrix(rnorm(2000 * sum(sz)), 2000)
  share <- vapply(1:20, function(s) {
    set.seed(s)
    mean(nzchar(order_support(x, groups = g, screen = "none")$partial))
  }, numeric(1))
  cat(sprintf("  the same 2000 noise rows, 20 seeds, screen = \"none\": share settled %.4f to %.4f, sd %.4f (binomial sd of 2000 independent tests: %.4f)\n",
              min(share), max(share), stats::sd(share), sqrt(mean(share) * (1 - mean(share)) / 2000)))
  cat("\n")
}

# ---- the Kruskal-Wallis screen: order_support() against pairwise Wilcoxon ------
if ("wilcoxon" %in% parts) {
  sz <- c(19, 36, 23, 12)
  g <- factor(rep(LETTERS[1:4], sz))
  n <- 12625
  cat("12625 x 19/36/23/12, a fifth shifted 0.5-3 SD; screen: kruskal.test() p-values, BH at 0.05.\n")
  cat("Genes with a settled pair, order_support() and pairwise Wilcoxon + Holm at 0.05 x R / m (of them noise genes):\n")
  for (seed in c(20261224, 1:4)) {
    set.seed(seed)
    x <- matrix(rnorm(n * sum(sz)), n)
    sig <- sample(n, 0.2 * n)
    x[sig, ] <- x[sig, ] + outer(runif(length(sig), 0.5, 3), rep(c(0, 1, 0.3, 2), sz))
    kw <- apply(x, 1, function(v) stats::kruskal.test(v, g)$p.value)
    passed <- stats::p.adjust(kw, "BH") <= LEVEL
    alpha <- LEVEL * sum(passed) / n
    wil <- wilcoxon_settles(x[passed, ], g, alpha)
    set.seed(1)
    r <- order_support(x, groups = g, screen = kw)
    cat(sprintf("  data seed %-9s %d pass; order_support() %d (%d), Wilcoxon %d (%d); contradictions %d\n",
                seed, sum(passed), sum(nzchar(r$partial), na.rm = TRUE),
                sum(nzchar(r$partial[-sig]), na.rm = TRUE), sum(wil),
                sum(wil[!(which(passed) %in% sig)]), contradictions(r)))
  }
  cat("\n")
}

# ---- symmetry: a small group below or above -----------------------------------
if ("symmetry" %in% parts) {
  set.seed(12)
  g <- factor(rep(c("A", "B"), c(3, 30)))
  cat("3 vs 30 observations, the 3 shifted 2 SD, 2000 rows, screen = \"none\": share settled\n")
  for (shift in c(-2, 2)) {
    x <- matrix(rnorm(2000 * 33), 2000)
    x[, 1:3] <- x[, 1:3] + shift
    r <- order_support(x, groups = g, screen = "none")
    w <- wilcoxon_settles(x, g, LEVEL)
    cat(sprintf("  small group %s: order_support() %.3f, Wilcoxon %.3f\n",
                if (shift < 0) "below" else "above", mean(nzchar(r$partial)), mean(w)))
  }
  cat("\n")
}

# ---- location designs: true pairs against pairwise Wilcoxon + Holm ------------
if ("location" %in% parts) {
  cat("Location designs, 1000 rows, screen = \"none\": share of true pairs settled; rows with all right\n")
  set.seed(3)
  designs <- list("4 x 10, steps of 1 SD" = list(sizes = rep(10, 4), loc = c(0, 1, 2, 3)),
                  "19/36/23/12, steps of 1 SD" = list(sizes = c(19, 36, 23, 12), loc = c(0, 1, 2, 3)),
                  "19/36/23/12, D 1.5 SD above" = list(sizes = c(19, 36, 23, 12), loc = c(0, 0, 0, 1.5)))
  for (name in names(designs)) {
    d <- designs[[name]]
    g <- factor(rep(LETTERS[1:4], d$sizes))
    x <- matrix(rnorm(1000 * sum(d$sizes)), 1000) +
      matrix(d$loc[as.integer(g)], 1000, sum(d$sizes), byrow = TRUE)
    f <- true_pairs(x, g, d$loc)
    cat(sprintf("  %-30s true pairs: order_support() %.3f, Wilcoxon %.3f; all right: %.3f, %.3f\n",
                name, f[["ours"]], f[["wilcoxon"]], f[["ours_all"]], f[["wilcoxon_all"]]))
  }
  cat("\n")
}

# ---- what a support says: the share of pairs in the order it favours ---------
if ("support" %in% parts) {
  cat("Supports read as probabilities? 19/36/23/12, group means drawn N(0, 0.3^2) per row, 4000 rows,\n")
  cat("screen = \"none\": share of pairs in the order their support favours, by support\n")
  set.seed(8)
  sz <- c(19, 36, 23, 12)
  g <- factor(rep(LETTERS[1:4], sz))
  loc <- matrix(rnorm(4000 * 4, sd = 0.3), 4000)
  x <- matrix(rnorm(4000 * sum(sz)), 4000) + loc[, as.integer(g)]
  r <- order_support(x, groups = g, screen = "none")
  pairs <- t(combn(4, 2))
  sup <- as.matrix(r[, 3:8])
  # Support s for a<b read the favoured way: max(s, 1 - s), and whether the
  # means agree.
  favour <- pmax(sup, 1 - sup)
  right <- ifelse(sup >= 0.5, loc[, pairs[, 1]] < loc[, pairs[, 2]], loc[, pairs[, 1]] > loc[, pairs[, 2]])
  bins <- cut(favour, c(0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 1), include.lowest = TRUE)
  tab <- tapply(right, bins, mean)
  n <- table(bins)
  for (b in names(tab)) cat(sprintf("  support %-11s pairs %5d, in that order %.3f\n", b, n[[b]], tab[[b]]))
  cat("\n")
}

# ---- nontransitive data: Efron's dice -----------------------------------------
if ("dice" %in% parts) {
  dice <- list(A = c(4, 4, 4, 4, 0, 0), B = c(3, 3, 3, 3, 3, 3), C = c(6, 6, 2, 2, 2, 2),
               D = c(5, 5, 5, 1, 1, 1))
  set.seed(5)
  g <- factor(rep(names(dice), each = 300))
  x <- t(replicate(200, unlist(lapply(dice, function(d) sample(d, 300, replace = TRUE)))))
  for (screen in c("none", "kruskal")) {
    r <- suppressMessages(order_support(x, groups = g, screen = screen))
    cat(sprintf("Efron's dice, 4 groups of 300, 200 rows, screen = \"%s\": %d cycles; shown as an order: %d; contradictions: %d\n",
                screen, sum(r$cycle, na.rm = TRUE), sum(r$cycle & !is.na(r$ordering), na.rm = TRUE) +
                  sum(r$cycle & !is.na(r$partial), na.rm = TRUE), contradictions(r)))
  }
  cat("\n")
}

# ---- time on a genome-sized job ----------------------------------------------
if ("time" %in% parts) {
  sz <- c(19, 36, 23, 12)
  g <- factor(rep(LETTERS[1:4], sz))
  set.seed(20261224)
  n <- 12625
  x <- matrix(rnorm(n * sum(sz)), n)
  sig <- sample(n, 0.2 * n)
  x[sig, ] <- x[sig, ] + outer(runif(length(sig), 0.5, 3), rep(c(0, 1, 0.3, 2), sz))
  times <- vapply(1:3, function(i) system.time(r <- order_support(x, groups = g))[["elapsed"]],
                  numeric(1))
  r <- order_support(x, groups = g)
  cat(sprintf("12625 genes x 19/36/23/12, defaults, sequential: %s s (median %.1f); %d pass the screen, settled pairs in %d (%d noise genes)\n",
              paste(sprintf("%.1f", times), collapse = ", "), stats::median(times), sum(r$passed),
              sum(nzchar(r$partial)), sum(nzchar(r$partial[-sig]))))
}
