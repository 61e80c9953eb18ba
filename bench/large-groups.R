# Transitions between large groups: the engine's structured search and
# merged runs (its default paths) against its exhaustive panels alone
# (TAVI_ENGINE_PATHS=exhaustive) and, with --before, against a build of the
# core from before either existed, all in one process, in turn (which goes
# first rotates), with identical() checks of every result.
#
#   Rscript bench/large-groups.R [--runs=N] [--sizes=5,20,...] [--before=Tavi_before.so,...]
#                                [--values=grid|tied|zeros]
#
# Tavi_before.so is a copy of an earlier build's Tavi.so under that name
# (the name is what it is called by, and names its columns: Tavi_pre.so
# gives pre_ns and pre_ratio); several, comma-separated, are as many sides. k = 4 equal groups of n, every
# ordering (24), data and tables as bench/run.R's (--values: the data's
# kind, workloads.R's make_workload(); "zeros" are counts with about 70 %
# zeros, compared under the plain tie rule). The time per covariate
# and ordering is the slope between two calls, ncov and 2 * ncov
# covariates, so that what a call pays once (interval tables, checks)
# drops out. Times from Sys.time() (microseconds). The package is loaded
# from the library path (set R_LIBS).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "5"))
sizes <- as.integer(strsplit(opt("sizes", "5,20,50,100,200,500,1000,2000"), ",")[[1]])
before <- opt("before", "")
values <- opt("values", "grid")
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(file_arg[1]), "workloads.R"))
suppressPackageStartupMessages(library(Tavi))

cores <- list(
  exhaustive = function(w) {
    Sys.setenv(TAVI_ENGINE_PATHS = "exhaustive")
    on.exit(Sys.unsetenv("TAVI_ENGINE_PATHS"))
    call_core(Tavi::taviccore, w)
  },
  default = function(w) call_core(Tavi::taviccore, w)
)
# --before takes one build or several, comma-separated: each is a side of
# its own, named by its file (Tavi_before.so is "before").
befores <- if (nzchar(before)) strsplit(before, ",")[[1]] else character(0)
for (so in befores) local({
  dll <- sub("\\.so$", "", basename(so))
  stopifnot(dll != "Tavi")
  dyn.load(so)
  cores[[sub("^Tavi_", "", dll)]] <<- function(w)
    call_core(function(...) .Call("taviccore", ..., PACKAGE = dll), w)
})
timed <- function(fun, w) {
  gc(FALSE)
  t0 <- Sys.time()
  r <- fun(w)
  list(seconds = as.numeric(Sys.time() - t0, units = "secs"), result = r)
}

rows <- list()
for (n in sizes) {
  # About 0.4 s of exhaustive work per call at the larger ncov, and at
  # least 16 covariates (n = 2000: 1 s).
  ncov <- max(16L, as.integer(round(1.5e7 / (n * n + 50 * n))))
  w1 <- make_workload(rep(n, 4), ncov, seed = n, values = values)
  w2 <- make_workload(rep(n, 4), 2L * ncov, seed = n, values = values)
  slope <- lapply(cores, function(f) numeric(0))
  same <- TRUE
  for (i in seq_len(runs)) {
    order <- names(cores)[(seq_along(cores) + i - 2) %% length(cores) + 1]
    out <- list()
    for (who in order) {
      a <- timed(cores[[who]], w1)
      b <- timed(cores[[who]], w2)
      slope[[who]] <- c(slope[[who]], (b$seconds - a$seconds) / (ncov * nrow(w1$perms)))
      out[[who]] <- list(a$result, b$result)
    }
    same <- same && all(vapply(out, identical, NA, out$exhaustive))
  }
  ns <- vapply(slope, function(x) 1e9 * median(x), 0)
  row <- data.frame(n = n, ncov = ncov, runs = runs, exhaustive_ns = ns[["exhaustive"]],
                    default_ns = ns[["default"]],
                    exhaustive_ratio = ns[["exhaustive"]] / ns[["default"]])
  for (side in setdiff(names(cores), c("exhaustive", "default"))) {
    row[[paste0(side, "_ns")]] <- ns[[side]]
    row[[paste0(side, "_ratio")]] <- ns[[side]] / ns[["default"]]
  }
  row$identical <- same
  rows[[length(rows) + 1]] <- row
  print(row, row.names = FALSE, digits = 4)
  flush.console()
}
table <- do.call(rbind, rows)
cat("\nk = 4 groups of n, 24 orderings,", values, "data; ns per covariate and ordering",
    "(medians of", runs, "runs); ratios are the other core's time over the default paths':\n")
print(table, row.names = FALSE, digits = 4)
if (!all(table$identical)) {
  cat("\nMISMATCH between the cores\n")
  quit(status = 1)
}
