# Hand-made fixtures for the core, with the expected values worked out by hand
# from the algorithms (never taken from a run of the core). Where the exact
# bits matter, the expected value is written as the very sum or log-difference
# the core has to form.

core_case <- function(data, lpr, upr, perms, ncov = nrow(data[[1]]),
                      verbose = 0L, sizes = vapply(data, ncol, numeric(1)),
                      maxsize = max(sizes)) {
  list(data = data, sizes = as.double(sizes), lpr = lpr, upr = upr,
       ngroups = length(data), maxsize = as.integer(maxsize),
       ncov = as.integer(ncov), perms = perms, verbose = as.integer(verbose))
}

orderings <- function(...) do.call(rbind, lapply(list(...), as.integer))

printed <- function(value, stdout = character(0), stderr = character(0),
                    console = c(stdout, stderr)) {
  list(value = value, stdout = stdout, stderr = stderr, console = console)
}

LZ <- -1e50

test_that("the package's log-zero limit is the reference's, and the fixtures straddle it", {
  limit <- Tavi:::log_zero_limit()
  expect_identical(limit, REF_LOG_ZERO_LIMIT)
  # just_below_limit() and just_above_limit() are the doubles next to the
  # limit (a midpoint rounds to one of its ends), so the cases below that use
  # them test the comparison itself.
  for (near in c(just_below_limit(), just_above_limit())) {
    expect_true(near != limit)
    expect_true(((near + limit) / 2) %in% c(near, limit))
  }
  expect_lt(just_below_limit(), limit)
  expect_gt(just_above_limit(), limit)
  # The R layer's scaling turns every log-zero sum into -Inf and gives back
  # every double of magnitude below 2^162 bit for bit.
  factors <- Tavi:::log_zero_scale()
  scale <- function(x) x * factors[1] * factors[2]
  expect_identical(scale(c(limit, just_above_limit(), REF_LOG_ZERO, -2^162)), rep(-Inf, 4))
  kept <- c(-(2^162 - 2^110), -1e48, -1, 2^-1074, neg_zero(), NaN)
  expect_identical(double_bits(scale(kept)), double_bits(kept))
  # R's NA stays NA (its payload is kept; the arithmetic may set the quiet bit).
  expect_true(is.na(scale(NA_real_)) && !is.nan(scale(NA_real_)))
})

test_that("two groups: the worked example and its reverse ordering", {
  # Group 1 (1, 3) against group 2 (2, 2.5) gives counts (0, 2), so the value
  # is max(-1 + -0.5, -2 + -0.125). Reversed, group 2 against group 1 gives
  # counts (1, 1) and both candidates are -7 + -9.
  args <- core_case(
    data = list(matrix(c(1, 3), 1), matrix(c(2, 2.5), 1)),
    lpr = rbind(c(-1, -2), c(-7, -7)),
    upr = rbind(c(-9, -9, -9), c(-0.5, -0.25, -0.125)),
    perms = orderings(c(1, 2), c(2, 1))
  )
  expect_same_bits(run_core(args),
                   printed(list(result.1 = -1.5, result.2 = -16)))
})

