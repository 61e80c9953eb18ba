# test_orderings() with its defaults (pooled null, B = 99) on many orderings:
# 1e4 simulated covariates of 6 groups of 10 (720 orderings, a tenth of the
# covariates with a planted ordering), sequential against a multisession
# plan of `workers` workers, the two sides alternating in one process (which
# goes first alternating too). The workers are started, and the package
# loaded in them, before the first timed call, as a user who sets a plan once
# has them. Checks that every result is identical() to the first sequential
# one, and prints the units of work of each side (verbose = 1 counts them).
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript bench/parallel-units.R [workers] [rounds]
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) >= 1L) as.integer(args[[1]]) else 4L
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L

set.seed(2027)
sizes <- setNames(rep(10L, 6), LETTERS[1:6])
ncov <- 10000L
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
x <- matrix(rnorm(ncov * sum(sizes)), ncov)
planted <- seq_len(ncov) %% 10 == 0
x[planted, ] <- x[planted, ] + rep(0.5 * (as.integer(groups) - 1), each = sum(planted))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))

units_of <- function(msgs) {
  hit <- regmatches(msgs, regexec("^\\[info\\] ([0-9]+) units of work", msgs))
  as.integer(vapply(hit[lengths(hit) > 0L], `[`, "", 2L))
}
run <- function() {
  msgs <- character()
  set.seed(1)
  time <- system.time(res <- withCallingHandlers(
    test_orderings(x, lpr, upr, groups = groups, verbose = 1L),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))[["elapsed"]]
  list(time = time, res = res, units = units_of(msgs))
}

cat(sprintf("test_orderings() defaults: %d covariates, groups %s, %d orderings, %d workers\n",
            ncov, paste(sizes, collapse = "/"), factorial(length(sizes)), workers))
secs <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("sequential", "multisession")))
ref <- NULL
units <- c(sequential = NA, multisession = NA)
for (i in seq_len(rounds)) {
  for (side in if (i %% 2 == 1) colnames(secs) else rev(colnames(secs))) {
    if (side == "sequential") {
      future::plan(future::sequential)
    } else {
      future::plan(future::multisession, workers = workers)
      # Workers up and the package loaded in each.
      invisible(warm <- lapply(seq_len(workers), function(w) {
        future::future(requireNamespace("Tavi", quietly = TRUE), seed = NULL)
      }))
      invisible(lapply(warm, future::value))
    }
    gc(FALSE)
    got <- run()
    secs[i, side] <- got$time
    units[[side]] <- sum(got$units)
    if (is.null(ref)) ref <- got$res else stopifnot(identical(got$res, ref))
  }
  cat(sprintf("round %d: sequential %.2f s, multisession %.2f s, ratio %.2fx\n", i,
              secs[i, 1], secs[i, 2], secs[i, 1] / secs[i, 2]))
}
future::plan(future::sequential)
med <- apply(secs, 2, median)
cat(sprintf("median: sequential %.2f s, multisession %.2f s, ratio %.2fx (median of the rounds' ratios %.2fx); units of the second pass: %d sequential, %d multisession; all results identical\n",
            med[[1]], med[[2]], med[[1]] / med[[2]], median(secs[, 1] / secs[, 2]),
            units[["sequential"]], units[["multisession"]]))
