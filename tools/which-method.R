# Which test when: the power of test_orderings(), Kruskal-Wallis and
# Jonckheere-Terpstra (for the order A<B<C<D named in advance) on kinds of
# signal and of data, 4 groups of 10. Run from the root of the checkout with
# Tavi installed:
#   R_LIBS=<your library> Rscript tools/which-method.R [rows per design]
# Results are written up in tools/README.md (the table "which method when").
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args)) as.integer(args[1]) else 1000L

n <- 10L
g <- factor(rep(LETTERS[1:4], each = n))
N <- length(g)

# Kruskal-Wallis with the tie correction (stats::kruskal.test()).
kruskal_rows <- function(x) apply(x, 1, function(v) stats::kruskal.test(v, g)$p.value)
# Jonckheere-Terpstra for A<B<C<D, one-sided, normal approximation: the sum
# over group pairs i < j of #(x_i < x_j) + #(x_i = x_j) / 2, with the
# variance of untied data (conservative with ties).
jonckheere_rows <- function(x) {
  stat <- numeric(nrow(x))
  for (i in 1:3) for (j in (i + 1):4) {
    a <- x[, g == levels(g)[i], drop = FALSE]
    b <- x[, g == levels(g)[j], drop = FALSE]
    for (s in seq_len(n)) stat <- stat + rowSums(b > a[, s]) + 0.5 * rowSums(b == a[, s])
  }
  sizes <- rep(n, 4)
  mean <- (N^2 - sum(sizes^2)) / 4
  var <- (N^2 * (2 * N + 3) - sum(sizes^2 * (2 * sizes + 3))) / 72
  stats::pnorm((stat - mean) / sqrt(var), lower.tail = FALSE)
}

shift <- function(m) function(r) {
  matrix(rnorm(r * N), r) + matrix(rep(m, each = n), r, N, byrow = TRUE)
}
designs <- list(
  "shifts: steps of 0.5 SD along A<B<C<D" = shift(c(0, 0.5, 1, 1.5)),
  "one group out: D 1.5 SD above" = shift(c(0, 0, 0, 1.5)),
  "umbrella: 0, 1, 2, 1 SD" = shift(c(0, 1, 2, 1)),
  "order nobody named: B<D<A<C, 1 SD" = shift(c(2, 0, 3, 1)),
  "scale only: sd 1, 1.5, 2, 3" = function(r) {
    matrix(rnorm(r * N), r) * matrix(rep(c(1, 1.5, 2, 3), each = n), r, N, byrow = TRUE)
  },
  "counts: Poisson means 2, 3, 4, 5" = function(r) {
    matrix(rpois(r * N, rep(rep(c(2, 3, 4, 5), each = n), each = r)), r)
  },
  "zero-heavy: 60 % zeros, lognormal 0/0.5/1/1.5" = function(r) {
    v <- exp(shift(c(0, 0.5, 1, 1.5))(r))
    v[matrix(runif(r * N), r) < 0.6] <- 0
    v
  }
)
set.seed(1224)
noise <- matrix(rnorm(rows * 9 * N), rows * 9)
cat(sprintf("4 groups of 10. Per design %d signal rows; q-values by BH over them and %d noise rows (10 %% signal).\n",
            rows, rows * 9))
cat("test_orderings: defaults (pooled null, B = 99), default tables.\n\n")
labels <- c(tavi = "test_orderings", kw = "Kruskal-Wallis", jt = "Jonckheere-Terpstra")
set.seed(1)
pnoise <- list(tavi = suppressMessages(test_orderings(noise, groups = g))$p.value,
               kw = kruskal_rows(noise), jt = jonckheere_rows(noise))
cat(sprintf("%-46s %8s %8s %8s\n", "design: p <= 0.05 (q <= 0.05)", "tavi", "KW", "JT"))
cat(sprintf("%-46s %8.3f %8.3f %8.3f\n", "noise", mean(pnoise$tavi <= 0.05, na.rm = TRUE),
            mean(pnoise$kw <= 0.05), mean(pnoise$jt <= 0.05)))
for (name in names(designs)) {
  set.seed(2)
  x <- designs[[name]](rows)
  set.seed(1)
  p <- list(tavi = suppressMessages(test_orderings(x, groups = g))$p.value,
            kw = kruskal_rows(x), jt = jonckheere_rows(x))
  cell <- vapply(names(p), function(t) {
    q <- stats::p.adjust(c(p[[t]], pnoise[[t]]), "BH")[seq_len(rows)]
    sprintf("%.2f (%.2f)", mean(p[[t]] <= 0.05, na.rm = TRUE), mean(q <= 0.05, na.rm = TRUE))
  }, character(1))
  cat(sprintf("%-46s %s\n", name, paste(sprintf("%12s", cell), collapse = " ")))
}