test_that("rank counts follow the merge walk", {
  # Seen through k = 2: lpr isolates observation s of the first group (0
  # there, log zero elsewhere) and upr column j holds j, so the value is the
  # count of observation s.
  counts_seen_by_core <- function(a, b) {
    na <- length(a)
    nb <- length(b)
    width <- max(na, nb)
    vapply(seq_len(na), function(s) {
      lpr <- rbind(c(replace(rep(LZ, na), s, 0), rep(0, width - na)),
                   rep(0, width))
      upr <- rbind(rep(0, width + 1), c(0:nb, rep(0, width - nb)))
      args <- core_case(list(matrix(a, 1), matrix(b, 1)), lpr, upr,
                        orderings(c(1, 2)))
      run_core(args)$value[[1]]
    }, numeric(1))
  }
  cases <- list(
    list(a = c(1, 2, 3), b = c(2, 2, 5), counts = c(0, 2, 2)),
    list(a = c(5, 6, 7), b = c(1, 2), counts = c(2, 2, 2)),
    list(a = c(1, 2), b = c(5, 6, 7), counts = c(0, 0)),
    list(a = c(-Inf, Inf), b = c(-Inf, 0, Inf), counts = c(1, 3)),
    list(a = neg_zero(), b = 0, counts = 1),
    list(a = 0, b = neg_zero(), counts = 1),
    # a NaN in A keeps the cursor where it is; later entries go on from there
    list(a = c(1, NaN, 3), b = c(0.5, 2, 2.5, 4), counts = c(1, 1, 3)),
    list(a = c(NA, 2), b = c(1, 3), counts = c(0, 1)),
    # a NaN in B at the cursor stops it for good
    list(a = c(1, 3, 9), b = c(0, NaN, 2, 5), counts = c(1, 1, 1)),
    # unsorted rows: the walk still runs and never moves back
    list(a = c(3, 1, 2), b = c(1, 2, 3), counts = c(3, 3, 3)),
    list(a = c(1, 2, 3), b = c(2, 1, 3), counts = c(0, 2, 3))
  )
  for (x in cases) {
    expect_identical(counts_seen_by_core(x$a, x$b), x$counts,
                     label = sprintf("counts of (%s) in (%s)",
                                     toString(x$a), toString(x$b)))
  }
})

test_that("closing maximum: first candidate first, strictly greater replaces", {
  # Two observations in group 1, one in group 2 above both: counts (0, 0).
  close_value <- function(lpr_row, upr_row) {
    args <- core_case(list(matrix(c(1, 2), 1), matrix(5, 1)),
                      rbind(lpr_row, c(0, 0)), rbind(c(0, 0, 0), c(upr_row, 0)),
                      orderings(c(1, 2)))
    run_core(args)$value[[1]]
  }
  nz <- neg_zero()
  cases <- list(
    # equal candidates keep index 0: -0 + -0 against -0 + 0, and back
    list(lpr = c(nz, 0), upr = c(nz, nz), value = nz),
    list(lpr = c(0, nz), upr = c(nz, nz), value = 0),
    # NaN at index 0 wins; a later NaN is passed over
    list(lpr = c(NaN, 0), upr = c(0, 0), value = NaN),
    list(lpr = c(-1, NaN), upr = c(0, 0), value = -1),
    list(lpr = c(-1, -Inf), upr = c(Inf, 0), value = -1 + Inf),
    list(lpr = c(-Inf, 3), upr = c(Inf, 0), value = NaN),
    # log-zero terms add without clamping
    list(lpr = c(LZ, LZ - 2^120), upr = c(LZ, 0), value = LZ + LZ)
  )
  for (x in cases) {
    got <- close_value(x$lpr, x$upr)
    label <- sprintf("lpr (%s), upr (%s)", toString(sprintf("%a", x$lpr)),
                     toString(sprintf("%a", x$upr)))
    expect_identical(is.nan(got), is.nan(x$value), label = label)
    if (!is.nan(x$value)) {
      expect_identical(got, x$value, label = label)
      expect_identical(1 / got, 1 / x$value, label = label)
    }
  }
})

test_that("three groups: the worked example of the interior transition", {
  # Sizes (1, 2, 1). Covariate 1: group 1 (0) lies below both of group 2
  # (1, 2), so count row 0 is (0); group 3 (1.5) gives count row 1 (0, 1).
  # The chain is (-1), then (-1 + LOG_ZERO, -1 + log(e^-0.5 - e^-2)), and the
  # close picks 0 + the second entry over LOG_ZERO + -5.
  # Covariate 2: group 1 (1) is at or below group 2's first observation, so
  # count row 0 is (1) and both entries of the chain are -1 + LOG_ZERO.
  args <- core_case(
    data = list(matrix(c(0, 1), 2), matrix(c(1, 1, 2, 2), 2),
                matrix(c(1.5, 1.5), 2)),
    lpr = rbind(c(-1, 0), c(-2, -0.5), c(0, 0)),
    upr = rbind(c(0, 0, 0), c(0, 0, 0), c(-5, 0, 0)),
    perms = orderings(c(1, 2, 3))
  )
  v1 <- 0 + (-1 + (log(1 - exp(-2 - -0.5)) + -0.5))
  v2 <- (-1 + LZ) + -5
  got <- run_core(args)
  expect_same_bits(got, printed(list(result.1 = c(v1, v2))))
  expect_equal(got$value[[1]][1], -1.752482, tolerance = 1e-6)
  expect_identical(double_bits(got$value[[1]][2]), "ca511b0ec57e649a")
})

