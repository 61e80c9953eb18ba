# Malformed calls of the low-level entry point: each ends in an R error that
# names the argument and the value, raised before any work memory is taken,
# with the row-count warnings printed first where they apply.

# Three groups of sizes 2, 3 and 1, two covariates, two orderings.
base_call <- function() {
  list(
    data = list(matrix(c(1, 2, 3, 4), 2, 2),
                matrix(c(0, 1, 2, 3, 4, 5), 2, 3),
                matrix(c(2, 2), 2, 1)),
    sizes = c(2, 3, 1),
    lpr = matrix(log(c(0.2, 0.1, 0.5, 0.4, 0.3, 0.5, 0.9, 0.6, 0.7)), 3, 3),
    upr = matrix(log(seq(0.05, 0.6, length.out = 12)), 3, 4),
    ngroups = 3L, maxsize = 3L, ncov = 2L,
    perms = matrix(c(1L, 3L, 2L, 1L, 3L, 2L), 2, 3),
    verbose = 1L
  )
}

modify <- function(...) {
  a <- base_call()
  changes <- list(...)
  for (n in names(changes)) a[n] <- list(changes[[n]])
  a
}

# One malformed call, the error message it must end in, and the warning lines
# it must print first.
error_case <- function(call, message, warnings = character(0)) {
  list(call = call, message = message, warnings = warnings)
}

test_that("the base call is valid, so each case below breaks only what it says", {
  run <- run_core(base_call(), interleave = FALSE)
  expect_false(run$error)
  expect_named(run$value, c("result.1", "result.2"))
  expect_identical(run$stderr, character(0))
})

