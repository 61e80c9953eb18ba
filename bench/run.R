# Times the package's compiled core against the literal baseline, in one
# process, alternating the two, and checks that they return identical lists.
#
#   Rscript bench/run.R [--runs=N] [--only=small,mid,...]
#
# The package is loaded from the library path (set R_LIBS to use a private
# one); the baseline and the ceiling loop are built into a temporary directory.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "5"))
only <- strsplit(opt("only", ""), ",")[[1]]

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
source(file.path(bench_dir, "workloads.R"))

suppressPackageStartupMessages(library(Tavi))
build_dir <- system2("sh", c(shQuote(file.path(bench_dir, "build-baseline.sh")),
                             shQuote(tempfile("tavi-bench-"))), stdout = TRUE)
dyn.load(file.path(build_dir, "tavi_literal.so"))
dyn.load(file.path(build_dir, "tavi_ceiling.so"))

baseline <- function(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose)
  .Call("tavi_literal", data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose,
        PACKAGE = "tavi_literal")
package <- Tavi::taviccore

workloads <- bench_workloads
if (length(only)) workloads <- workloads[only]

now <- function() as.numeric(bench::hires_time())
if (!requireNamespace("bench", quietly = TRUE)) now <- function() proc.time()[["elapsed"]]

time_once <- function(fun, w) {
  gc(FALSE)
  t0 <- now()
  res <- call_core(fun, w)
  list(seconds = now() - t0, result = res)
}

rows <- list()
for (name in names(workloads)) {
  spec <- workloads[[name]]
  w <- make_workload(spec$sizes, spec$ncov, seed = match(name, names(bench_workloads)),
                     values = if (is.null(spec$values)) "grid" else spec$values)
  tb <- tp <- numeric(0)
  same <- TRUE
  for (i in seq_len(runs)) {
    # Alternate which one goes first so that neither always meets a warm or a
    # cold cache.
    order <- if (i %% 2 == 1) c("baseline", "package") else c("package", "baseline")
    out <- list()
    for (who in order) {
      r <- time_once(if (who == "baseline") baseline else package, w)
      out[[who]] <- r$result
      if (who == "baseline") tb <- c(tb, r$seconds) else tp <- c(tp, r$seconds)
    }
    same <- same && identical(out$baseline, out$package)
    rm(out)
  }
  cands <- chain_candidates(w)
  rows[[name]] <- data.frame(
    workload = name,
    groups = paste(spec$sizes, collapse = ","),
    ncov = spec$ncov,
    orderings = nrow(w$perms),
    runs = runs,
    baseline_ms = 1e3 * median(tb),
    package_ms = 1e3 * median(tp),
    ratio = median(tb) / median(tp),
    candidates = cands,
    base_cand_per_ns = cands / (1e9 * median(tb)),
    pkg_cand_per_ns = cands / (1e9 * median(tp)),
    identical = same
  )
  print(rows[[name]], row.names = FALSE, digits = 4)
  flush.console()
}

table <- do.call(rbind, rows)
ceiling_of <- function(n_prev, n_next, reps, lanes)
  max(replicate(3, .Call("tavi_ceiling", as.integer(n_prev), as.integer(n_next),
                         as.integer(reps), as.integer(lanes))[3]))
ceilings <- data.frame(
  shape = c("32 x 32 (table in L1)", "200 x 200 (as large)"),
  avx_cand_per_ns = c(ceiling_of(32, 32, 2e6, 4), ceiling_of(200, 200, 2e4, 4)),
  sse2_cand_per_ns = c(ceiling_of(32, 32, 2e6, 2), ceiling_of(200, 200, 2e4, 2))
)

cat("\nMachine:", sub("^Model name:\\s*", "",
    grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)[1]),
    "-", parallel::detectCores(), "cores;", R.version.string, "\n")
cat("\nResults (medians of", runs, "alternating runs, one thread):\n")
fmt <- table
fmt$baseline_ms <- sprintf("%.1f", fmt$baseline_ms)
fmt$package_ms <- sprintf("%.1f", fmt$package_ms)
fmt$ratio <- sprintf("%.1f", fmt$ratio)
fmt$candidates <- sprintf("%.3g", fmt$candidates)
fmt$base_cand_per_ns <- sprintf("%.2f", fmt$base_cand_per_ns)
fmt$pkg_cand_per_ns <- sprintf("%.2f", fmt$pkg_cand_per_ns)
print(fmt, row.names = FALSE)
cat("\nCeiling of the register-blocked max-plus loop (candidates per ns, best of 3):\n")
ceilings$avx_cand_per_ns <- sprintf("%.2f", ceilings$avx_cand_per_ns)
ceilings$sse2_cand_per_ns <- sprintf("%.2f", ceilings$sse2_cand_per_ns)
print(ceilings, row.names = FALSE)
cat("\ncandidates = per covariate and ordering, sum of n_t * n_{t+1} over interior pairs",
    "\nplus n_{k-2} for the close; candidates per ns divide them by the whole call's",
    "\nmedian time (rank counts included), so they understate the chain stage alone.\n")
if (!all(table$identical)) {
  cat("\nMISMATCH between baseline and package\n")
  quit(status = 1)
}
