# Installs Tavi from this checkout with its vignette (and the CRAN packages
# its parallel and progress support and the vignette use, when missing),
# checks that the vignette is installed, then runs the main job on the shipped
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

# Tavi runs without future and progressr; with them, chunks go through
# future plans and report progress. knitr and markdown build the vignette.
install_missing(c("future", "progressr", "knitr", "markdown"), lib = .libPaths()[1L])

# Installed from a tarball that R CMD build made, so that the vignette is
# built and installed with the package (R CMD INSTALL on the folder itself
# leaves it out, and vignette("tavi", package = "Tavi") would find nothing).
# The compiler's output is kept out of the way unless a step fails.
r_cmd <- function(args, what) {
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), args,
                                  stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(out, "status")) && attr(out, "status") != 0) {
    writeLines(out)
    stop(what, " failed (its output is above)")
  }
  invisible(out)
}
cat("Building and installing Tavi from", root, "(vignette included) ...\n")
build_dir <- tempfile("tavi-build")
dir.create(build_dir)
old_wd <- setwd(build_dir)
r_cmd(c("CMD", "build", "--no-manual", shQuote(root)), "R CMD build")
setwd(old_wd)
tarball <- list.files(build_dir, "^Tavi_.*[.]tar[.]gz$", full.names = TRUE)
r_cmd(c("CMD", "INSTALL", if (nzchar(lib)) c("-l", shQuote(lib)), shQuote(tarball)),
      "R CMD INSTALL")
unlink(build_dir, recursive = TRUE)

library(Tavi)
# The vignette the help pages point to must be there now.
vignettes <- utils::vignette(package = "Tavi")$results
if (!"tavi" %in% vignettes[, "Item"]) {
  stop("the vignette was not installed: vignette(\"tavi\", package = \"Tavi\") would not find it")
}
cat(sprintf("Installed with its vignette: vignette(\"tavi\", package = \"Tavi\") opens %s\n",
            vignettes[vignettes[, "Item"] == "tavi", "Title"]))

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
