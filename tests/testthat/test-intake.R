# What the user API refuses before any work, and what it reports as -Inf:
# tables that are not log-probabilities, jobs too large to fit, inputs of the
# wrong kind, and exact zeros in the tables.

# The core's own sums for a case of small_case()'s shape, one direct call on
# rows sorted by apply(), as a covariates x orderings matrix.
core_sums <- function(e) {
  pad <- function(tab, extra) {
    m <- matrix(-1e50, 3, 4 + extra)
    for (g in 1:3) m[g, seq_along(tab[[g]])] <- pmax(tab[[g]], -1e50)
    m
  }
  sorted <- lapply(e$data, function(x) t(apply(x, 1, sort)))
  raw <- taviccore(sorted, c(3, 4, 2), pad(e$lpr, 0L), pad(e$upr, 1L), 3L, 4L, 12L,
                   all_orderings(3), 0L)
  matrix(unlist(raw, use.names = FALSE), 12)
}

test_that("sums holding log(0) come out as -Inf, and margins and plots follow", {
  e <- small_case()
  s <- score_orderings(e$data, e$lpr, e$upr, ties = "plain")
  # The core keeps its own log-zero sums for the same covariates.
  raw <- core_sums(e)
  impossible <- raw < -1e49
  expect_true(any(impossible) && any(!impossible))
  expect_true(all(raw[impossible] <= -1e50))
  expect_identical(unname(s[impossible]), rep(-Inf, sum(impossible)))
  expect_identical(unname(s[!impossible]), raw[!impossible])

  b <- best_orderings(s)
  # No log-zero sums of 1e50 in the margins: a finite best over an impossible
  # runner-up is an infinite margin; a row of impossible orderings has no best
  # ordering and no margin.
  expect_false(any(is.finite(b$margin) & abs(b$margin) > 1e10))
  runner_up <- s[cbind(seq_len(nrow(s)), match(b$second, colnames(s)))]
  lone <- is.finite(b$score) & runner_up == -Inf
  expect_true(any(lone))
  expect_identical(b$margin[lone], rep(Inf, sum(lone)))
  all_impossible <- rowSums(is.finite(s)) == 0
  expect_identical(b$margin[all_impossible], rep(NA_real_, sum(all_impossible)))
  expect_identical(b$ordering[all_impossible], rep(NA_character_, sum(all_impossible)))
})

test_that("log zero is found exactly whatever the tables' magnitudes", {
  # Sums between -1e49 and -2^162 (about -5.8e48) are not log zero, and
  # must keep their values; -1.5e49 is log zero. Finite entries that low
  # are allowed down to -1e49 / (k + 1), so that no finite sum of k of them
  # reaches the limit (entries below that are refused: test-edge-results.R).
  e <- small_case()
  e$lpr$A <- c(-1.5e49, -2.4e48, -2.2e48)
  e$lpr$B <- c(-2.45e48, -2.4e48, -2.3e48, -1)
  e$upr$C <- c(-2.45e48, -2.3e48, -2)
  s <- score_orderings(e$data, e$lpr, e$upr, ties = "plain")
  raw <- core_sums(e)
  band <- raw >= -1e49 & raw <= -2^162
  expect_true(any(band) && any(raw < -1e49) && any(raw > -1e3))
  expected <- ref_log_zero_as_inf(raw)
  expect_identical(matrix(as.vector(s), 12), expected)

  # The fast mapping (two power-of-two scalings) leaves every double below
  # 2^162 in magnitude as it is, bit for bit, and sends larger ones to the
  # infinity of their sign; the comparison agrees on all of these.
  x <- c(NA, NaN, 0, -0, 5e-324, -5e-324, 2.2e-308, -1, -745.2, 1e-12, Inf, -Inf,
         2^162 * (1 - 2^-53), -2^162 * (1 - 2^-53), -1.0000001e49, -1e50, -2e50, -1e300)
  fast <- Tavi:::user_scores(list(x[1:9], x[10:18]), list(log_zero_by_scaling = TRUE))
  slow <- Tavi:::user_scores(list(x), list(log_zero_by_scaling = FALSE))
  expect_identical(fast, slow)
  expect_identical(writeBin(fast[3:14], raw()), writeBin(x[3:14], raw()))
  expect_identical(fast[15:18], rep(-Inf, 4))
  expect_true(is.na(fast[1]) && !is.nan(fast[1]) && is.nan(fast[2]))
})

