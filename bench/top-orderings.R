# top_orderings(): speed per covariate and ordering against score_orderings(),
# and memory that does not grow with the number of orderings.
#
# speed:  1e4 covariates of 3 observations per group, sequential plan, in one
#         process: score_orderings() at 6 groups (720 orderings) and
#         top_orderings() at 6 (checked identical to best_orderings() of the
#         former) and at 8 groups (40320 orderings). Target: top_orderings()
#         at 8 groups costs no more per covariate and ordering than
#         score_orderings() at 6.
# memory: each run in a fresh R process under GNU time (max resident set
#         size) and with gc()'s "max used" taken around the call alone (it
#         counts garbage not yet collected too, so it is an upper bound):
#         top_orderings() at 7, 9 and 10 groups, on 4 times the covariates,
#         on 1e5 covariates with top = 2 and top = 20, and score_orderings()
#         at 9 groups for contrast.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/top-orderings.R [speed|memory|all] [iterations]
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[[1]] else "all"
iterations <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L

# The workload, written once: the memory runs source this file's definition
# in their child processes.
workload <- function(k, ncov, n = 3L, seed = 1L) {
  set.seed(seed)
  data <- lapply(seq_len(k), function(g) matrix(rnorm(ncov * n, mean = g / 3), nrow = ncov))
  names(data) <- LETTERS[seq_len(k)]
  list(data = data,
       lpr = rep(list(log(seq_len(n) / (n + 1))), k),
       upr = rep(list(log((n + 1 - 0:n) / (n + 1))), k))
}

run_speed <- function(iterations) {
  suppressPackageStartupMessages(library(Tavi))
  ncov <- 1e4L
  w6 <- workload(6L, ncov)
  w8 <- workload(8L, ncov)
  cat(sprintf("speed: %d covariates x 3 observations per group, %d iterations, sequential\n",
              ncov, iterations))
  same6 <- bench::mark(
    best_of_score_orderings = best_orderings(score_orderings(w6$data, w6$lpr, w6$upr)),
    top_orderings = top_orderings(w6$data, w6$lpr, w6$upr),
    iterations = iterations, check = TRUE, filter_gc = FALSE, memory = FALSE)
  so6 <- bench::mark(score_orderings(w6$data, w6$lpr, w6$upr),
                     iterations = iterations, filter_gc = FALSE, memory = FALSE)
  top8 <- bench::mark(top_orderings(w8$data, w8$lpr, w8$upr),
                      iterations = iterations, filter_gc = FALSE, memory = FALSE)
  per <- function(m, k) as.numeric(m$median) / (ncov * factorial(k)) * 1e9
  rows <- data.frame(
    call = c("score_orderings(), 6 groups", "best_orderings(score_orderings()), 6 groups",
             "top_orderings(), 6 groups", "top_orderings(), 8 groups"),
    orderings = c(720, 720, 720, 40320),
    median_s = c(as.numeric(so6$median), as.numeric(same6$median), as.numeric(top8$median)),
    ns_per_cov_ordering = c(per(so6, 6), per(same6, 6), per(top8, 8)))
  print(rows, digits = 4, row.names = FALSE)
  cat(sprintf("top_orderings() at 8 groups / score_orderings() at 6, per covariate and ordering: %.2f\n",
              rows$ns_per_cov_ordering[4] / rows$ns_per_cov_ordering[1]))
}

# One memory run in a child R process; returns its figures.
memory_run <- function(fun, k, ncov, chunk_size = 10000L, top = 2L,
                       label = sprintf("%s(), %d groups", fun, k)) {
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(
    "suppressPackageStartupMessages(library(Tavi))",
    # The runner's packages are loaded before the count starts, in every run.
    "for (p in c('future.apply', 'progressr')) suppressWarnings(requireNamespace(p, quietly = TRUE))",
    paste("workload <-", paste(deparse(workload), collapse = "\n")),
    sprintf("w <- workload(%dL, %dL)", k, ncov),
    "invisible(gc(reset = TRUE)); before <- sum(gc()[, 2])",
    sprintf("t <- system.time(r <- %s(w$data, w$lpr, w$upr, chunk_size = %dL%s))[['elapsed']]",
            fun, chunk_size, if (fun == "top_orderings") sprintf(", top = %dL", top) else ""),
    "g <- gc(); cat(sprintf('RESULT %.1f %.1f %.1f\\n', t, sum(g[, 6]) - before, as.numeric(object.size(r)) / 2^20))"
  ), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2("/usr/bin/time", c("-v", rscript, child),
                                  stdout = TRUE, stderr = TRUE))
  res <- grep("^RESULT", out, value = TRUE)
  rss <- grep("Maximum resident set size", out, value = TRUE)
  if (length(res) != 1L || length(rss) != 1L) {
    cat(out, sep = "\n")
    stop("the child run failed")
  }
  v <- as.numeric(strsplit(res, " ")[[1]][-1])
  data.frame(call = label, covariates = ncov, chunk_size = chunk_size,
             top = if (fun == "top_orderings") top else NA_integer_,
             orderings = factorial(k), seconds = v[1],
             gc_max_used_mb = v[2], result_mb = v[3],
             max_rss_mb = as.numeric(gsub("[^0-9]", "", rss)) / 1024)
}

run_memory <- function() {
  if (!file.exists("/usr/bin/time")) {
    stop("GNU time is needed for the memory runs: apt-get install time")
  }
  cat("memory: each line one fresh R process; gc max used counts from just before the call\n")
  # The first line is R with the package and the data alone.
  base <- memory_run("(function(...) NULL)", 9L, 4000L, label = "nothing, 9 groups")
  # (function, groups, covariates, chunk size, top)
  runs <- list(
    list("top_orderings", 7L, 1000L, 1000L, 2L),
    list("top_orderings", 9L, 1000L, 1000L, 2L),
    list("top_orderings", 9L, 4000L, 1000L, 2L),
    list("top_orderings", 10L, 100L, 1000L, 2L),
    list("top_orderings", 7L, 100000L, 10000L, 2L),
    list("top_orderings", 7L, 100000L, 10000L, 20L),
    list("score_orderings", 9L, 200L, 10000L, NA)
  )
  rows <- do.call(rbind, c(list(base), lapply(runs, function(r) {
    memory_run(r[[1]], r[[2]], r[[3]], r[[4]], top = r[[5]])
  })))
  print(rows, digits = 4, row.names = FALSE)
}

if (mode %in% c("speed", "all")) run_speed(iterations)
if (mode %in% c("memory", "all")) run_memory()
