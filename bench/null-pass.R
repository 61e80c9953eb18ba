# The permutation test's null pass next to the core calls it stands for,
# measured in short alternations so that a machine whose speed drifts over
# seconds reaches both alike. Each pair is D core calls on all covariates
# (rows sorted beforehand) and the compiled null statistics of D random
# relabellings of every covariate, chunk by chunk as test_orderings() makes
# them and tallied against a threshold (null = "covariate", its default chunk
# size); the figure is the median
# of the pairs' ratios. The workload is bench/test-workload.R's.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/null-pass.R [D] [pairs]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
D <- if (length(args) >= 1L) as.integer(args[[1]]) else 20L
pairs <- if (length(args) >= 2L) as.integer(args[[2]]) else 21L

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(file_arg[1]), "test-workload.R"))

job <- Tavi:::prepare_job(x, lpr, upr, groups, NULL, "error", 1L, FALSE)
problem <- Tavi:::core_problem(job)
rows <- Tavi:::gather_sorted(job$input$x, job$input$cols, 1L, ncov)
perms <- job$perms
sizes <- as.integer(job$input$sizes)
chunk <- Tavi:::test_chunk_sizes(NULL, ncov, job$input$sizes, nrow(perms), 200L, 0L)$draws
firsts <- seq.int(1L, ncov, by = chunk)
pooled <- lapply(firsts, function(f) Tavi:::pool_chunk(job$input, f, min(ncov, f + chunk - 1L)))
# The covariate null keeps only its tallies against each covariate's
# observed statistic; any threshold costs the same.
thresholds <- lapply(pooled, function(p) rep(-20, nrow(p$pooled)))

core <- function() {
  for (d in seq_len(D)) {
    taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
              problem$maxsize, ncov, perms, 0L)
  }
}
null_pass <- function() {
  for (i in seq_along(firsts)) {
    Tavi:::null_max(pooled[[i]]$pooled, sizes, NULL, NULL, c(7L, 11L), firsts[i], seq_len(D),
                    problem, perms, nrow(perms), thresholds[[i]])
  }
}
elapsed <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}
times <- matrix(NA_real_, pairs, 2, dimnames = list(NULL, c("core", "null")))
for (p in seq_len(pairs)) {
  if (p %% 2L) {
    times[p, "core"] <- elapsed(core)
    times[p, "null"] <- elapsed(null_pass)
  } else {
    times[p, "null"] <- elapsed(null_pass)
    times[p, "core"] <- elapsed(core)
  }
}
ratio <- times[, "null"] / times[, "core"]
cat(sprintf("null pass against core calls: %d covariates, groups %s, chunks of %d, %d draws a pair, %d pairs\n",
            ncov, paste(sizes, collapse = "/"), chunk, D, pairs))
cat(sprintf("median core %.3f s, median null pass %.3f s; median ratio %.3f (quartiles %.3f-%.3f); %.2f us per covariate and relabelling\n",
            stats::median(times[, "core"]), stats::median(times[, "null"]), stats::median(ratio),
            stats::quantile(ratio, 0.25), stats::quantile(ratio, 0.75),
            1e6 * stats::median(times[, "null"]) / (D * as.double(ncov))))