test_that("interval-table entries follow the log-zero rules", {
  # Probe T[group 2][j][1] for lpr row 2 = (b, a) through k = 3, sizes
  # (1, 2, 1): the chain is (-0 + LOG_ZERO, -0 + T) and the close compares
  # LOG_ZERO + -Inf with -0 + (-0 + T). So the value is T itself (signed
  # zeros included) unless T is NaN or -Inf, which both give -Inf.
  # x is group 1's observation: at 0 the count is j = 0, at 1 it is j = 1.
  probe <- function(a, b, x = 0) {
    nz <- neg_zero()
    args <- core_case(
      data = list(matrix(x, 1), matrix(c(1, 2), 1), matrix(1.5, 1)),
      lpr = rbind(c(nz, 0), c(b, a), c(0, 0)),
      upr = rbind(c(0, 0, 0), c(0, 0, 0), c(-Inf, nz, 0)),
      perms = orderings(c(1, 2, 3))
    )
    run_core(args)$value[[1]]
  }
  nz <- neg_zero()
  below <- just_below_limit()
  above <- just_above_limit()
  cases <- list(
    list(a = -0.5, b = -2, t = log(1 - exp(-2 - -0.5)) + -0.5),
    list(a = log(0.75), b = log(0.25),
         t = log(1 - exp(log(0.25) - log(0.75))) + log(0.75)),
    # equal entries: log(0) is -Inf, not LOG_ZERO
    list(a = -0.7, b = -0.7, t = -Inf),
    # decreasing entries: NaN, seen here as -Inf
    list(a = -1, b = -0.5, t = -Inf),
    # the limit itself does not count as log zero, on either side
    list(a = -1e49, b = -1e49, t = -Inf),
    list(a = -1e49, b = -2, t = -Inf),
    list(a = -1e49, b = -1.5e49, t = -1e49),
    list(a = -1e49, b = below, t = -1e49),
    list(a = -2, b = -1e49, t = log(1 - exp(-1e49 - -2)) + -2),
    # strictly below the limit is log zero
    list(a = -1.5e49, b = -2, t = LZ),
    list(a = below, b = -2e50, t = LZ),
    list(a = above, b = -2e50, t = above),
    list(a = LZ, b = -2e50, t = LZ),
    list(a = -2, b = -1.5e49, t = -2),
    list(a = -2, b = below, t = -2),
    list(a = -Inf, b = -3, t = LZ),
    list(a = -1, b = -Inf, t = -1),
    list(a = Inf, b = -1, t = Inf),
    list(a = nz, b = -1.5e49, t = nz),
    list(a = 0, b = -1.5e49, t = 0),
    # NaN never counts as log zero
    list(a = NaN, b = -1, t = -Inf),
    list(a = NaN, b = -1.5e49, t = -Inf),
    list(a = -1, b = NaN, t = -Inf),
    # a row at or above the column is LOG_ZERO whatever lpr holds
    list(a = -0.5, b = -2, x = 1, t = LZ)
  )
  for (x in cases) {
    got <- probe(x$a, x$b, if (is.null(x$x)) 0 else x$x)
    label <- sprintf("T for a = %a, b = %a", x$a, x$b)
    expect_identical(got, x$t, label = label)
    expect_identical(1 / got, 1 / x$t, label = label)
  }
  expect_equal(probe(log(0.75), log(0.25)), log(0.5), tolerance = 1e-15)
  expect_identical(double_bits(probe(-1.5e49, -2)), "ca511b0ec57e649a")
  expect_identical(double_bits(probe(-1e49, -1.5e49)), "ca1b5e7e08ca3a8f")
})

