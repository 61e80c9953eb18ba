# Runs many random malformed calls of taviccore in one process and checks that
# each ends in a result list or in one of the package's own R errors. Run it
# against the sanitizer build (tools/sanitize.sh does) so that a read or write
# outside an object becomes a report instead of passing unseen.
#
# Usage:  Rscript tools/malformed-long.R [count] [library] [seed]
#   count: number of calls (default 2000); library: where Tavi is installed
#   (default: the usual library paths); seed: random seed (default 20240).
args <- commandArgs(TRUE)
count <- if (length(args) >= 1) as.integer(args[1]) else 2000L
lib <- if (length(args) >= 2 && nzchar(args[2])) args[2] else ""
seed <- if (length(args) >= 3) as.integer(args[3]) else 20240L
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
# the generators of broken calls and the runner
for (f in list.files(file.path(root, "tests", "testthat"), "^helper-.*\\.R$", full.names = TRUE))
  source(f)
library(Tavi)

set.seed(seed)
n_error <- 0L
n_list <- 0L
problems <- character()
broken_seen <- character()
for (i in seq_len(count)) {
  call_args <- random_broken_call()
  broken_seen <- union(broken_seen, attr(call_args, "broken"))
  run <- suppressWarnings(run_core(call_args, interleave = FALSE))
  if (run$error) n_error <- n_error + 1L else n_list <- n_list + 1L
  problem <- check_outcome(call_args, run)
  if (nzchar(problem))
    problems <- c(problems, sprintf("call %d (%s): %s", i,
                                    paste(attr(call_args, "broken"), collapse = " + "),
                                    problem))
}
cat(sprintf("malformed calls: %d run (seed %d), %d R errors, %d result lists, %d of %d ways of breaking used, %d unexpected\n",
            count, seed, n_error, n_list, length(broken_seen), length(breakers),
            length(problems)))
if (length(problems)) {
  writeLines(utils::head(problems, 20))
  quit(status = 1L)
}
