library(testthat)
library(Tavi)
test_check("Tavi")