test_that("a NaN interval entry counts only as the first candidate", {
  # Sizes (2, 3, 1). Group 1 (0, 10) against group 2 (5, 20, 30) gives count
  # row 0 = (0, 1); group 3 (25) gives count row 1 = (0, 0, 1); upr row 3 is
  # (-100, 0). The chain's entry m = 2 is max(0 + T[0][2], 0 + T[1][2]).
  chain_value <- function(lpr_row2) {
    args <- core_case(
      data = list(matrix(c(0, 10), 1), matrix(c(5, 20, 30), 1),
                  matrix(25, 1)),
      lpr = rbind(c(0, 0, 0), lpr_row2, c(0, 0, 0)),
      upr = rbind(rep(0, 4), rep(0, 4), c(-100, 0, 0, 0)),
      perms = orderings(c(1, 2, 3))
    )
    run_core(args)$value[[1]]
  }
  # lpr (-1, -3, -2): T[0][1] and T[0][2] are NaN, so chain entries 1 and 2
  # are NaN although T[1][2] is finite; the close passes them over.
  expect_identical(chain_value(c(-1, -3, -2)), LZ + -100)
  # lpr (-3, -1, -2): only T[1][2] is NaN, and it is passed over.
  expect_identical(chain_value(c(-3, -1, -2)),
                   0 + (0 + (log(1 - exp(-3 - -2)) + -2)))
})

test_that("groups of size one and sums of LOG_ZERO terms", {
  # k = 4, every size 1: each transition adds T[g][j][0] = LOG_ZERO, for count
  # 0 (covariate 1) and count 1 (covariate 2) alike, with no clamping.
  args <- core_case(
    data = list(matrix(c(0, 5), 2), matrix(c(1, 1), 2), matrix(c(2, 2), 2),
                matrix(c(3, 3), 2)),
    lpr = rbind(LZ, -1, -1, -1),
    upr = rbind(c(0, 0), c(0, 0), c(0, 0), c(LZ, -7)),
    perms = orderings(c(1, 2, 3, 4))
  )
  # covariate 1: counts 0, 0, 0 -> upr column 0; covariate 2: 1, 0, 0
  v <- ((LZ + LZ) + LZ) + LZ
  expect_same_bits(run_core(args), printed(list(result.1 = c(v, v))))
})

# k = 2, sizes (1, 1). Group 1 alternates 0, 2, ... and group 2 is always 1,
# so ordering (1, 2) gives -1 + upr[2, 1 or 2] = -5 or -9, and ordering
# (2, 1) gives -2 + upr[1, 2 or 1] = -2.25 or -2.5.
two_group_case <- function(ncov, perms, verbose = 0L, upr_rows = 2) {
  g1 <- rep(c(0, 2), length.out = ncov)
  upr <- rbind(c(-0.5, -0.25), c(-4, -8), c(99, 99))[seq_len(upr_rows), ]
  core_case(data = list(matrix(g1, ncov), matrix(1, ncov, 1)),
            lpr = rbind(-1, -2), upr = upr, perms = perms,
            ncov = ncov, verbose = verbose)
}
two_group_value <- function(ncov, ordering) {
  g1 <- rep(c(0, 2), length.out = ncov)
  if (ordering == 1) ifelse(g1 == 0, -5, -9) else ifelse(g1 == 0, -2.25, -2.5)
}

test_that("progress lines: one count line per ordering at 200000 covariates, two at 200001", {
  perms <- orderings(c(1, 2), c(2, 1))

  got <- run_core(two_group_case(200000, perms, verbose = 1L))
  lines <- c(progress_started(1), progress_done(100000),
             progress_started(2), progress_done(100000))
  expect_same_bits(got, printed(
    list(result.1 = two_group_value(200000, 1),
         result.2 = two_group_value(200000, 2)),
    stdout = lines))

  got <- run_core(two_group_case(200001, perms, verbose = 1L))
  lines <- c(progress_started(1), progress_done(100000), progress_done(200000),
             progress_started(2), progress_done(100000), progress_done(200000))
  expect_same_bits(got, printed(
    list(result.1 = two_group_value(200001, 1),
         result.2 = two_group_value(200001, 2)),
    stdout = lines))

  got <- run_core(two_group_case(200001, perms, verbose = 0L))
  expect_identical(got$stdout, character(0))
  expect_identical(got$stderr, character(0))
})