test_that("tables that are not log-probabilities are refused, naming table, group and position", {
  e <- small_case()
  d <- e$data
  l <- e$lpr
  u <- e$upr
  cases <- list(
    lpr_inf = list(replace(l, 2, list(c(-2, -1, Inf, 0))),
                   "`lpr` has Inf for group \"B\" at position 3, but a log-probability is at most 0"),
    lpr_positive = list(replace(l, 1, list(c(-1, 0.25, 0))),
                        "`lpr` has 0.25 for group \"A\" at position 2, but a log-probability is at most 0"),
    lpr_decreasing = list(replace(l, 3, list(c(-0.5, -0.7))),
                          "`lpr` decreases for group \"C\" from position 1 to 2 (-0.5 to -0.7), but it must rise"),
    upr_positive = list(NULL, "`upr` has 1 for group \"A\" at position 4, but a log-probability is at most 0")
  )
  for (name in names(cases)) {
    lpr <- if (is.null(cases[[name]][[1]])) l else cases[[name]][[1]]
    upr <- if (name == "upr_positive") replace(u, 1, list(c(0, -1, -2, 1))) else u
    err <- expect_error(score_orderings(d, lpr, upr), class = "tavi_error_table", label = name)
    expect_match(conditionMessage(err), cases[[name]][[2]], fixed = TRUE, label = name)
  }
  # Equal neighbours, -Inf and a rounding error above log(1) are fine.
  fine <- replace(l, 2, list(c(-Inf, -1, -1, 2e-16)))
  expect_silent(score_orderings(d, fine, u))
})

test_that("jobs too large to fit are refused before any work, with their size and a way out", {
  e <- small_case()
  withr::local_options(tavi.max_memory = 2^21)
  big <- lapply(e$data, function(x) x[rep(1, 60000), ])
  err <- expect_error(score_orderings(big, e$lpr, e$upr), class = "tavi_error_too_large")
  expect_match(conditionMessage(err),
               "the result of 60000 covariates x 6 orderings, with the orderings and their names, would take 2.9 MB (plus 38.2 kB of the core's work memory)", fixed = TRUE)
  expect_match(conditionMessage(err), "more than the 2.1 MB available (option tavi.max_memory); pass `orderings`",
               fixed = TRUE)
  # A result that fits once but not twice is written chunk by chunk into
  # one matrix instead of by one concatenation, with the same bits.
  ref <- withr::with_options(list(tavi.max_memory = 1e15),
                             score_orderings(big, e$lpr, e$upr, chunk_size = 7000))
  once <- 8 * 60000 * 6 + Tavi:::core_work_bytes(c(3, 4, 2))
  withr::local_options(tavi.max_memory = once + 2^16)
  for (cs in list(NULL, 7000, 60000)) {
    expect_identical(score_orderings(big, e$lpr, e$upr, chunk_size = cs), ref)
  }
  expect_true(any(ref == -Inf) && any(is.finite(ref)))
  withr::local_options(tavi.max_memory = 2^21)
  # Groups so large that the core's interval tables alone do not fit.
  wide <- lapply(c(A = 300L, B = 300L, C = 300L), function(n) matrix(sort(runif(n)), 1))
  tabs <- lapply(c(A = 300L, B = 300L, C = 300L), function(n) log(seq_len(n) / n))
  err <- expect_error(score_orderings(wide, tabs, lapply(tabs, function(v) c(v, 0))),
                      class = "tavi_error_too_large")
  expect_match(conditionMessage(err),
               "the core's work memory for groups of 300, 300, 300 observations is 2.5 MB (interval tables of (n + 1) x n doubles per group)", fixed = TRUE)

  # More than 10 groups: all orderings are not built, and the message says why.
  many <- setNames(rep(list(matrix(1, 1, 1)), 11), LETTERS[1:11])
  err <- expect_error(score_orderings(many, rep(list(0), 11), rep(list(c(0, 0)), 11)),
                      class = "tavi_error_too_large")
  expect_match(conditionMessage(err), "`data` has 11 groups, so there are 39,916,800 orderings", fixed = TRUE)
})

