# The compiled data preparation and one core call, timed with base R only
# (for machines without the bench package), so that two builds of the package
# can be compared step by step: run it once per library, alternating.
#
# Usage: Rscript bench/prepare-plain.R <library> [iterations]
# Prints the median elapsed ms of each step and a checksum of its results,
# which must agree between builds that claim the same bits.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
iterations <- if (length(args) > 1) as.integer(args[[2]]) else 15L
suppressPackageStartupMessages(library(Tavi, lib.loc = lib))

median_ms <- function(f) {
  times <- vapply(seq_len(iterations), function(i) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, numeric(1))
  1000 * stats::median(times)
}
checksum <- function(x) sum(vapply(unlist(x), function(v) sum(as.double(v)), 0), na.rm = TRUE)

set.seed(7)
make_input <- function(ncov, sizes) {
  x <- matrix(round(rnorm(ncov * sum(sizes)), 3), ncov, sum(sizes))
  groups <- sample(rep(seq_along(sizes), sizes))
  list(x = x, cols = lapply(seq_along(sizes), function(g) which(groups == g)))
}
steps <- list()
for (cs in list(list("gather 4 x 30", 1e5L, rep(30L, 4)),
                list("gather 3 x 200", 5000L, rep(200L, 3)),
                list("gather 2 x 1500", 1000L, rep(1500L, 2)))) {
  inp <- make_input(cs[[2]], cs[[3]])
  steps[[cs[[1]]]] <- local({
    inp <- inp; n <- cs[[2]]
    function() Tavi:::gather_sorted(inp$x, inp$cols, 1L, n)
  })
}
sizes <- c(19L, 36L, 23L, 12L)
inp <- make_input(12625L, sizes)
pool <- Tavi:::pool_sorted(inp$x, inp$cols, 1L, 12625L)
by_position <- sample(rep(seq_along(sizes), sizes))
groups <- Tavi:::gather_sorted(inp$x, inp$cols, 1L, 12625L)
steps[["pool 19/36/23/12"]] <- function() Tavi:::pool_sorted(inp$x, inp$cols, 1L, 12625L)
steps[["relabel random"]] <- function() Tavi:::relabel_random(pool$pooled, sizes, c(11L, 12L), 1L, 1L)
steps[["relabel by position"]] <- function() Tavi:::relabel(pool$pooled, sizes, by_position)
steps[["relabel by column"]] <- function() Tavi:::relabel(pool$pooled, sizes, by_position, pool$order)
steps[["core 24 orderings"]] <- function()
  taviccore(groups, as.double(sizes), matrix(log(seq_len(36) / 37), 4, 36, byrow = TRUE),
            matrix(log((37 - 0:36) / 37), 4, 37, byrow = TRUE), 4L, 36L, 12625L,
            all_orderings(4L), 0L)
out <- data.frame(step = names(steps),
                  ms = vapply(steps, function(f) round(median_ms(f), 2), 0),
                  checksum = vapply(steps, function(f) format(checksum(f()), digits = 17), ""))
print(out, row.names = FALSE)
