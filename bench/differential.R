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

run_captured <- function(f) {
  out <- textConnection("out_lines", "w", local = TRUE)
  err <- textConnection("err_lines", "w", local = TRUE)
  sink(out)
  sink(err, type = "message")
  res <- tryCatch(f(), finally = {
    sink(type = "message")
    sink()
    close(out)
    close(err)
  })
  list(result = res, out = out_lines, err = err_lines)
}

awkward <- c(NaN, NA, Inf, -Inf, 0, -0, -1e50, -1e49, -1.5e49, -2e50)

random_values <- function(n, p_odd) {
  v <- round(rnorm(n, sd = 2), sample(0:2, 1))
  odd <- runif(n) < p_odd
  v[odd] <- sample(awkward, sum(odd), replace = TRUE)
  v
}

random_case <- function() {
  k <- sample(2:5, 1, prob = c(3, 4, 3, 2))
  big <- runif(1) < 0.1
  sizes <- sample(if (big) 1:40 else 1:8, k, replace = TRUE)
  ncov <- sample(c(0:6, 10, 30, if (big) 100), 1)
  maxsize <- max(sizes) + sample(0:2, 1)
  p_odd <- sample(c(0, 0, 0.02, 0.2), 1)
  sorted <- runif(1) < 0.8
  wrong <- runif(1) < 0.1
  data <- lapply(sizes, function(n) {
    nr <- ncov + (wrong && runif(1) < 0.5)
    m <- matrix(random_values(nr * n, p_odd), nr, n)
    if (sorted && nr > 0) m <- t(apply(m, 1, sort, na.last = TRUE))
    if (!is.matrix(m) || nrow(m) != nr) m <- matrix(m, nr, n)
    m
  })
  width <- max(sizes) + 1 + sample(0:1, 1)
  rows <- k + (runif(1) < 0.05)
  lpr <- matrix(random_values(rows * width, p_odd), rows, width)
  upr <- matrix(random_values(rows * width, p_odd), rows, width)
  if (runif(1) < 0.6) {
    # Increasing log-probabilities, as real callers pass them, with the odd
    # equal pair.
    for (g in seq_len(rows)) {
      x <- sort(lpr[g, ], na.last = TRUE)
      if (runif(1) < 0.2 && width > 2) x[2] <- x[1]
      lpr[g, ] <- x
    }
  }
  nperm <- sample(c(0, 1, 2, 5, 24, 60), 1)
  perms <- t(replicate(nperm, if (runif(1) < 0.9) sample.int(k) else sample.int(k, k, TRUE)))
  perms <- matrix(as.integer(perms), nperm, k)
  list(data = data, sizes = as.double(sizes), lpr = lpr, upr = upr, ngroups = as.integer(k),
       maxsize = as.integer(maxsize), ncov = as.integer(ncov), perms = perms,
       verbose = as.integer(runif(1) < 0.3))
}

# A few heavier cases: more orderings than one chunk holds, bigger groups.
heavy_case <- function() {
  k <- sample(5:7, 1)
  sizes <- sample(2:12, k, replace = TRUE)
  ncov <- sample(20:40, 1)
  data <- lapply(sizes, function(n) {
    m <- matrix(round(rnorm(ncov * n), 1), ncov, n)
    t(apply(m, 1, sort))
  })
  w <- max(sizes) + 1
  lpr <- t(apply(matrix(rnorm(k * w), k, w), 1, sort))
  upr <- matrix(rnorm(k * w), k, w)
  nperm <- sample(c(720, 1500), 1)
  perms <- t(replicate(nperm, sample.int(k)))
  list(data = data, sizes = as.double(sizes), lpr = lpr, upr = upr, ngroups = as.integer(k),
       maxsize = as.integer(max(sizes)), ncov = as.integer(ncov),
       perms = matrix(as.integer(perms), nperm, k), verbose = 0L)
}

call_both <- function(x) {
  a <- run_captured(function() .Call("tavi_literal", x$data, x$sizes, x$lpr, x$upr, x$ngroups,
                                     x$maxsize, x$ncov, x$perms, x$verbose,
                                     PACKAGE = "tavi_literal"))
  b <- run_captured(function() taviccore(x$data, x$sizes, x$lpr, x$upr, x$ngroups, x$maxsize,
                                         x$ncov, x$perms, x$verbose))
  list(base = a, pkg = b)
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
  x <- if (heavy) heavy_case() else random_case()
  r <- call_both(x)
  exact <- same_bits(r$base$result, r$pkg$result)
  ok <- (exact || same_but_payload(r$base$result, r$pkg$result)) &&
    identical(r$base$out, r$pkg$out) && identical(r$base$err, r$pkg$err)
  if (!ok) {
    cat("DISAGREEMENT in case", i, "\n")
    f <- file.path(Sys.getenv("TMPDIR", "/tmp"), "tavi-differential-failure.rds")
    saveRDS(list(case = x, base = r$base, pkg = r$pkg), f)
    cat("saved to", f, "\n")
    str(x)
    quit(status = 1)
  }
  if (!is.null(saved)) saved[[i]] <- r$pkg
  v <- unlist(r$pkg$result, use.names = FALSE)
  w <- unlist(r$base$result, use.names = FALSE)
  payload <- if (exact) 0 else sum(is.nan(v) != is.nan(w))
  counts <- counts + c(1, length(v), sum(is.nan(v)), sum(is.na(v) & !is.nan(v)),
                       sum(v == 0 & 1 / v < 0, na.rm = TRUE), length(r$pkg$out),
                       length(r$pkg$err), heavy, !exact, payload)
  if (i %% 5000 == 0)
    cat(sprintf("%d cases agree (%.0f s)\n", i, proc.time()[["elapsed"]] - t0))
}
if (!is.null(saved)) saveRDS(saved, save_to)
cat("All cases agree.\n")
print(counts)
