# What test_orderings() detects, next to Jonckheere-Terpstra (an order named
# in advance: A<B<C<D) and Kruskal-Wallis (no order): level on noise and
# power on three kinds of signal, 4 groups of 10. Run from the root of the
# checkout with Tavi installed:
#   R_LIBS=<your library> Rscript tools/power.R [rows per design]
# Results are written up in tools/README.md.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args)) as.integer(args[1]) else 2000L

n <- 10L
g <- factor(rep(LETTERS[1:4], each = n))
N <- length(g)

# Kruskal-Wallis on every row at once (chi-squared approximation; the data
# are continuous, so no tie correction is needed).
kruskal_rows <- function(x) {
  r <- t(apply(x, 1, rank))
  sums <- sapply(levels(g), function(l) rowSums(r[, g == l, drop = FALSE]))
  h <- 12 / (N * (N + 1)) * rowSums(sums^2 / n) - 3 * (N + 1)
  stats::pchisq(h, 3, lower.tail = FALSE)
}
# Jonckheere-Terpstra for the order A<B<C<D, one-sided, normal approximation:
# the sum over group pairs i < j of #(x_i < x_j).
jonckheere_rows <- function(x) {
  stat <- numeric(nrow(x))
  for (i in 1:3) for (j in (i + 1):4) {
    a <- x[, g == levels(g)[i], drop = FALSE]
    b <- x[, g == levels(g)[j], drop = FALSE]
    for (s in seq_len(n)) stat <- stat + rowSums(b > a[, s])
  }
  sizes <- rep(n, 4)
  mean <- (N^2 - sum(sizes^2)) / 4
  var <- (N^2 * (2 * N + 3) - sum(sizes^2 * (2 * sizes + 3))) / 72
  stats::pnorm((stat - mean) / sqrt(var), lower.tail = FALSE)
}

designs <- list(
  "steps of 0.5 SD along A<B<C<D" = c(0, 0.5, 1, 1.5),
  "steps of 0.25 SD along A<B<C<D" = c(0, 0.25, 0.5, 0.75),
  "D 1.5 SD above A = B = C" = c(0, 0, 0, 1.5),
  "B<D<A<C, steps of 1 SD" = c(2, 0, 3, 1)
)
set.seed(1224)
noise <- matrix(rnorm(rows * 9 * N), rows * 9)
cat(sprintf("4 groups of 10. Per design %d signal rows; q-values by BH over them and %d noise rows (10 %% signal).\n",
            rows, rows * 9))
cat("test_orderings: null = \"covariate\", B = 999, default tables.\n\n")
cat(sprintf("%-32s %-16s %8s %8s\n", "design", "test", "p<=0.05", "q<=0.05"))
labels <- c(tavi = "test_orderings", jt = "Jonckheere", kw = "Kruskal-Wallis")
set.seed(1)
pnoise <- list(tavi = test_orderings(noise, groups = g, B = 999)$p.value,
               jt = jonckheere_rows(noise), kw = kruskal_rows(noise))
for (t in names(pnoise)) {
  cat(sprintf("%-32s %-16s %8.3f %8s\n", sprintf("noise (%d rows)", rows * 9), labels[[t]],
              mean(pnoise[[t]] <= 0.05), ""))
}
for (name in names(designs)) {
  x <- matrix(rnorm(rows * N), rows) + matrix(rep(designs[[name]], each = n), rows, N, byrow = TRUE)
  set.seed(1)
  tx <- test_orderings(x, groups = g, B = 999)$p.value
  p <- list(tavi = tx, jt = jonckheere_rows(x), kw = kruskal_rows(x))
  for (t in names(p)) {
    q <- stats::p.adjust(c(p[[t]], pnoise[[t]]), "BH")[seq_len(rows)]
    cat(sprintf("%-32s %-16s %8.3f %8.3f\n", name, labels[[t]], mean(p[[t]] <= 0.05),
                mean(q <= 0.05)))
  }
}