test_that("malformed calls give the documented error and warnings, and print no progress", {
  d <- base_call()$data
  lpr <- base_call()$lpr
  upr <- base_call()$upr
  perms <- base_call()$perms
  cases <- list(
    # storage types, NULL included
    data_null = error_case(modify(data = NULL), "`data` must be of type list, not NULL"),
    sizes_integer = error_case(modify(sizes = c(2L, 3L, 1L)),
      "`sizes` must be of type double, not integer"),
    lpr_null = error_case(modify(lpr = NULL), "`lpr` must be of type double, not NULL"),
    upr_character = error_case(modify(upr = matrix(as.character(upr), 3)),
      "`upr` must be of type double, not character"),
    perms_double = error_case(modify(perms = matrix(as.double(perms), 2)),
      "`perms` must be of type integer, not double"),
    ngroups_double = error_case(modify(ngroups = 3),
      "`ngroups` must be of type integer, not double"),
    ncov_null = error_case(modify(ncov = NULL), "`ncov` must be of type integer, not NULL"),
    verbose_logical = error_case(modify(verbose = TRUE),
      "`verbose` must be of type integer, not logical"),
    data_elt_null = error_case(modify(data = list(d[[1]], NULL, d[[3]])),
      "`data[[2]]` must be of type double, not NULL"),
    data_elt_integer = error_case(modify(data = list(matrix(1:4, 2), d[[2]], d[[3]])),
      "`data[[1]]` must be of type double, not integer"),
    # shapes: no dimension attribute, too many, or one R would never make
    lpr_no_dim = error_case(modify(lpr = as.vector(lpr)),
      "`lpr` must be a matrix, but it has no dimension attribute"),
    upr_3d = error_case(modify(upr = array(upr, c(3, 4, 1))),
      "`upr` must be a matrix, but it has 3 dimensions"),
    data_elt_no_dim = error_case(modify(data = list(d[[1]], d[[2]], as.vector(d[[3]]))),
      "`data[[3]]` must be a matrix, but it has no dimension attribute"),
    data_elt_3d = error_case(modify(data = list(d[[1]], array(d[[2]], c(2, 3, 1)), d[[3]])),
      "`data[[2]]` must be a matrix, but it has 3 dimensions"),
    perms_double_dim = error_case(modify(perms = with_raw_dim(perms, c(2, 3))),
      "`perms` must be a matrix, but its dimension attribute is of type double"),
    perms_dim_beyond_length = error_case(modify(perms = with_raw_dim(perms, c(3L, 3L))),
      "`perms` has dimensions 3 x 3, but holds 6 elements"),
    lpr_negative_dim = error_case(modify(lpr = with_raw_dim(lpr, c(-3L, -3L))),
      "`lpr` has dimensions -3 x -3, but a dimension must be a count of 0 or more"),
    data_elt_na_dim = error_case(modify(data = list(with_raw_dim(d[[1]], c(NA, 2L)), d[[2]], d[[3]])),
      "`data[[1]]` has dimensions NA x 2, but a dimension must be a count of 0 or more"),
    # scalars
    ngroups_empty = error_case(modify(ngroups = integer(0)), "`ngroups` has no elements"),
    maxsize_na = error_case(modify(maxsize = NA_integer_), "`maxsize` is NA"),
    verbose_na = error_case(modify(verbose = NA_integer_), "`verbose` is NA"),
    ngroups_one = error_case(modify(ngroups = 1L),
      "`ngroups` is 1, but at least 2 groups are needed"),
    ngroups_na_data_null = error_case(modify(ngroups = NA_integer_, data = NULL),
      "`data` must be of type list, not NULL"),
    ncov_negative = error_case(modify(ncov = -1L),
      "`ncov` is -1, but it cannot be negative"),
    # lengths
    data_short = error_case(modify(data = d[1:2]),
      "`data` has 2 elements, but there are 3 groups"),
    sizes_short = error_case(modify(sizes = c(2, 3)),
      "`sizes` has 2 entries, but there are 3 groups"),
    ngroups_huge = error_case(modify(ngroups = .Machine$integer.max),
      "`data` has 3 elements, but there are 2147483647 groups", WARN_TABLES),
    # sizes
    sizes_zero = error_case(modify(sizes = c(2, 0, 1)),
      "`sizes[2]` is 0, but a group size must be a whole number of at least 1"),
    sizes_fraction = error_case(modify(sizes = c(1.5, 3, 1)),
      "`sizes[1]` is 1.5, but a group size must be a whole number of at least 1"),
    sizes_just_above_one = error_case(modify(sizes = c(1 + 2^-52, 3, 1)),
      "`sizes[1]` is 1.0000000000000002, but a group size must be a whole number of at least 1"),
    sizes_na = error_case(modify(sizes = c(2, 3, NA)),
      "`sizes[3]` is NA, but a group size must be a whole number of at least 1"),
    sizes_nan = error_case(modify(sizes = c(2, NaN, 1)),
      "`sizes[2]` is NaN, but a group size must be a whole number of at least 1"),
    sizes_inf = error_case(modify(sizes = c(Inf, 3, 1)),
      "`sizes[1]` is Inf, but a group size must be a whole number of at least 1"),
    sizes_above_maxsize = error_case(modify(sizes = c(2, 4, 1)),
      "`sizes[2]` is 4, but `maxsize` is 3"),
    sizes_huge = error_case(modify(sizes = c(2, 3e9, 1)),
      "`sizes[2]` is 3000000000, but `maxsize` is 3"),
    maxsize_below_size = error_case(modify(maxsize = 2L),
      "`sizes[2]` is 3, but `maxsize` is 2"),
    # group numbers
    perms_group_too_high = error_case(modify(perms = replace(perms, 6, 4L)),
      "`perms` row 2 names group 4, but there are 3 groups"),
    perms_group_zero = error_case(modify(perms = replace(perms, 1, 0L)),
      "`perms` row 1 names group 0, but there are 3 groups"),
    perms_na = error_case(modify(perms = replace(perms, 3, NA_integer_)),
      "`perms` row 1 has NA at position 2"),
    perms_few_cols = error_case(modify(perms = perms[, 1:2]),
      "`perms` has 2 columns, but there are 3 groups"),
    # columns and reads beyond the end of a data matrix
    data_elt_few_cols = error_case(modify(data = list(d[[1]], d[[2]][, 1:2], d[[3]])),
      "`data[[2]]` has 2 columns, but group 2 has 3 observations"),
    data_elt_few_rows = error_case(modify(data = list(d[[1]], d[[2]][1, , drop = FALSE], d[[3]])),
      "`data[[2]]` is a 1 x 3 matrix, but `ncov` is 2, so covariates of group 2 would be read beyond its end",
      WARN_DATA),
    ncov_above_rows = error_case(modify(ncov = 3L),
      "`data[[1]]` is a 2 x 2 matrix, but `ncov` is 3, so covariates of group 1 would be read beyond its end",
      WARN_DATA),
    ncov_huge = error_case(modify(ncov = .Machine$integer.max),
      "`data[[1]]` is a 2 x 2 matrix, but `ncov` is 2147483647, so covariates of group 1 would be read beyond its end",
      WARN_DATA),
    # columns and reads beyond the end of lpr and upr
    lpr_few_cols = error_case(modify(lpr = lpr[, 1:2]),
      "`lpr` has 2 columns, but group 2 has 3 observations and needs 3"),
    upr_few_cols = error_case(modify(upr = upr[, 1:3]),
      "`upr` has 3 columns, but group 2 has 3 observations and needs 4"),
    lpr_few_rows = error_case(modify(lpr = lpr[1:2, 1:2]),
      "`lpr` has 2 rows for 3 groups, and the 3 entries of group 2 would be read beyond its end",
      WARN_TABLES),
    upr_extra_row_few_cols = error_case(modify(upr = rbind(upr, 0)[, 1:3]),
      "`upr` has 3 columns, but group 2 has 3 observations and needs 4", WARN_TABLES),
    upr_no_rows = error_case(modify(upr = upr[0, ]),
      "`upr` has 0 rows for 3 groups, and the 3 entries of group 1 would be read beyond its end",
      WARN_TABLES),
    # two broken requirements: the table warning still comes first, once
    lpr_short_and_size_zero = error_case(modify(lpr = lpr[1:2, ], sizes = c(2, 3, 0)),
      "`sizes[3]` is 0, but a group size must be a whole number of at least 1",
      WARN_TABLES),
    tables_wrong_and_perms_bad = error_case(modify(lpr = rbind(lpr, 0), upr = upr[1:2, ], perms = replace(perms, 2, 9L)),
      "`perms` row 2 names group 9, but there are 3 groups", WARN_TABLES),
    upr_short_and_ncov_above_rows = error_case(modify(upr = upr[1:2, ], ncov = 3L),
      "`data[[1]]` is a 2 x 2 matrix, but `ncov` is 3, so covariates of group 1 would be read beyond its end",
      c(WARN_TABLES, WARN_DATA))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    run <- run_core(case$call, interleave = FALSE)
    expect_true(run$error, label = sprintf("case %s ended in an error", name))
    if (!run$error) next
    expect_identical(class(run$value), c("simpleError", "error", "condition"),
                     label = sprintf("class of the error of case %s", name))
    expect_identical(conditionMessage(run$value), case$message,
                     label = sprintf("message of case %s", name))
    # Whatever the call printed, it printed before the error; nothing of the
    # ordering loop ran, so no progress line appears although verbose is on.
    expect_identical(run$stderr, case$warnings, label = sprintf("warnings of case %s", name))
    expect_identical(run$stdout, character(0), label = sprintf("stdout of case %s", name))
  }
})

