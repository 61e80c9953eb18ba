# top_orderings() by the exact search (R/search.R, src/search.cpp) against
# the batched core it replaces from 7 groups on, in the same run.
#
# speed:  9 groups of 3 observations, 3000 covariates, top = 5: the search
#         (the default) against option tavi.search = FALSE (the batched
#         core over all 362880 orderings), checked identical(); then the
#         search alone at 10 groups of 3-5 observations (1e4 covariates) and
#         12 groups of 3 (1000 covariates); and at 6 groups (1e4 covariates)
#         the default against the batched core, which the default is there.
#         Nodes visited per covariate (transitions and closes) beside the
#         whole tree's.
# costs:  per node of the search and per tree node of the batched core at
#         7 to 9 groups of 3 to 40 observations (noise), the figures the
#         choice between the two and the estimates are built on.
# memory: 9 groups of 3, 1e4 covariates, top = 5, in a fresh R process
#         under GNU time (max resident set size), with gc()'s "max used"
#         around the call.
#
# exceed: the exceed form on 8 groups of 4 (noise), against the top list.
# test:   test_orderings() with B = 199 on 8 groups of 4, 1000 covariates,
#         sequential, both nulls, fwer under the covariate null; then on 20
#         of those covariates the search against option tavi.search = FALSE
#         (the batched core over all 40320 orderings), checked identical().
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/search.R [speed|costs|exceed|memory|test|all]
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1L) args[[1]] else "all"

# The workload of bench/top-orderings.R, with sizes per group and a shift
# of the group means (0 is noise).
workload <- function(sizes, ncov, shift = 1 / 3, seed = 1L) {
  set.seed(seed)
  k <- length(sizes)
  data <- lapply(seq_len(k), function(g) {
    matrix(rnorm(ncov * sizes[g], mean = g * shift), nrow = ncov)
  })
  names(data) <- LETTERS[seq_len(k)]
  list(data = data,
       lpr = lapply(sizes, function(n) log(seq_len(n) / (n + 1))),
       upr = lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1))))
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Nodes per covariate of the search on the prepared rows of a workload.
node_counts <- function(w, top) {
  job <- Tavi:::prepare_job(w$data, w$lpr, w$upr, NULL, NULL, "error", 1L, FALSE,
                            build_all = FALSE)
  rows <- Tavi:::gather_chunk(job$input, 1L, job$input$ncov)
  res <- Tavi:::search_top(rows, Tavi:::core_problem(job), job$perms, job$input$ncov,
                           max(top, 2L))
  c(mean = mean(res$nodes), median = stats::median(res$nodes), max = max(res$nodes),
    tree = Tavi:::search_tree_nodes(length(w$data), job$perms))
}