test_that("inputs of the wrong kind get messages that say what they are", {
  e <- small_case()
  whole <- do.call(cbind, e$data)
  groups <- rep(names(e$data), c(3, 4, 2))
  ref <- score_orderings(whole, e$lpr, e$upr, groups = groups, ties = "plain")
  # Sparse matrices are made dense, exactly (where Matrix is at hand).
  if (requireNamespace("Matrix", quietly = TRUE)) {
    sparse <- Matrix::Matrix(whole, sparse = TRUE)
    expect_identical(score_orderings(sparse, e$lpr, e$upr, groups = groups, ties = "plain"), ref)
  }

  cases <- list(
    factor = list(quote(score_orderings(factor(whole), e$lpr, e$upr, groups = groups, ties = "plain")),
                  "`data` is a factor, not a numeric matrix", "tavi_error_data"),
    empty_label = list(quote(score_orderings(whole, e$lpr, e$upr, groups = replace(groups, 4, ""), ties = "plain")),
                       "`groups` names a group \"\" (column 4 of `data`)", "tavi_error_groups"),
    array_orderings = list(quote(score_orderings(whole, e$lpr, e$upr, groups = groups,
                                                 orderings = array(1:3, c(1, 3, 1)), ties = "plain")),
                           "`orderings` must be a matrix with one ordering per row, not an array of 3 dimensions",
                           "tavi_error_orderings"),
    k_range = list(quote(all_orderings(11)), "`k` must be one whole number from 1 to 10",
                   "tavi_error_argument")
  )
  for (name in names(cases)) {
    err <- expect_error(eval(cases[[name]][[1]]), class = cases[[name]][[3]], label = name)
    expect_match(conditionMessage(err), cases[[name]][[2]], fixed = TRUE, label = name)
  }
})

test_that("groups written as numbers take numeric order; a factor's levels always win", {
  set.seed(3)
  x <- matrix(rnorm(4 * 10), 4, dimnames = list(paste0("g", 1:4), NULL))
  hours <- rep(c("0", "24", "48", "72", "120"), each = 2)
  cases <- list(
    list(hours, c("0", "24", "48", "72", "120")),
    list(rev(hours), c("0", "24", "48", "72", "120")),
    list(rep(c("-1.5", "2", "1e1", "+3", ".5"), each = 2), c("-1.5", ".5", "2", "+3", "1e1")),
    # Not all numbers: text order, as sort() gives it.
    list(rep(c("0", "24", "48", "72", "120h"), each = 2), sort(c("0", "24", "48", "72", "120h"))),
    list(rep(c("0x1", "2", "3", "4", "5"), each = 2), sort(c("0x1", "2", "3", "4", "5"))),
    list(factor(hours, levels = c("120", "72", "48", "24", "0")), c("120", "72", "48", "24", "0")),
    list(factor(hours), levels(factor(hours))),
    list(as.numeric(hours), c("0", "24", "48", "72", "120"))
  )
  for (case in cases) {
    s <- score_orderings(x, groups = case[[1]], orderings = matrix(1:5, 1))
    expect_identical(colnames(s), paste(case[[2]], collapse = "<"), label = deparse(case[[1]]))
  }
  # The tables follow the same order, and plots draw the groups in it.
  expect_identical(names(default_tables(groups = hours)$lpr), c("0", "24", "48", "72", "120"))
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  expect_identical(plot_covariate(x, 1, groups = hours)$groups, c("0", "24", "48", "72", "120"))
})