test_that("a work-memory request no machine can meet is an R error", {
  # 19999 count rows of 2^31 - 1 entries are 170 TB, beyond any address space.
  k <- 20000L
  args <- list(data = rep(list(matrix(0, 1, 1)), k), sizes = rep(1, k),
               lpr = matrix(0, k, 1), upr = matrix(0, k, 2), ngroups = k,
               maxsize = .Machine$integer.max, ncov = 1L, perms = matrix(1:k, 1),
               verbose = 1L)
  run <- run_core(args, interleave = FALSE)
  expect_true(run$error)
  expect_identical(conditionMessage(run$value),
                   "Tavi could not allocate work memory for 20000 groups of up to 2147483647 observations")
  expect_identical(run$stdout, character(0))
})

test_that("inputs that break nothing that is read still compute", {
  a <- base_call()
  a$verbose <- 0L
  ref <- core_value(a)

  # No orderings: `perms` is never read, so its column count does not matter.
  empty <- run_core(modify(perms = matrix(integer(0), 0, 1)), interleave = FALSE)
  expect_identical(empty$value, stats::setNames(list(), character(0)))
  expect_identical(empty$stderr, character(0))

  # A capacity far above every size changes no value.
  expect_identical(core_value(modify(maxsize = 1000L, verbose = 0L)), ref)

  # Extra rows in a table and extra rows in a data matrix: warnings, then the
  # values read by offset, as for any wrong row count.
  run <- run_core(modify(upr = rbind(a$upr, 0), verbose = 0L), interleave = FALSE)
  expect_false(run$error)
  expect_identical(run$stderr, WARN_TABLES)
  run <- run_core(modify(data = list(rbind(a$data[[1]], 9), a$data[[2]], a$data[[3]]),
                         verbose = 0L), interleave = FALSE)
  expect_false(run$error)
  # Group 1 is in one pair of ordering (1, 2, 3) and in both pairs of
  # ordering (3, 1, 2): three warnings for each of the two covariates.
  expect_identical(run$stderr, rep(WARN_DATA, 2 * 3))
})

