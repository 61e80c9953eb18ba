test_that("user_scores() is unlist() with log zero as -Inf by either rule, bit for bit", {
  # The rules written out in R: the two products, or the comparison.
  by_rule <- function(pieces, scaling) {
    out <- unlist(pieces, use.names = FALSE)
    if (is.null(out)) return(numeric(0))
    if (scaling) out * 2^862 * 2^-862 else ref_log_zero_as_inf(out)
  }
  set.seed(7)
  values <- c(NA, NaN, 0, -0, 1.5, -36.7, -1e50, -2e49, -1e49, -9.9e48, -Inf, 5e-324)
  for (i in 1:200) {
    pieces <- lapply(seq_len(sample(0:5, 1)), function(j) {
      if (runif(1) < 0.1) NULL else sample(values, sample(0:9, 1), TRUE)
    })
    for (scaling in c(TRUE, FALSE)) {
      got <- Tavi:::user_scores(pieces, list(log_zero_by_scaling = scaling))
      expect_true(identical(got, by_rule(pieces, scaling), num.eq = FALSE))
    }
  }
})
