# Facts the docs state twice must agree: the version in DESCRIPTION and the
# latest heading of NEWS.md (only where the sources are at hand).

test_that("DESCRIPTION's version is NEWS.md's latest", {
  news <- file.path(testthat::test_path(), "..", "..", "NEWS.md")
  skip_if_not(file.exists(news), "NEWS.md is not beside the tests")
  heading <- grep("^# Tavi ", readLines(news), value = TRUE)[1L]
  expect_identical(sub("^# Tavi ([0-9.]+).*", "\\1", heading),
                   as.character(utils::packageVersion("Tavi")))
})

# The help pages that gather facts spread over the code: ?Tavi-package names
# every exported function, ?tavi_options every option the code reads.
test_that("?Tavi-package lists every export and ?tavi_options every option", {
  root <- file.path(testthat::test_path(), "..", "..")
  skip_if_not(dir.exists(file.path(root, "man")) && dir.exists(file.path(root, "R")),
              "the sources are not beside the tests")
  rd_text <- function(name) paste(readLines(file.path(root, "man", name)), collapse = "\n")
  package <- rd_text("Tavi-package.Rd")
  exports <- getNamespaceExports("Tavi")
  linked <- vapply(exports, function(f) grepl(sprintf("\\link{%s}", f), package, fixed = TRUE),
                   logical(1))
  expect_identical(exports[!linked], character(0))
  code <- unlist(lapply(list.files(file.path(root, "R"), "[.]R$", full.names = TRUE), readLines))
  read <- unique(unlist(regmatches(code, gregexpr("getOption\\(\"tavi[.][a-z_]+\"", code))))
  read <- sub("getOption\\(\"(.*)\"", "\\1", read)
  expect_gte(length(read), 4L)
  options_page <- rd_text("tavi_options.Rd")
  documented <- vapply(read, function(o) grepl(sprintf("\\item{\\code{%s}}", o), options_page,
                                               fixed = TRUE), logical(1))
  expect_identical(read[!documented], character(0))
})
