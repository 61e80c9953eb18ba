# Long differential run: the compiled core against the plain-R reference on
# many random cases, far more than the test suite runs by default. Every
# case runs under the engine's three choices of transition paths (by size,
# the default; "eager", every shortcut whose preconditions hold; and
# "exhaustive", the panels alone), each compared with the reference; every
# other case draws groups of up to 60, so that the shortcuts meet groups
# past the small kernels.
#
# Usage (from the repository root, with Tavi installed where R finds it):
#   Rscript tools/differential-long.R [cases] [seed]
# Defaults: 5000 cases, seed 1. Prints a summary and, for the first few
# failing cases, the differences and the input (dput) needed to replay them.
# Exits with status 1 if any case differs.

argv <- commandArgs(trailingOnly = TRUE)
n_cases <- if (length(argv) >= 1) as.integer(argv[1]) else 5000L
seed <- if (length(argv) >= 2) as.integer(argv[2]) else 1L

helpers <- list.files(file.path("tests", "testthat"), "^helper-.*\\.R$",
                      full.names = TRUE)
if (!length(helpers)) stop("run this script from the root of the Tavi checkout")
for (f in helpers) source(f)  # the generators, the runner and the reference
suppressPackageStartupMessages(library(Tavi))

set.seed(seed)
started <- Sys.time()
failed <- 0L
tally <- c(k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0, orderings = 0,
           values = 0, nan_or_na = 0, signed_zero = 0, log_zero_sums = 0,
           data_warnings = 0, table_warnings = 0, progress_lines = 0, strict_cases = 0)
larger <- utils::modifyList(AWKWARD_CALLS, list(
  k = 3:4, k_prob = c(0.6, 0.4), size = 1:30, size_prob = NULL,
  big_chance = 0.3, big_size = 31:60, ncov = 1:20
))
# Every third case also with the strict rank counts of the tie rule "either"
# (strict_core(), through tavi_score_into).
compare_paths <- function(args, strict = FALSE) {
  d <- character(0)
  for (p in c("", "eager", "exhaustive")) {
    Sys.setenv(TAVI_ENGINE_PATHS = p)
    dd <- tryCatch(compare_case(args, strict = strict),
                   error = function(e) paste("error:", conditionMessage(e)))
    Sys.unsetenv("TAVI_ENGINE_PATHS")
    if (length(dd)) d <- c(d, paste0("[", if (nzchar(p)) p else "by size", "] ", dd))
  }
  d
}
for (i in seq_len(n_cases)) {
  args <- if (i %% 2 == 0) random_awkward_call(larger) else random_awkward_call()
  d <- compare_paths(args)
  if (i %% 3 == 0) {
    ds <- compare_paths(args, strict = TRUE)
    if (length(ds)) d <- c(d, paste("[strict counts]", ds))
    tally["strict_cases"] <- tally["strict_cases"] + 1
  }
  if (length(d)) {
    failed <- failed + 1L
    if (failed <= 5) {
      cat(sprintf("case %d differs:\n", i))
      writeLines(paste0("  ", d))
      cat("  input:\n")
      writeLines(paste0("    ", utils::capture.output(dput(args))))
    }
  }
  ref <- do.call(reference_taviccore, args)
  v <- unlist(ref$value, use.names = FALSE)
  key <- paste0("k", args$ngroups)
  tally[key] <- tally[key] + 1
  tally["orderings"] <- tally["orderings"] + length(ref$value)
  tally["values"] <- tally["values"] + length(v)
  tally["nan_or_na"] <- tally["nan_or_na"] + sum(is.na(v))
  tally["signed_zero"] <- tally["signed_zero"] + sum(v == 0 & 1 / v < 0, na.rm = TRUE)
  tally["log_zero_sums"] <- tally["log_zero_sums"] + sum(v <= -2e50, na.rm = TRUE)
  tally["data_warnings"] <- tally["data_warnings"] + sum(ref$stderr == WARN_DATA)
  tally["table_warnings"] <- tally["table_warnings"] + sum(ref$stderr == WARN_TABLES)
  tally["progress_lines"] <- tally["progress_lines"] + length(ref$stdout)
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

cat(sprintf("seed %d: %d cases, %d agree, %d differ (%.1f s)\n",
            seed, n_cases, n_cases - failed, failed, elapsed))
cat("covered:", paste(names(tally), tally, sep = "=", collapse = " "), "\n")
quit(status = if (failed > 0) 1L else 0L)
