# How late Ctrl-C is answered by top_orderings() at k = 9 under a parallel
# plan with the default chunk_size:
#
#   R_LIBS=<lib with Tavi> Rscript bench/top-interrupt.R [--runs=3] [--workers=4]
#                                                        [--ncov=2000] [--after=2]
#
# A child R process (callr) sets a multisession plan of `workers`, resolves
# one empty future on it, and calls top_orderings() on `ncov` covariates of
# 9 groups of 3 observations (all 362880 orderings); `after` seconds after
# the call starts this process sends the child SIGINT, as a terminal's
# Ctrl-C does. Reported: seconds from the signal to the end of the call,
# and how the call ended (it must be R's interrupt condition). Medians of
# `runs`.
if (!requireNamespace("callr", quietly = TRUE)) stop("this benchmark needs callr")
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "3"))
workers <- as.integer(opt("workers", "4"))
ncov <- as.integer(opt("ncov", "2000"))
after <- as.numeric(opt("after", "2"))

child <- function(log_file, workers, ncov) {
  suppressPackageStartupMessages(library(Tavi))
  future::plan(future::multisession, workers = workers)
  invisible(future::value(future::future(NULL)))
  set.seed(1)
  k <- 9L
  n <- 3L
  data <- lapply(seq_len(k), function(g) matrix(round(rnorm(ncov * n, mean = g / 3), 1), ncov))
  lpr <- lapply(seq_len(k), function(g) log(seq_len(n) / (n + 1)))
  upr <- lapply(seq_len(k), function(g) log((n + 1 - 0:n) / (n + 1)))
  cat("start\n", file = log_file)
  cond <- tryCatch({
    top_orderings(data, lpr, upr)
    "finished"
  }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  list(end = as.numeric(Sys.time()), how = cond, version = as.character(packageVersion("Tavi")))
}

one_run <- function() {
  log_file <- tempfile()
  job <- callr::r_bg(child, args = list(log_file = log_file, workers = workers, ncov = ncov),
                     libpath = .libPaths())
  while (!file.exists(log_file)) {
    if (!job$is_alive()) stop("the child ended before the call started: ", job$read_all_error())
    Sys.sleep(0.01)
  }
  Sys.sleep(after)
  sent <- as.numeric(Sys.time())
  tools::pskill(job$get_pid(), tools::SIGINT)
  job$wait(120000)
  res <- job$get_result()
  unlink(log_file)
  list(late = res$end - sent, how = res$how)
}

got <- lapply(seq_len(runs), function(r) one_run())
late <- vapply(got, `[[`, numeric(1), "late")
cat(sprintf("top_orderings(), %d covariates x 9 groups of 3, multisession %d, SIGINT %.1f s after the start\n",
            ncov, workers, after))
cat(sprintf("  ended by: %s\n", paste(vapply(got, `[[`, "", "how"), collapse = ", ")))
cat(sprintf("  seconds from the signal to the end of the call: median %.2f (runs %s)\n",
            stats::median(late), paste(sprintf("%.2f", late), collapse = ", ")))
