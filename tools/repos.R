# Sourced by the install scripts: missing CRAN packages come from the
# repositories this R is configured with (options("repos"), usually set in
# Rprofile.site or ~/.Rprofile). Without one there is nowhere to install from,
# so say how to set one instead of guessing an address.
install_missing <- function(pkgs, ...) {
  missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (!length(missing)) return(invisible(character(0)))
  repos <- getOption("repos")
  if (!length(repos) || all(is.na(repos) | repos %in% c("", "@CRAN@"))) {
    stop("packages ", paste(missing, collapse = ", "), " are missing and no package ",
         "repository is configured for R: set one, for example with ",
         "options(repos = c(CRAN = \"<your CRAN mirror>\")) in ~/.Rprofile, ",
         "or see ?setRepositories", call. = FALSE)
  }
  utils::install.packages(missing, Ncpus = 2L, ...)
  invisible(missing)
}