run_speed <- function() {
  suppressPackageStartupMessages(library(Tavi))
  w9 <- workload(rep(3, 9), 3000L)
  search9 <- sapply(1:3, function(i) elapsed(a <<- top_orderings(w9$data, w9$lpr, w9$upr, top = 5)))
  batched9 <- elapsed(b <- withr::with_options(list(tavi.search = FALSE),
    top_orderings(w9$data, w9$lpr, w9$upr, top = 5)))
  stopifnot(identical(a, b))
  n9 <- node_counts(w9, 5L)
  cat(sprintf("9 groups of 3, 3000 covariates, top 5: search median %.3f s (runs %s), batched %.2f s: %.0fx, identical\n",
              stats::median(search9), paste(sprintf("%.3f", search9), collapse = ", "),
              batched9, batched9 / stats::median(search9)))
  cat(sprintf("  nodes per covariate: mean %.0f, median %.0f, max %.0f of %.0f\n",
              n9[["mean"]], n9[["median"]], n9[["max"]], n9[["tree"]]))

  w10 <- workload(rep_len(3:5, 10), 1e4L)
  t10 <- elapsed(r10 <- top_orderings(w10$data, w10$lpr, w10$upr))
  n10 <- node_counts(workload(rep_len(3:5, 10), 1000L), 2L)
  cat(sprintf("10 groups of 3-5, 1e4 covariates, top 2: %.2f s; nodes per covariate (first 1000): mean %.0f, max %.0f of %.0f\n",
              t10, n10[["mean"]], n10[["max"]], n10[["tree"]]))
  w10n <- workload(rep_len(3:5, 10), 1e4L, shift = 0)
  t10n <- elapsed(top_orderings(w10n$data, w10n$lpr, w10n$upr))
  n10n <- node_counts(workload(rep_len(3:5, 10), 1000L, shift = 0), 2L)
  cat(sprintf("  the same on noise: %.2f s; nodes mean %.0f, max %.0f\n",
              t10n, n10n[["mean"]], n10n[["max"]]))

  w12 <- workload(rep(3, 12), 1000L)
  t12 <- elapsed(top_orderings(w12$data, w12$lpr, w12$upr))
  n12 <- node_counts(w12, 2L)
  cat(sprintf("12 groups of 3, 1000 covariates, top 2: %.2f s; nodes per covariate: mean %.0f, max %.0f of %.4g\n",
              t12, n12[["mean"]], n12[["max"]], n12[["tree"]]))
  w12n <- workload(rep(3, 12), 1000L, shift = 0)
  t12n <- elapsed(top_orderings(w12n$data, w12n$lpr, w12n$upr))
  n12n <- node_counts(w12n, 2L)
  cat(sprintf("  the same on noise: %.2f s; nodes mean %.0f, max %.0f\n",
              t12n, n12n[["mean"]], n12n[["max"]]))

  w6 <- workload(rep(3, 6), 1e4L)
  d6 <- sapply(1:3, function(i) elapsed(a6 <<- top_orderings(w6$data, w6$lpr, w6$upr)))
  b6 <- sapply(1:3, function(i) elapsed(b6r <<- withr::with_options(list(tavi.search = FALSE),
    top_orderings(w6$data, w6$lpr, w6$upr))))
  stopifnot(identical(a6, b6r))
  cat(sprintf("6 groups of 3, 1e4 covariates: default median %.3f s, batched %.3f s\n",
              stats::median(d6), stats::median(b6)))
}

run_costs <- function() {
  suppressPackageStartupMessages(library(Tavi))
  shapes <- list(c(7, 3), c(8, 3), c(9, 3), c(7, 10), c(8, 10), c(7, 20), c(8, 20), c(7, 40))
  for (s in shapes) {
    k <- s[1]
    n <- s[2]
    ncov <- if (k >= 9) 100L else 300L
    w <- workload(rep(n, k), ncov, shift = 0)
    job <- Tavi:::prepare_job(w$data, w$lpr, w$upr, NULL, NULL, "error", 1L, FALSE,
                              build_all = FALSE)
    rows <- Tavi:::gather_chunk(job$input, 1L, ncov)
    ts <- elapsed(res <- Tavi:::search_top(rows, Tavi:::core_problem(job), job$perms, ncov, 2L))
    tb <- elapsed(withr::with_options(list(tavi.search = FALSE),
      top_orderings(w$data, w$lpr, w$upr, chunk_size = ncov)))
    tree <- Tavi:::search_tree_nodes(k, job$perms)
    cat(sprintf("%d groups of %d, noise: nodes %.3f of the tree; search %.1f ns per node, batched %.1f ns per tree node; batched / search %.2f\n",
                k, n, mean(res$nodes) / tree, ts / sum(res$nodes) * 1e9,
                tb / (tree * ncov) * 1e9, tb / ts))
  }
}

