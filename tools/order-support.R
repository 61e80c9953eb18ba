# Level and power of order_support() by simulation, and its time on a
# genome-sized job. Run from the root of the checkout with Tavi installed:
#   R_LIBS=<your library> Rscript tools/order-support.R [rows per design]
# Results are written up in tools/README.md.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args)) as.integer(args[1]) else 4000L

simulate <- function(means, n, rows) {
  groups <- factor(rep(LETTERS[seq_along(means)], times = n))
  shift <- rep(means, times = n)
  x <- matrix(rnorm(rows * length(groups)), rows) + matrix(shift, rows, length(groups), byrow = TRUE)
  list(x = x, groups = groups)
}
all_pairs <- "A<B, A<C, A<D, B<C, B<D, C<D"
designs <- list(
  list(name = "noise", means = c(0, 0, 0, 0), want = ""),
  list(name = "D 3 SD above A = B = C", means = c(0, 0, 0, 3), want = "A<D, B<D, C<D"),
  list(name = "D 2 SD above A = B = C", means = c(0, 0, 0, 2), want = "A<D, B<D, C<D"),
  list(name = "full order, steps of 1.5 SD", means = c(0, 1.5, 3, 4.5), want = all_pairs),
  list(name = "full order, steps of 2 SD", means = c(0, 2, 4, 6), want = all_pairs),
  list(name = "full order, steps of 3 SD", means = c(0, 3, 6, 9), want = all_pairs)
)
cat(sprintf("4 groups of 10, %d rows per design, B = 999, level 0.05\n\n", rows))
cat(sprintf("%-30s %10s %10s %14s\n", "design", "any pair", "exactly", "wrong-way pair"))
set.seed(20261224)
for (d in designs) {
  s <- simulate(d$means, 10, rows)
  r <- order_support(s$x, groups = s$groups)
  rel <- strsplit(r$partial, ", ", fixed = TRUE)
  truth <- strsplit(d$want, ", ", fixed = TRUE)[[1]]
  # A settled relation that contradicts the simulated order (b<a with a
  # below b, or any relation between groups with equal means).
  wrong <- vapply(rel, function(x) any(!x %in% truth), logical(1))
  cat(sprintf("%-30s %10.3f %10.3f %14.3f\n", d$name, mean(nzchar(r$partial)),
              mean(r$partial == d$want), mean(wrong)))
}

# Level per pair on noise of unequal sizes, with ties and missing values.
cat("\nNoise, 19/36/23/12 observations, share of rows with any settled pair:\n")
sz <- c(19, 36, 23, 12)
g <- factor(rep(LETTERS[1:4], sz))
for (kind in c("continuous", "Poisson(2) counts", "40 % at a detection limit")) {
  x <- matrix(rnorm(rows * sum(sz)), rows)
  if (kind == "Poisson(2) counts") x[] <- rpois(length(x), 2)
  if (kind == "40 % at a detection limit") x[x < qnorm(0.4)] <- qnorm(0.4)
  r <- order_support(x, groups = g)
  cat(sprintf("  %-28s %.3f\n", kind, mean(nzchar(r$partial), na.rm = TRUE)))
}

# Time on the shape of a real expression set: 12625 genes, four stages of
# 19/36/23/12 samples, 20 % of genes with stage effects of 0.5 to 3 SD.
n <- 12625
x <- matrix(rnorm(n * sum(sz)), n)
sig <- sample(n, 0.2 * n)
x[sig, ] <- x[sig, ] + outer(runif(length(sig), 0.5, 3), rep(c(0, 1, 0.3, 2), sz))
t <- system.time(r <- order_support(x, groups = g))[["elapsed"]]
cat(sprintf("\n12625 genes x 19/36/23/12, sequential: %.1f s; rows with a settled pair: %.3f of the noise genes, %.3f of the others\n",
            t, mean(nzchar(r$partial[-sig])), mean(nzchar(r$partial[sig]))))

# The statistic order_support() does not use: the best score among the
# 4-group orderings with a before b less the best among those with b before
# a, tested by the same kind of pair relabellings (B = 199 each, plain
# (1 + e) / (B + 1)) and Holm within the row. On a group 10 SD above three
# equal ones (ranks wholly apart), how often are that group's three pairs
# settled, against order_support()'s pair-alone scores?
k_group_settles <- function(x, groups, B = 199L) {
  s_all <- score_orderings(x, groups = groups)
  perms <- attr(s_all, "orderings")
  pos <- t(apply(perms, 1, order))
  pairs <- t(combn(4, 2))
  stat <- function(s, j) {
    before <- pos[, pairs[j, 1]] < pos[, pairs[j, 2]]
    apply(s[, before, drop = FALSE], 1, max) - apply(s[, !before, drop = FALSE], 1, max)
  }
  p <- matrix(NA_real_, nrow(x), nrow(pairs))
  for (j in seq_len(nrow(pairs))) {
    cols <- which(as.integer(groups) %in% pairs[j, ])
    d0 <- stat(s_all, j)
    null <- x[rep(seq_len(nrow(x)), B), , drop = FALSE]
    for (i in seq_len(nrow(null))) null[i, cols] <- null[i, cols[sample.int(length(cols))]]
    dn <- matrix(stat(score_orderings(null, groups = groups), j), nrow(x), B)
    p[, j] <- (1 + rowSums(abs(dn) >= abs(d0) - 1e-10 * pmax(1, abs(d0)))) / (B + 1)
  }
  q <- t(apply(p, 1, p.adjust, method = "holm"))
  rowSums(q[, c(3, 5, 6), drop = FALSE] <= 0.05) == 3   # A<D, B<D, C<D
}
far <- simulate(c(0, 0, 0, 10), 10, 500)
cat(sprintf("\nD 10 SD above A = B = C, 500 rows: its three pairs settled by the 4-group score difference in %.3f, by order_support() in %.3f\n",
            mean(k_group_settles(far$x, far$groups)),
            mean(vapply(strsplit(order_support(far$x, groups = far$groups)$partial, ", "),
                        function(r) all(c("A<D", "B<D", "C<D") %in% r), logical(1)))))
