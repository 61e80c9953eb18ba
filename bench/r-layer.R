# What the R layer of score_orderings() costs (checks, sorting, splitting,
# binding) next to the compiled core's own time, on 4 groups of 30
# observations and 1e5 covariates, all 24 orderings, sequential plan.
# Target: the R layer costs under a quarter of the core's time.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/r-layer.R [iterations]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(args)) as.integer(args[[1]]) else 5L

set.seed(42)
k <- 4L
n <- 30L
ncov <- 1e5L
data <- lapply(seq_len(k), function(g) matrix(rnorm(ncov * n, mean = g / 4), nrow = ncov))
names(data) <- LETTERS[seq_len(k)]
lpr <- matrix(log(seq_len(n) / (n + 1)), k, n, byrow = TRUE)
upr <- matrix(log((n + 1 - 0:n) / (n + 1)), k, n + 1, byrow = TRUE)
perms <- all_orderings(k)
sizes <- rep(as.double(n), k)

# The core's inputs prepared outside the timing: rows sorted once.
sorted <- lapply(data, Tavi:::sort_rows)
core_only <- function() {
  taviccore(sorted, sizes, lpr, upr, k, n, ncov, perms, 0L)
}
as_matrix <- function(res) matrix(unlist(res, use.names = FALSE), nrow = ncov)
bare <- function(x) {
  attributes(x) <- list(dim = dim(x))
  x
}

cat(sprintf("Tavi bench: %d groups x %d observations, %d covariates, %d orderings, %d iterations\n",
            k, n, ncov, nrow(perms), iterations))
if (requireNamespace("future.apply", quietly = TRUE)) {
  cat("chunks run through future.apply with plan:",
      setdiff(class(future::plan()), c("FutureStrategy", "future", "function"))[1], "\n")
}

# End to end against the core, checked to give the same matrix.
whole <- bench::mark(
  core = as_matrix(core_only()),
  score_orderings = bare(score_orderings(data, lpr, upr)),
  iterations = iterations, check = TRUE, filter_gc = FALSE, memory = FALSE
)
core <- bench::mark(core_only(), iterations = iterations, filter_gc = FALSE,
                    memory = FALSE)

# The R layer's parts one by one, on the default chunking (10 chunks of 1e4).
input <- Tavi:::prepare_data(data, NULL)
starts <- seq.int(1L, ncov, by = 10000L)
ends <- as.integer(pmin(starts + 9999, ncov))
chunks <- Tavi:::split_chunks(input$data, starts, ends)
chunk_results <- lapply(seq_along(chunks), function(i) {
  r <- lapply(seq_len(nrow(perms)), function(p) rnorm(10000L))
  names(r) <- paste0("result.", seq_along(r))
  r
})
parts <- bench::mark(
  checks = {
    inp <- Tavi:::prepare_data(data, NULL)
    Tavi:::check_missing(inp, "error")
    Tavi:::prepare_table(lpr, "lpr", rep(n, k), inp$labels, 0L)
    Tavi:::prepare_table(upr, "upr", rep(n, k), inp$labels, 1L)
    Tavi:::prepare_orderings(NULL, inp$labels)
    NULL
  },
  split = {
    Tavi:::split_chunks(input$data, starts, ends)
    NULL
  },
  sort = {
    for (ch in chunks) lapply(ch$data, Tavi:::sort_rows)
    NULL
  },
  bind = {
    pieces <- lapply(chunk_results, function(r) {
      out <- unlist(r, use.names = FALSE)
      dim(out) <- c(10000L, nrow(perms))
      out
    })
    do.call(rbind, pieces)
    NULL
  },
  iterations = iterations, check = TRUE, filter_gc = FALSE, memory = FALSE
)

secs <- function(x) as.numeric(x$median)
t_core <- secs(core)
t_total <- secs(whole)[2]
t_parts <- secs(parts)
names(t_parts) <- as.character(parts$expression)
cat("\nmedians (seconds):\n")
cat(sprintf("  %-28s %8.3f\n", "core alone (one call)", t_core))
cat(sprintf("  %-28s %8.3f\n", "score_orderings end to end", t_total))
for (p in names(t_parts)) cat(sprintf("  %-28s %8.3f\n", paste("R layer:", p), t_parts[[p]]))
cat(sprintf("\nR layer, end to end minus core: %.3f s = %.1f%% of the core\n",
            t_total - t_core, 100 * (t_total - t_core) / t_core))
cat(sprintf("R layer, sum of its parts:      %.3f s = %.1f%% of the core\n",
            sum(t_parts), 100 * sum(t_parts) / t_core))
cat(sprintf("target: under 25%% -> %s\n",
            if (max(t_total - t_core, sum(t_parts)) < 0.25 * t_core) "met" else "NOT met"))
