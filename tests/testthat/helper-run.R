# What the core prints, and the one runner that calls it and keeps its
# value and every line it printed. Shared by the tests, tools/*.R and
# bench/differential.R.

# The two warnings, printed on the error stream (through REprintf).
WARN_TABLES <- "Wrong specification of lpr and upr - results will be wrong"
WARN_DATA <- "Wrong data specification - results will be wrong"

# The progress lines, printed on standard output (through Rprintf).
progress_started <- function(p) sprintf("[info] Permutation %d started", p)
progress_done <- function(n) sprintf("[info] %d covariates done so far", n)

# The nine arguments of a call, a named list, passed by position to `fun`:
# taviccore() itself or anything with its signature (bench/ passes the
# literal baseline). Errors are not caught.
core_value <- function(args, fun = Tavi::taviccore) {
  fun(args$data, args$sizes, args$lpr, args$upr, args$ngroups, args$maxsize,
      args$ncov, args$perms, args$verbose)
}

# The engine's scores under the tie rule "either" (strict rank counts), with
# taviccore()'s signature and result so that run_core() can run it: the
# package's own strict_sums(), as a list of the core's shape. It never
# prints progress, and refuses data matrices whose rows are not `ncov`.
strict_core <- function(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose) {
  problem <- list(sizes = sizes, lpr = lpr, upr = upr, ngroups = ngroups, maxsize = maxsize)
  m <- Tavi:::strict_sums(data, problem, perms, ncov)
  out <- lapply(seq_len(ncol(m)), function(j) m[, j])
  names(out) <- sprintf("result.%d", seq_len(ncol(m)))
  out
}

# A call strict_core() takes: no progress asked, every data matrix with
# `ncov` rows.
as_strict_call <- function(args) {
  args$verbose <- 0L
  for (g in seq_along(args$data)) {
    x <- args$data[[g]]
    if (nrow(x) != args$ncov) args$data[[g]] <- x[seq_len(args$ncov), , drop = FALSE]
  }
  args
}

# Evaluates f() with R's output stream sunk into `out` and the message
# stream into `err` (two connections, or one for both). An error becomes the
# value once the sinks are gone.
with_sinks <- function(f, out, err) {
  sink(out)
  sink(err, type = "message")
  on.exit({
    sink(type = "message")
    sink()
  })
  tryCatch(f(), error = function(e) e)
}

# Runs one call and keeps
#   value    the result list, or the condition when the call raised an error
#   error    whether it did
#   stdout   the lines printed through Rprintf (R's output stream)
#   stderr   the lines printed through REprintf (the message stream)
#   console  both streams interleaved in printing order.
# Two sinks catch the streams apart but lose their order, so the order comes
# from a second run with both sinks on one connection; `interleave = FALSE`
# skips it and leaves `console` NULL.
run_core <- function(args, fun = Tavi::taviccore, interleave = TRUE) {
  call <- function() core_value(args, fun)
  out_lines <- character(0)
  err_lines <- character(0)
  out_con <- textConnection("out_lines", "w", local = TRUE)
  err_con <- textConnection("err_lines", "w", local = TRUE)
  value <- with_sinks(call, out_con, err_con)
  close(out_con)
  close(err_con)

  both_lines <- NULL
  if (interleave) {
    both_lines <- character(0)
    both_con <- textConnection("both_lines", "w", local = TRUE)
    with_sinks(call, both_con, both_con)
    close(both_con)
  }
  list(value = value, error = inherits(value, "error"), stdout = out_lines,
       stderr = err_lines, console = both_lines)
}
