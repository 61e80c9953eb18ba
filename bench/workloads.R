# Benchmark and differential inputs: the nine arguments of taviccore() for a
# given set of group sizes, with realistic log-probability tables.

# Every ordering of 1..k, one per row, as the integer matrix taviccore() takes.
all_orderings <- function(k) {
  if (k == 1L) return(matrix(1L, 1L, 1L))
  sub <- all_orderings(k - 1L)
  out <- NULL
  for (first in seq_len(k)) {
    rest <- setdiff(seq_len(k), first)
    out <- rbind(out, cbind(first, matrix(rest[sub], nrow(sub))))
  }
  storage.mode(out) <- "integer"
  dimnames(out) <- NULL
  out
}

# Rows of a group's data ascend, as the R layer sorts them before the core
# sees them; values on a 0.1 grid so that ties between groups happen.
sorted_group <- function(ncov, n) {
  x <- matrix(rexp(ncov * n), ncov, n)
  x[, 1] <- x[, 1] + rnorm(ncov, sd = 2)
  for (j in seq_len(n)[-1]) x[, j] <- x[, j - 1] + x[, j]
  round(x, 1)
}

# lpr row g: increasing log cumulative probabilities over the n_g
# observations; upr row g: log tail probabilities over the n_g + 1 counts.
make_tables <- function(sizes) {
  k <- length(sizes)
  width <- max(sizes) + 1L
  lpr <- matrix(-1e50, k, width)
  upr <- matrix(-1e50, k, width)
  for (g in seq_len(k)) {
    n <- sizes[g]
    w <- rexp(n + 1L)
    lpr[g, seq_len(n)] <- log(cumsum(w[seq_len(n)]) / sum(w))
    upr[g, seq_len(n + 1L)] <- log(rev(cumsum(rev(w))) / sum(w))
  }
  list(lpr = lpr, upr = upr)
}

# Heavily tied rows: every value one of the integers 0..3, sorted, so most
# observations of a group share their value with dozens of others, within the
# group and across groups.
tied_group <- function(ncov, n) {
  x <- matrix(sample(0:3, ncov * n, replace = TRUE), ncov, n)
  x <- t(apply(x, 1, sort))
  storage.mode(x) <- "double"
  x
}

# Counts with many zeros, as single-cell data: about 70 % zeros, the rest
# small Poisson counts (the shape of large-test.R's zero-heavy rows), sorted.
zeros_group <- function(ncov, n) {
  x <- matrix(stats::rpois(ncov * n, 2) * stats::rbinom(ncov * n, 1, 0.35), ncov, n)
  x <- t(apply(x, 1, sort))
  storage.mode(x) <- "double"
  x
}

make_workload <- function(sizes, ncov, perms = all_orderings(length(sizes)), seed = 1L,
                          values = c("grid", "tied", "zeros")) {
  values <- match.arg(values)
  set.seed(seed)
  sizes <- as.integer(sizes)
  tabs <- make_tables(sizes)
  gen <- switch(values, grid = sorted_group, tied = tied_group, zeros = zeros_group)
  list(
    data = lapply(sizes, function(n) gen(ncov, n)),
    sizes = as.double(sizes),
    lpr = tabs$lpr,
    upr = tabs$upr,
    ngroups = length(sizes),
    maxsize = max(sizes),
    ncov = as.integer(ncov),
    perms = perms,
    verbose = 0L
  )
}

# The workloads of bench/run.R. `tied` has the shape of `large` with data
# whose values are the integers 0..3.
bench_workloads <- list(
  small  = list(sizes = c(5, 5, 5, 5), ncov = 1e5),
  mid    = list(sizes = c(30, 30, 30, 30), ncov = 1e4),
  large  = list(sizes = c(200, 200, 200), ncov = 2000),
  many   = list(sizes = rep(8, 6), ncov = 1000),
  uneven = list(sizes = c(3, 100, 40), ncov = 3e4),
  tied   = list(sizes = c(200, 200, 200), ncov = 2000, values = "tied")
)

# Nominal chain candidates of one call: per covariate and ordering, the sum
# of n_t * n_{t+1} over the interior pairs (t = 0..k-3) plus n_{k-2} for the
# closing combination.
chain_candidates <- function(w) {
  k <- w$ngroups
  per <- apply(w$perms, 1, function(o) {
    n <- w$sizes[o]
    inner <- if (k > 2) sum(n[1:(k - 2)] * n[2:(k - 1)]) else 0
    inner + n[k - 1]
  })
  sum(per) * w$ncov
}

call_core <- function(fun, w) {
  fun(w$data, w$sizes, w$lpr, w$upr, w$ngroups, w$maxsize, w$ncov, w$perms, w$verbose)
}