test_that("a data matrix stored in compact form gives the values of its ordinary copy", {
  x <- compact_matrix(1, 6, 2)
  expect_match(paste(utils::capture.output(.Internal(inspect(x))), collapse = " "), "compact")
  a <- modify(data = list(base_call()$data[[1]], x, base_call()$data[[3]]), verbose = 0L)
  b <- a
  b$data[[2]] <- matrix(as.numeric(1:6), 2, 3)
  expect_identical(core_value(a), core_value(b))
})

test_that("random valid calls with one or two requirements broken end in an error or a result", {
  set.seed(4242)
  outcomes <- character()
  for (i in seq_len(400)) {
    call_args <- random_broken_call()
    run <- suppressWarnings(run_core(call_args, interleave = FALSE))
    problem <- check_outcome(call_args, run)
    expect_identical(problem, "", label = paste(attr(call_args, "broken"), collapse = " + "))
    outcomes <- c(outcomes, if (run$error) "error" else "list")
  }
  # Both kinds of outcome occur, so the breaks neither always fail nor never do.
  expect_setequal(unique(outcomes), c("error", "list"))
})

test_that("offsets beyond 2^31 read the right elements (opt-in: needs about 18 GB)", {
  skip_if_not(identical(Sys.getenv("TAVI_TEST_LONG_VECTORS"), "true"),
              "set TAVI_TEST_LONG_VECTORS=true to run")
  # Group 1 has 129 observations in a matrix of 2^24 rows but one covariate:
  # observation a is read at a * 2^24, and a = 128 lands on 2^31 exactly, one
  # past what a 32-bit offset can hold. The same values in a 1 x 129 matrix
  # give the reference.
  nrow <- 2^24
  n <- 129
  set.seed(1)
  values <- sort(stats::runif(n))
  big <- matrix(0, nrow, n)
  big[1, ] <- values
  args <- list(data = list(matrix(values, 1, n), matrix(sort(stats::runif(n)), 1)),
               sizes = c(n, n), lpr = t(apply(matrix(log(stats::runif(2 * n)), 2), 1, sort)),
               upr = matrix(log(stats::runif(2 * (n + 1))), 2), ngroups = 2L,
               maxsize = as.integer(n), ncov = 1L, perms = matrix(c(1L, 2L, 2L, 1L), 2),
               verbose = 0L)
  ref <- core_value(args)
  args$data[[1]] <- big
  rm(big)
  got <- run_core(args, interleave = FALSE)
  # Two orderings, one covariate, one pair each holding the tall matrix.
  expect_identical(got$stderr, rep(WARN_DATA, 2))
  expect_identical(got$value, ref)
})
