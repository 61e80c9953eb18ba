# Installs Tavi from this checkout (and the CRAN packages its parallel and
# progress support use, when missing), then runs the main job on the shipped
# example data: prints the best ordering of each covariate and writes the plot
# to a PNG file.
#
# Usage (from the repository root):
#   Rscript tools/run-example.R [output.png]
# Set TAVI_LIB to install into a library of your own instead of the default.
# CRAN packages come from the repositories R is configured with.
source(file.path("tools", "repos.R"))

root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION")))
  stop("run this script from the root of the Tavi checkout")
args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1L) args[[1L]] else "tavi-example.png"

lib <- Sys.getenv("TAVI_LIB", "")
if (nzchar(lib)) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
}

# Tavi runs without these; with them, chunks go through future plans and
# report progress.
install_missing(c("future", "progressr"), lib = .libPaths()[1L])

# The compiler's output is kept out of the way unless the install fails.
install_args <- c("CMD", "INSTALL", if (nzchar(lib)) c("-l", shQuote(lib)), shQuote(root))
cat("Installing Tavi from", root, "...\n")
install_log <- suppressWarnings(system2(file.path(R.home("bin"), "R"), install_args,
                                        stdout = TRUE, stderr = TRUE))
if (!is.null(attr(install_log, "status")) && attr(install_log, "status") != 0) {
  writeLines(install_log)
  stop("R CMD INSTALL failed (its output is above)")
}

library(Tavi)
e <- tavi_example
cat(sprintf("Scoring %d covariates of %d groups (%s) for all %d orderings\n",
            nrow(e$data), nlevels(e$groups),
            paste(sprintf("%s: %d", levels(e$groups), tabulate(e$groups)), collapse = ", "),
            factorial(nlevels(e$groups))))
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
best <- best_orderings(scores)

cat(sprintf("\nBest ordering per covariate (first 20 of %d):\n", nrow(best)))
shown <- head(best, 20)
shown$score <- round(shown$score, 3)
shown$margin <- round(shown$margin, 3)
print(shown)
cat("\nHow often each ordering is best:\n")
print(sort(table(best$ordering), decreasing = TRUE))
signal <- e$truth != "none"
cat(sprintf("\nThe simulated ordering is best for %d of %d covariates that have one.\n",
            sum(best$ordering[signal] == e$truth[signal]), sum(signal)))

# Which of those best orderings are real: permutation p-values and q-values.
set.seed(1)
tests <- test_orderings(e$data, e$lpr, e$upr, groups = e$groups)
cat("\n")
print(tests)
found <- !is.na(tests$q.value) & tests$q.value <= 0.1
cat(sprintf("\nOf the %d covariates with q <= 0.1, %d have a simulated ordering.\n",
            sum(found), sum(found & signal)))

type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
grDevices::png(png_file, width = 1100, height = 520, type = type)
plot_orderings(scores)
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", normalizePath(png_file)))