test_that("names, the table warning printed once, and quiet runs", {
  perms <- orderings(c(1, 2), c(2, 1))[rep(1:2, 6), ]
  expected <- setNames(
    lapply(rep(1:2, 6), function(o) two_group_value(3, o)),
    sprintf("result.%d", 1:12))
  # upr with k + 1 rows: one warning however many orderings follow
  expect_same_bits(run_core(two_group_case(3, perms, upr_rows = 3)),
                   printed(expected, stderr = WARN_TABLES))
  # both tables wrong: still one line
  args <- two_group_case(3, perms, upr_rows = 3)
  args$lpr <- rbind(-1, -2, 5)
  expect_same_bits(run_core(args), printed(expected, stderr = WARN_TABLES))
})

test_that("no orderings: an empty named list, and the table warning still prints", {
  no_perms <- matrix(integer(0), 0, 3)
  args <- core_case(
    data = list(matrix(1, 1), matrix(2, 1), matrix(3, 1)),
    lpr = rbind(-1, -2, -3, -4), upr = rbind(c(0, 0), c(0, 0), c(0, 0)),
    perms = no_perms, verbose = 1L
  )
  empty <- setNames(list(), character(0))
  expect_same_bits(run_core(args), printed(empty, stderr = WARN_TABLES))
  args$lpr <- rbind(-1, -2, -3)
  expect_same_bits(run_core(args), printed(empty))
})

test_that("no covariates: empty vectors, still named and announced", {
  # The one-row matrix of group 2 is never checked: no covariate, no walk.
  args <- core_case(
    data = list(matrix(0, 0, 2), matrix(0, 1, 1)),
    lpr = rbind(c(-1, -1), c(-1, -1)), upr = rbind(c(0, 0, 0), c(0, 0, 0)),
    perms = orderings(c(1, 2), c(2, 1)), ncov = 0L, verbose = -1L,
    sizes = c(2, 1)
  )
  expect_same_bits(run_core(args), printed(
    list(result.1 = numeric(0), result.2 = numeric(0)),
    stdout = c(progress_started(1), progress_started(2))))
})

test_that("a data matrix with one row too many warns per pair and covariate", {
  # The three-group worked example with one extra row in one group's matrix.
  # The extra row holds values that would change every count if the core read
  # the matrix with the wrong stride; read correctly, the values are those of
  # the worked example.
  worked_case <- function(wrong, perms) {
    data <- list(matrix(c(0, 1), 2), matrix(c(1, 1, 2, 2), 2),
                 matrix(c(1.5, 1.5), 2))
    data[[wrong]] <- rbind(data[[wrong]], -100)
    core_case(data, lpr = rbind(c(-1, 0), c(-2, -0.5), c(0, 0)),
              upr = rbind(c(0, 0, 0), c(0, 0, 0), c(-5, 0, 0)),
              perms = perms, ncov = 2L, verbose = 1L)
  }
  v <- c(0 + (-1 + (log(1 - exp(-2 - -0.5)) + -0.5)), (-1 + LZ) + -5)

  # middle position: checked as B of pair 0 and as A of pair 1
  got <- run_core(worked_case(2, orderings(c(1, 2, 3), c(1, 2, 3))))
  expect_same_bits(got, printed(
    list(result.1 = v, result.2 = v),
    stdout = c(progress_started(1), progress_started(2)),
    stderr = rep(WARN_DATA, 8),
    console = c(progress_started(1), rep(WARN_DATA, 4),
                progress_started(2), rep(WARN_DATA, 4))))

  # first position: one pair contains it
  got <- run_core(worked_case(1, orderings(c(1, 2, 3))))
  expect_same_bits(got, printed(
    list(result.1 = v), stdout = progress_started(1), stderr = rep(WARN_DATA, 2),
    console = c(progress_started(1), rep(WARN_DATA, 2))))
})
