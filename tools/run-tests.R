# Installs what the tests need, installs the package from this checkout, runs
# the whole test suite and ends with one line "N passed, N failed".
#
# Usage (from the repository root):  Rscript tools/run-tests.R
# CRAN packages come from the repositories R is configured with.
source(file.path("tools", "repos.R"))
# The interrupt and worker tests are skipped on CRAN only; here they run.
Sys.setenv(NOT_CRAN = "true")

install_missing(c("testthat", "future", "progressr", "callr", "withr",
                  "knitr", "markdown"))

# SummarizedExperiment (for the SummarizedExperiment input tests) lives on
# Bioconductor, not CRAN. Where R is the Debian/Ubuntu build and we run as
# root, the distribution's package is the quick way to get it; with any other
# R, apt's package would pull in a second R, so we leave it. Failure is fine:
# those tests then skip.
install_se_from_apt <- function() {
  if (.Platform$OS.type != "unix" || !nzchar(Sys.which("apt-get")) ||
      !identical(Sys.info()[["effective_user"]], "root") ||
      !identical(normalizePath(R.home()), "/usr/lib/R")) {
    return(invisible(FALSE))
  }
  last <- character(0)
  apt <- function(args) {
    out <- suppressWarnings(system2("apt-get", args, stdout = TRUE, stderr = TRUE,
                                    env = "DEBIAN_FRONTEND=noninteractive"))
    last <<- out
    is.null(attr(out, "status")) || attr(out, "status") == 0L
  }
  message("Installing r-bioc-summarizedexperiment with apt-get ...")
  pkg <- c("install", "-y", "-q", "--no-install-recommends", "r-bioc-summarizedexperiment")
  # A fresh container often has no package lists yet; update only then.
  ok <- apt(pkg) || (apt(c("update", "-q")) && apt(pkg))
  if (!ok) {
    message(paste(utils::tail(last, 3L), collapse = "\n"))
    message("apt-get could not install it; the SummarizedExperiment tests will skip")
  }
  invisible(ok)
}
# Looked up rather than loaded: loading it takes seconds.
if (!length(find.package("SummarizedExperiment", quiet = TRUE))) install_se_from_apt()

root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION")))
  stop("run this script from the root of the Tavi checkout")
lib <- Sys.getenv("TAVI_TEST_LIB", "")
if (nzchar(lib)) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
}
install_args <- c("CMD", "INSTALL", if (nzchar(lib)) c("-l", shQuote(lib)), shQuote(root))
status <- system2(file.path(R.home("bin"), "R"), install_args)
if (status != 0) stop("R CMD INSTALL failed")

library(testthat)
results <- testthat::test_dir(file.path(root, "tests", "testthat"), package = "Tavi",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE))
# Counted as testthat counts them: expectations passed and failed, where a
# test that stops with an error counts as one failure.
df <- as.data.frame(results)
n_passed <- sum(df$passed)
n_failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed, %d skipped\n", n_passed, n_failed, sum(df$skipped)))
quit(status = if (n_failed > 0) 1L else 0L)
