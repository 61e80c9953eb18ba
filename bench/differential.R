# Long randomized differential run: the package's core against the literal
# baseline, on inputs full of the awkward values (ties, NaN, NA, infinities,
# signed zeros, log-zero thresholds, unsorted rows, wrong row counts, repeated
# groups in an ordering, verbose on and off).
#
#   Rscript bench/differential.R [--cases=N] [--seed=S] [--save=FILE]
#
# --save keeps the package's results and output lines of every case in FILE
# (RDS), so that two builds of the package can be compared bit for bit.
#
# Every case compares the two result lists with identical() (values, names,
# NaN-ness, signed zeros through 1/x) and the lines each writes to stdout and
# stderr. It stops at the first disagreement and prints the case.
#
# One difference is allowed and counted apart: a value that both give as a
# NaN, where one carries R's NA payload and the other a plain NaN. Which of
# two NaN operands an addition passes on is the processor's choice, made by
# operand order, and the compiler is free to swap the operands of a sum.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
n_cases <- as.integer(opt("cases", "30000"))
seed <- as.integer(opt("seed", "20240601"))
save_to <- opt("save", "")
saved <- if (nzchar(save_to)) vector("list", n_cases) else NULL

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- normalizePath(dirname(file_arg[1]))
suppressPackageStartupMessages(library(Tavi))
build_dir <- system2("sh", c(shQuote(file.path(bench_dir, "build-baseline.sh")),
                             shQuote(tempfile("tavi-diff-"))), stdout = TRUE)
dyn.load(file.path(build_dir, "tavi_literal.so"))

# The generators and the runner are the test suite's (tests/testthat/helper-*.R).
for (f in list.files(file.path(bench_dir, "..", "tests", "testthat"), "^helper-.*\\.R$",
                     full.names = TRUE))
  source(f)

# Wider than the calls of the test suite: bigger groups, more covariates and
# more orderings, with the same awkward values.
WIDE_AWKWARD_CALLS <- list(
  k = 2:5, k_prob = c(3, 4, 3, 2),
  size = 1:8, size_prob = NULL, big_chance = 0.1, big_size = 9:40,
  extra_cap = 0:2,
  no_cov_chance = 0.1, ncov = c(1:6, 10, 30, 100),
  nperm = c(0, 1, 2, 5, 24, 60), nperm_prob = NULL,
  verbose = c(0L, 0L, 1L, 2L, -1L)
)

# A few heavier cases: more orderings than one batch of the engine holds,
# bigger groups.
HEAVY_CALLS <- list(k = 5:7, size = 2:12, ncov = 20:40, nperm = c(720, 1500),
                    extra_cap = 0, verbose = 0L)

literal <- function(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose)
  .Call("tavi_literal", data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose,
        PACKAGE = "tavi_literal")

# Both runs keep their value and the lines of each stream; an error in
# either is a disagreement.
call_both <- function(x) {
  list(base = run_core(x, fun = literal, interleave = FALSE),
       pkg = run_core(x, interleave = FALSE))
}

same_bits <- function(x, y) {
  identical(x, y) &&
    identical(lapply(x, function(v) 1 / v), lapply(y, function(v) 1 / v))
}
# The same, once NA payloads are read as plain NaN.
drop_payload <- function(x) lapply(x, function(v) { v[is.na(v)] <- NaN; v })
same_but_payload <- function(x, y) {
  identical(names(x), names(y)) && same_bits(drop_payload(x), drop_payload(y))
}

set.seed(seed)
counts <- c(cases = 0, values = 0, nan = 0, na = 0, neg_zero = 0, out_lines = 0,
            err_lines = 0, heavy = 0, payload_only_cases = 0, payload_only_values = 0)
t0 <- proc.time()[["elapsed"]]
for (i in seq_len(n_cases)) {
  heavy <- i %% 1000 == 0
  x <- if (heavy) random_call(HEAVY_CALLS) else random_awkward_call(WIDE_AWKWARD_CALLS)
  r <- call_both(x)
  exact <- same_bits(r$base$value, r$pkg$value)
  ok <- !r$base$error && !r$pkg$error &&
    (exact || same_but_payload(r$base$value, r$pkg$value)) &&
    identical(r$base$stdout, r$pkg$stdout) && identical(r$base$stderr, r$pkg$stderr)
  if (!ok) {
    cat("DISAGREEMENT in case", i, "\n")
    for (who in c("base", "pkg"))
      if (r[[who]]$error) cat(who, "raised an error:", conditionMessage(r[[who]]$value), "\n")
    f <- file.path(Sys.getenv("TMPDIR", "/tmp"), "tavi-differential-failure.rds")
    saveRDS(list(case = x, base = r$base, pkg = r$pkg), f)
    cat("saved to", f, "\n")
    str(x)
    quit(status = 1)
  }
  if (!is.null(saved)) saved[[i]] <- r$pkg
  v <- unlist(r$pkg$value, use.names = FALSE)
  w <- unlist(r$base$value, use.names = FALSE)
  payload <- if (exact) 0 else sum(is.nan(v) != is.nan(w))
  counts <- counts + c(1, length(v), sum(is.nan(v)), sum(is.na(v) & !is.nan(v)),
                       sum(v == 0 & 1 / v < 0, na.rm = TRUE), length(r$pkg$stdout),
                       length(r$pkg$stderr), heavy, !exact, payload)
  if (i %% 5000 == 0)
    cat(sprintf("%d cases agree (%.0f s)\n", i, proc.time()[["elapsed"]] - t0))
}
if (!is.null(saved)) saveRDS(saved, save_to)
cat("All cases agree.\n")
print(counts)
