# What the compiled data preparation costs next to the R path it replaces:
# the sorted gathering of a chunk against sort_rows() on each group's
# columns, and one relabelling of a pooled chunk for a permutation test.
# bench::mark() checks that both sides of each pair return the same value.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/prepare.R [iterations]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(args)) as.integer(args[[1]]) else 15L
# The R path the compiled gather replaced: every row sorted by one radix
# order() on (row, value) keys, missing values last in their row.
sort_rows <- function(x) {
  n <- nrow(x)
  if (n == 0L || ncol(x) < 2L) {
    return(matrix(as.double(x), nrow = n, ncol = ncol(x)))
  }
  matrix(as.double(x[order(row(x), x, method = "radix")]), nrow = n, byrow = TRUE)
}

# One data matrix of ncov rows, its columns split into groups of the given
# sizes in a shuffled order (as a design with interleaved samples has them).
make_input <- function(ncov, sizes, integer = FALSE) {
  n <- sum(sizes)
  x <- if (integer) {
    matrix(sample.int(1000L, ncov * n, TRUE), ncov, n)
  } else {
    matrix(round(rnorm(ncov * n), 3), ncov, n)
  }
  groups <- sample(rep(seq_along(sizes), sizes))
  list(x = x, cols = lapply(seq_along(sizes), function(g) which(groups == g)))
}

r_path <- function(x, cols, first, last) {
  rows <- first:last
  lapply(cols, function(cc) {
    m <- x[rows, cc, drop = FALSE]
    if (is.integer(m)) storage.mode(m) <- "double"
    sort_rows(m)
  })
}

row_of <- function(label, ncov, sizes, gather_ms, r_ms) {
  data.frame(workload = label, covariates = ncov, groups = paste(sizes, collapse = "/"),
             compiled_ms = round(gather_ms, 2), r_ms = round(r_ms, 2),
             speedup = round(r_ms / gather_ms, 1))
}

ms <- function(b) as.numeric(b$median) * 1000

set.seed(7)
cases <- list(
  list("4 x 30, double", 1e5L, c(30L, 30L, 30L, 30L), FALSE),
  list("1 x 30, double", 1e5L, 30L, FALSE),
  list("19/36/23/12, double", 12625L, c(19L, 36L, 23L, 12L), FALSE),
  list("19/36/23/12, integer", 12625L, c(19L, 36L, 23L, 12L), TRUE),
  list("3 x 200, double", 5000L, c(200L, 200L, 200L), FALSE),
  list("3 x 513, double", 2000L, c(513L, 513L, 513L), FALSE),
  list("2 x 1500, double", 1000L, c(1500L, 1500L), FALSE)
)
rows <- list()
for (cs in cases) {
  inp <- make_input(cs[[2]], cs[[3]], cs[[4]])
  b <- bench::mark(
    compiled = Tavi:::gather_sorted(inp$x, inp$cols, 1L, cs[[2]]),
    r = r_path(inp$x, inp$cols, 1L, cs[[2]]),
    iterations = iterations, check = TRUE, filter_gc = FALSE
  )
  rows[[length(rows) + 1L]] <- row_of(cs[[1]], cs[[2]], cs[[3]], ms(b)[1], ms(b)[2])
}
cat("Sorted gathering of a whole chunk, medians of", iterations, "runs:\n")
print(do.call(rbind, rows), row.names = FALSE)

# One relabelling of 12625 covariates x 90 observations (19/36/23/12),
# against the plain R way of doing the same from the pooled sorted rows.
sizes <- c(19L, 36L, 23L, 12L)
inp <- make_input(12625L, sizes)
pool <- Tavi:::pool_sorted(inp$x, inp$cols, 1L, 12625L)
labels <- sample(rep(seq_along(sizes), sizes))
b_pool <- bench::mark(Tavi:::pool_sorted(inp$x, inp$cols, 1L, 12625L),
                      iterations = iterations, filter_gc = FALSE)
b_random <- bench::mark(
  Tavi:::relabel_random(pool$pooled, sizes, c(11L, 12L), 1L, 1L),
  iterations = iterations, filter_gc = FALSE)
b_fixed <- bench::mark(
  compiled = Tavi:::relabel(pool$pooled, sizes, labels),
  r = lapply(seq_along(sizes), function(g) pool$pooled[, labels == g, drop = FALSE]),
  iterations = iterations, check = TRUE, filter_gc = FALSE)
b_column <- bench::mark(Tavi:::relabel(pool$pooled, sizes, labels, pool$order),
                        iterations = iterations, filter_gc = FALSE)
groups <- Tavi:::gather_sorted(inp$x, inp$cols, 1L, 12625L)
b_core <- bench::mark(
  taviccore(groups, as.double(sizes),
            matrix(log(seq_len(36) / 37), 4, 36, byrow = TRUE),
            matrix(log((37 - 0:36) / 37), 4, 37, byrow = TRUE), 4L, 36L, 12625L,
            all_orderings(4L), 0L),
  iterations = iterations, filter_gc = FALSE)
cat("\nPermutation-test preparation on 12625 x 90 (19/36/23/12), medians in ms:\n")
print(data.frame(
  step = c("pool and sort once", "random relabelling, own per covariate",
           "relabelling by sorted position (one for all)",
           "same, R column selection",
           "relabelling by pooled column (maxT)", "for scale: one core call, 24 orderings"),
  ms = round(c(ms(b_pool), ms(b_random), ms(b_fixed), ms(b_column), ms(b_core)), 2)),
  row.names = FALSE)
