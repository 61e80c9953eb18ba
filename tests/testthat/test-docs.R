# Facts the docs state twice must agree: the version in DESCRIPTION and the
# latest heading of NEWS.md (only where the sources are at hand).

test_that("DESCRIPTION's version is NEWS.md's latest", {
  news <- file.path(testthat::test_path(), "..", "..", "NEWS.md")
  skip_if_not(file.exists(news), "NEWS.md is not beside the tests")
  heading <- grep("^# Tavi ", readLines(news), value = TRUE)[1L]
  expect_identical(sub("^# Tavi ([0-9.]+).*", "\\1", heading),
                   as.character(utils::packageVersion("Tavi")))
})