# The exceed form (is some ordering's score at least the threshold?), as a
# permutation test's null pass would ask it: 8 groups of 4, noise, 500
# covariates, each asked about another covariate's best score.
run_exceed <- function() {
  suppressPackageStartupMessages(library(Tavi))
  w <- workload(rep(4, 8), 500L, shift = 0, seed = 4L)
  job <- Tavi:::prepare_job(w$data, w$lpr, w$upr, NULL, NULL, "error", 1L, FALSE,
                            build_all = FALSE)
  problem <- Tavi:::core_problem(job)
  rows <- Tavi:::gather_chunk(job$input, 1L, 500L)
  top <- Tavi:::search_top(rows, problem, job$perms, 500L, 2L)
  set.seed(5)
  thr <- sample(top$value[, 1])
  ex <- Tavi:::search_call(rows, problem, NULL, 1L, threshold = thr)
  # The answer against the maxima themselves.
  stopifnot(identical(ex$reached, top$value[, 1] >= thr))
  cat(sprintf("exceed, 8 groups of 4, noise: nodes per covariate %.0f (top 2: %.0f); reached %.0f %% (nodes %.0f), not reached (nodes %.0f)\n",
              mean(ex$nodes), mean(top$nodes), 100 * mean(ex$reached),
              mean(ex$nodes[ex$reached]), mean(ex$nodes[!ex$reached])))
}

run_memory <- function() {
  if (!file.exists("/usr/bin/time")) stop("GNU time is needed for the memory run")
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(
    "suppressPackageStartupMessages(library(Tavi))",
    "for (p in c('future.apply', 'progressr')) suppressWarnings(requireNamespace(p, quietly = TRUE))",
    paste("workload <-", paste(deparse(workload), collapse = "\n")),
    "w <- workload(rep(3, 9), 10000L)",
    "invisible(gc(reset = TRUE)); before <- sum(gc()[, 2])",
    "t <- system.time(r <- top_orderings(w$data, w$lpr, w$upr, top = 5))[['elapsed']]",
    "g <- gc(); cat(sprintf('RESULT %.2f %.1f %.1f\\n', t, sum(g[, 6]) - before, as.numeric(object.size(r)) / 2^20))"
  ), child)
  out <- suppressWarnings(system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), child),
                                  stdout = TRUE, stderr = TRUE))
  res <- grep("^RESULT", out, value = TRUE)
  rss <- grep("Maximum resident set size", out, value = TRUE)
  v <- as.numeric(strsplit(res, " ")[[1]][-1])
  cat(sprintf("memory, 9 groups of 3, 1e4 covariates, top 5: %.2f s, gc max used %.1f MB, result %.1f MB, max RSS %.0f MB\n",
              v[1], v[2], v[3], as.numeric(gsub("[^0-9]", "", rss)) / 1024))
}

run_test <- function() {
  suppressPackageStartupMessages(library(Tavi))
  if (requireNamespace("future", quietly = TRUE)) future::plan(future::sequential)
  w <- workload(rep(4, 8), 1000L)
  quiet <- function(expr) suppressWarnings(suppressMessages(expr))
  for (cs in list(list(null = "covariate", fwer = FALSE), list(null = "pooled", fwer = FALSE),
                  list(null = "covariate", fwer = TRUE))) {
    set.seed(1)
    t <- elapsed(r <- quiet(test_orderings(w$data, w$lpr, w$upr, B = 199, null = cs$null,
                                           fwer = cs$fwer)))
    cat(sprintf("test_orderings(), 8 groups of 4, 1000 covariates, B = 199, null = %s, fwer = %s: %.1f s (%d tested, %d at p <= 0.05)\n",
                cs$null, cs$fwer, t, sum(!is.na(r$p.value)), sum(r$p.value <= 0.05, na.rm = TRUE)))
  }
  w20 <- lapply(w$data, function(x) x[1:20, ])
  set.seed(2)
  ts <- elapsed(a <- quiet(test_orderings(w20, w$lpr, w$upr, B = 199, null = "covariate")))
  set.seed(2)
  tb <- elapsed(b <- withr::with_options(list(tavi.search = FALSE),
    quiet(test_orderings(w20, w$lpr, w$upr, B = 199, null = "covariate"))))
  stopifnot(identical(a, b))
  cat(sprintf("20 of those covariates, null = covariate: search %.2f s, batched %.1f s: %.0fx, identical\n",
              ts, tb, tb / ts))
}

if (mode %in% c("speed", "all")) run_speed()
if (mode %in% c("costs", "all")) run_costs()
if (mode %in% c("exceed", "all")) run_exceed()
if (mode %in% c("memory", "all")) run_memory()
if (mode %in% c("test", "all")) run_test()
