# Times two builds of the compiled core against each other in one process,
# alternating them, on the workloads of run.R, and checks that they return
# identical lists (NA payloads and signed zeros included).
#
#   Rscript bench/compare-builds.R RUNS A.so B.so [small,mid,...]
#
# A.so and B.so are copies of two builds' Tavi.so under different names
# (Tavi_before.so, Tavi_after.so): the name of the file is the name each is
# called by, and the package itself is not loaded. Times come from
# Sys.time() (microseconds), so short calls are resolved better than by
# run.R's timer.

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(file_arg[1]), "workloads.R"))
args <- commandArgs(TRUE)
runs <- as.integer(args[1])
so <- args[2:3]
only <- if (length(args) > 3) strsplit(args[4], ",")[[1]] else names(bench_workloads)
dll <- sub("\\.so$", "", basename(so))
stopifnot(!anyDuplicated(dll), !"Tavi" %in% dll)
for (f in so) dyn.load(f)
core <- lapply(dll, function(name) function(...) .Call("taviccore", ..., PACKAGE = name))

for (name in only) {
  spec <- bench_workloads[[name]]
  w <- make_workload(spec$sizes, spec$ncov, seed = match(name, names(bench_workloads)),
                     values = if (is.null(spec$values)) "grid" else spec$values)
  secs <- matrix(NA_real_, runs, 2)
  same <- TRUE
  for (i in seq_len(runs)) {
    res <- list()
    for (who in if (i %% 2 == 1) 1:2 else 2:1) {
      gc(FALSE)
      t0 <- Sys.time()
      res[[who]] <- call_core(core[[who]], w)
      secs[i, who] <- as.numeric(Sys.time() - t0, units = "secs")
    }
    same <- same && identical(res[[1]], res[[2]], num.eq = FALSE)
  }
  med <- apply(secs, 2, median)
  cat(sprintf("%-7s %s %8.2f ms  %s %8.2f ms  second/first %.3f  identical %s\n", name,
              dll[1], 1e3 * med[1], dll[2], 1e3 * med[2], med[2] / med[1], same))
}
