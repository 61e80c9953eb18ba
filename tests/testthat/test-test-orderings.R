# test_orderings(): exact p-values against every relabelling scored with
# score_orderings(), the level under the null and the power against planted
# orderings for both nulls, reproducibility across plans and chunk sizes,
# and its own arguments.

# ncov covariates of pure noise as one matrix with its groups.
null_matrix <- function(sizes, ncov, seed) {
  set.seed(seed)
  list(x = matrix(rnorm(ncov * sum(sizes)), ncov),
       groups = factor(rep(names(sizes), sizes), levels = names(sizes)))
}

test_that("exact p-values equal enumerating every relabelling with score_orderings()", {
  sizes <- c(A = 2L, B = 2L, C = 2L)
  tab <- log_tables(sizes)
  set.seed(5)
  # One decimal: tied values, so equal statistics reached along different
  # chains occur (the tolerance decides several of these p-values).
  x <- matrix(round(rnorm(40 * 6), 1), 40, dimnames = list(sprintf("g%d", 1:40), NULL))
  data <- list(A = x[, 1:2], B = x[, 3:4], C = x[, 5:6])

  # Every assignment of the 6 columns to groups of 2, 2 and 2: 90 of them.
  grid <- as.matrix(expand.grid(rep(list(1:3), 6)))
  grid <- grid[apply(grid, 1, function(r) all(tabulate(r, 3) == 2L)), ]
  expect_identical(nrow(grid), 90L)
  stat <- function(d) apply(score_orderings(d, tab$lpr, tab$upr, ties = "plain"), 1, max)
  # All 90 relabellings stacked, covariates within relabellings, in one call.
  stacked <- lapply(1:3, function(g) {
    do.call(rbind, lapply(seq_len(nrow(grid)), function(i) unname(x[, grid[i, ] == g])))
  })
  null <- matrix(stat(setNames(stacked, names(sizes))), nrow = 40)
  obs <- stat(data)
  thr <- unname(ref_tie_floor(obs))
  p <- unname(rowSums(null >= thr) / 90)
  # Without the tolerance some of them would differ (0.6 in place of 1).
  expect_true(any(rowSums(null >= obs) / 90 != p))
  max_null <- apply(null, 2, max)

  res <- test_orderings(data, tab$lpr, tab$upr, B = 90, fwer = TRUE, null = "covariate", ties = "plain")
  expect_identical(rownames(res), rownames(x))
  best <- best_orderings(score_orderings(data, tab$lpr, tab$upr, ties = "plain"))
  expect_identical(res$score, best$score)
  expect_identical(res$p.value, p)
  expect_identical(res$q.value, p.adjust(p, "BH"))
  expect_identical(res$fwer, vapply(thr, function(t) sum(max_null >= t) / 90, numeric(1)))
  expect_true(attr(res, "exact"))
  expect_identical(attr(res, "relabellings"), 90L)
  expect_identical(res$ordering, best$ordering)
  expect_identical(res$margin, best$margin)
  expect_identical(res$n_best, best$n_best)

  # The pooled null pools only covariates whose sorted values tie alike.
  pattern <- apply(x, 1, function(r) paste(diff(sort(r)) == 0, collapse = ""))
  expect_true(any(duplicated(pattern)) && length(unique(pattern)) > 1L)
  pooled <- test_orderings(data, tab$lpr, tab$upr, B = 1000, null = "pooled", ties = "plain")
  expect_identical(pooled$p.value, vapply(seq_along(thr), function(i) {
    same <- null[pattern == pattern[i], ]
    sum(same >= thr[i]) / length(same)
  }, numeric(1)))
  expect_identical(pooled$null.size, 90 * as.numeric(table(pattern)[pattern]))
  # One fewer than all of them: random relabellings, p = (1 + #) / (B + 1),
  # or 10 / L where the draws stopped at the tenth exceedance.
  random <- test_orderings(data, tab$lpr, tab$upr, B = 89, null = "covariate", ties = "plain")
  expect_false(attr(random, "exact"))
  full <- random$null.size == 89
  expect_true(all(random$p.value[full] %in% ((1:10) / 90)))
  expect_true(all(random$p.value[!full] == 10 / random$null.size[!full]))
  expect_true(any(!full))
})

test_that("the share of p <= 0.05 under the null is near 0.05 for both nulls", {
  sizes <- c(A = 8L, B = 12L, C = 10L, D = 6L)
  tab <- log_tables(sizes)
  d <- null_matrix(sizes, 5000, seed = 11)
  for (null in c("covariate", "pooled")) {
    res <- expect_no_warning(test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups,
                          B = if (null == "pooled") 5 else 99, null = null))
    share <- mean(res$p.value <= 0.05)
    expect_gte(share, 0.035)
    expect_lte(share, 0.065)
  }
})

test_that("the pooled null holds its level for continuous rows among rows of counts", {
  sizes <- c(A = 10L, B = 10L, C = 10L, D = 10L)
  tab <- log_tables(sizes)
  d <- null_matrix(sizes, 600, seed = 12)
  set.seed(13)
  # Pooling these with the counts' null statistics put half of the continuous
  # rows at p <= 0.05.
  x <- rbind(d$x, matrix(rpois(5400 * 40, 0.5), 5400))
  res <- suppressMessages(test_orderings(x, tab$lpr, tab$upr, groups = d$groups, B = 19,
                                         null = "pooled", ties = "plain"))
  share <- mean(res$p.value[1:600] <= 0.05)
  expect_gte(share, 0.02)
  expect_lte(share, 0.085)
  counts <- res$p.value[-(1:600)]
  expect_lte(mean(counts <= 0.05, na.rm = TRUE), 0.06)
  expect_true(all(res$null.size[1:600] == 600 * 19))
})

test_that("planted orderings in 10% of covariates are found with the FDR near 0.1", {
  sizes <- c(A = 6L, B = 9L, C = 7L)
  tab <- log_tables(sizes)
  d <- null_matrix(sizes, 2000, seed = 3)
  planted <- seq_len(2000) %% 10 == 0
  d$x[planted, ] <- d$x[planted, ] + rep(2 * (as.integer(d$groups) - 1), each = sum(planted))
  for (null in c("covariate", "pooled")) {
    res <- test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups,
                          B = if (null == "pooled") 5 else 499, null = null)
    found <- res$q.value <= 0.1
    expect_gte(sum(found & planted) / sum(planted), 0.85)
    fdp <- sum(found & !planted) / sum(found)
    expect_gte(fdp, 0.02)
    expect_lte(fdp, 0.16)
    expect_true(all(res$ordering[found & planted] == "A<B<C"))
  }
})

test_that("a warning says when B, not the data, keeps every q-value above 0.05", {
  sizes <- c(A = 6L, B = 9L, C = 7L)
  tab <- log_tables(sizes)
  d <- null_matrix(sizes, 2000, seed = 3)
  planted <- seq_len(2000) %% 10 == 0
  d$x[planted, ] <- d$x[planted, ] + rep(2 * (as.integer(d$groups) - 1), each = sum(planted))
  set.seed(1)
  w <- expect_warning(res <- test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups, B = 19,
                                            null = "covariate"),
                      class = "tavi_warning_resolution")
  at_floor <- sum(res$p.value == 1 / 20)
  expect_false(any(res$q.value <= 0.05))
  expect_match(conditionMessage(w), sprintf(
    "the smallest q-value these relabellings can give is %s, above 0.05: %d of 2000 tested covariates have the smallest p-value their 19 null statistics can give (0.05)",
    format(signif(min(res$q.value), 3)), at_floor), fixed = TRUE)
  # The pooled default reaches them.
  set.seed(1)
  pooled <- expect_no_warning(test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups))
  expect_gt(sum(pooled$q.value <= 0.05), 150)
})

test_that("the same seed gives the same result under two chunk sizes (two plans: test-plans.R)", {
  e <- tavi_example
  # 70 tie-free rows (one tie class, pooled at B = 30) and 20 rows with ties
  # (small classes, which fall back to their own further relabellings).
  x <- rbind(e$data[1:70, ], round(e$data[71:90, ]))
  run <- function(chunk_size, ...) {
    set.seed(42)
    list(test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 30, stability = 4,
                        chunk_size = chunk_size, ..., ties = "plain"),
         test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 20, fwer = TRUE,
                        chunk_size = chunk_size, ..., ties = "plain"),
         test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 60, null = "covariate",
                        chunk_size = chunk_size, ..., ties = "plain"))
  }
  ref <- run(1000)
  size <- ref[[1]]$null.size
  expect_gt(sum(size[1:70] > 1999), 60)
  expect_true(all(size[71:90] <= 1999, na.rm = TRUE))
  expect_identical(run(7), ref)
  set.seed(43)
  other <- test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 30, stability = 4, ties = "plain")
  expect_false(identical(other$p.value, ref[[1]]$p.value))
})

test_that("stability is the share of bootstrap resamples keeping the best ordering", {
  e <- tavi_example
  x <- e$data[1:30, ]
  set.seed(8)
  res <- test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 5, stability = 12, ties = "plain")
  # The same resamples by hand: the call draws its seed first, then one
  # uniform number per column per bootstrap round.
  set.seed(8)
  invisible(sample.int(.Machine$integer.max, 2L))
  cols <- split(seq_along(e$groups), e$groups)
  names(cols) <- NULL
  # Each resample counts by the share of its tied best that the data's
  # tied best holds: |T and R| / (|T| |R|).
  tied <- function(s) {
    best <- apply(s, 1, max)
    s >= ref_tie_floor(best) & best > -Inf
  }
  data_tied <- tied(score_orderings(x, e$lpr, e$upr, groups = e$groups, ties = "plain"))
  kept <- numeric(30)
  for (s in 1:12) {
    # One uniform number per column, in column order: the column taking u
    # becomes its group's floor(u * n) + 1-th column.
    u <- stats::runif(length(e$groups))
    pick <- unlist(lapply(cols, function(cg) cg[floor(u[cg] * length(cg)) + 1]))
    boot <- tied(score_orderings(x[, pick], e$lpr, e$upr, groups = e$groups[pick], ties = "plain"))
    kept <- kept + rowSums(data_tied & boot) / (rowSums(data_tied) * rowSums(boot))
  }
  expect_equal(res$stability, unname(kept / 12), tolerance = 1e-14)
  expect_true(any(res$stability < 1) && any(res$stability == 1))
})

test_that("missing values, one ordering and bad arguments", {
  e <- tavi_example
  x <- e$data[1:20, ]
  x[c(3, 9), 2] <- NA
  expect_error(test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 5),
               class = "tavi_error_missing")
  res <- test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 19, na = "na", fwer = TRUE)
  expect_true(all(is.na(res[c(3, 9), ])))
  expect_false(anyNA(res[-c(3, 9), ]))

  one <- test_orderings(e$data[c(3, 4, 6), ], e$lpr, e$upr, groups = e$groups, B = 9,
                        orderings = c("A", "B", "C", "D"))
  expect_identical(one$ordering, rep("A<B<C<D", 3))
  expect_true(all(is.na(one$margin)))

  none <- test_orderings(e$data[0, ], e$lpr, e$upr, groups = e$groups, B = 9,
                         null = "pooled", fwer = TRUE, stability = 2)
  expect_identical(dim(none), c(0L, 9L))

  cases <- list(
    list(quote(test_orderings(e$data, e$lpr, e$upr, groups = e$groups, B = 0)), "`B`"),
    list(quote(test_orderings(e$data, e$lpr, e$upr, groups = e$groups, fwer = NA)), "`fwer`"),
    list(quote(test_orderings(e$data, e$lpr, e$upr, groups = e$groups, stability = -1)),
         "`stability`"),
    list(quote(test_orderings(e$data, e$lpr, e$upr, groups = e$groups,
                              orderings = all_orderings(4)[0, ])), "no rows"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavi_error")
  }
  # The intake is score_orderings()' own: same class, same message.
  same <- function(call) tryCatch(eval(call), error = function(err) err)
  a <- same(quote(test_orderings(e$data, e$lpr, e$upr)))
  b <- same(quote(score_orderings(e$data, e$lpr, e$upr)))
  expect_identical(class(a), class(b))
  expect_identical(conditionMessage(a), conditionMessage(b))
})

test_that("progress steps once per chunk, then once per unit of work", {
  skip_if_not_installed("progressr")
  e <- tavi_example
  steps <- progress_steps(
    test_orderings(e$data[1:10, ], e$lpr, e$upr, groups = e$groups, B = 9, stability = 2,
                   chunk_size = 4))
  # 3 chunks; per chunk one unit of relabellings and one of resamples; then,
  # the pool of 10 x 9 null statistics being too small, one unit per chunk of
  # the covariates' own further relabellings.
  expect_identical(steps, 3L + 6L + 3L)
})

test_that("a missing null statistic counts as exceeding, in the p-value and the FWER", {
  # The checked tables never give a missing score, so this fixture puts a
  # NaN into the last group's upper table past the checks, where only some
  # relabellings reach it: with the one ordering A<B<C, a relabelling's
  # statistic is missing exactly when the close of its chain selects it.
  sizes <- c(A = 2L, B = 2L, C = 2L)
  tab <- log_tables(sizes)
  set.seed(3)
  x <- matrix(round(rnorm(8 * 6), 1), 8)
  data <- list(A = x[, 1:2], B = x[, 3:4], C = x[, 5:6])
  job <- Tavi:::prepare_job(data, tab$lpr, tab$upr, NULL, NULL, "pass", 1L, FALSE)
  problem <- Tavi:::core_problem(job)
  problem$upr[3, 3] <- NaN
  perms <- matrix(1:3, 1)
  stat <- function(groups) {
    rows <- lapply(groups, function(m) t(apply(m, 1, sort, na.last = TRUE)))
    s <- taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
                   problem$maxsize, nrow(x), perms, 0L)[[1]]
    ref_log_zero_as_inf(s)
  }
  grid <- as.matrix(expand.grid(rep(list(1:3), 6)))
  grid <- grid[apply(grid, 1, function(r) all(tabulate(r, 3) == 2L)), ]
  null <- sapply(seq_len(nrow(grid)), function(i) {
    stat(lapply(1:3, function(g) x[, grid[i, ] == g, drop = FALSE]))
  })
  obs <- stat(data)
  ok <- !is.na(obs)
  thr <- ref_tie_floor(obs)
  # The fixture shows the rule: covariates with a known statistic and some
  # missing null statistics, which counting them as below would change.
  expect_true(any(ok & rowSums(is.na(null)) > 0))
  shared <- list(input = job$input, problem = problem, perms = perms, batch = 1L,
                 sizes = as.integer(sizes), pooled_null = FALSE, fwer = TRUE,
                 relabellings = Tavi:::enumerate_relabellings(sizes), seed = c(1L, 2L))
  unit <- list(index = 1L, first = 1L, last = nrow(x), n = nrow(x), kind = "null",
               from = 1L, to = nrow(grid),
               slice = list(threshold = thr, skip = rep(FALSE, nrow(x))))
  got <- Tavi:::null_unit(unit, shared)
  expect_identical(got$exceed[ok], rowSums(is.na(null) | null >= thr)[ok])
  # With `fwer` the columns are relabelled alike for every covariate, as in
  # the grid; a relabelling with any missing statistic has a missing
  # maximum (which test_orderings() counts as exceeding every covariate).
  expect_identical(sort(got$max_null, na.last = TRUE),
                   sort(apply(null, 2, function(t) if (anyNA(t)) NA_real_ else max(t)),
                        na.last = TRUE))
})

test_that("the null statistic is the row maximum of core_scores(), in any batches", {
  e <- tavi_example
  x <- e$data[1:40, ]
  x[3, c(2, 9)] <- NaN
  # Tables that make most orderings, and all of them for most covariates,
  # impossible: -Inf and finite maxima side by side.
  lpr <- e$lpr
  upr <- e$upr
  for (g in names(lpr)) {
    n <- length(lpr[[g]])
    lpr[[g]][seq_len(n - 1L)] <- -Inf
    upr[[g]][2:(n + 1L)] <- -Inf
  }
  job <- Tavi:::prepare_job(x, lpr, upr, e$groups, NULL, "pass", 1L, FALSE)
  problem <- Tavi:::core_problem(job)
  rows <- Tavi:::gather_chunk(job$input, 1L, 40L)
  scores <- Tavi:::core_scores(rows, problem, job$perms, 40L)
  expected <- apply(scores, 1, max)
  expect_true(any(expected == -Inf) && any(is.finite(expected)))
  for (batch in c(1L, 5L, 24L)) {
    expect_identical(max_score(rows, problem, job$perms, 40L, batch), expected)
  }
})

test_that("covariates without a best ordering get NA, a message, and change no other result", {
  e <- tavi_example
  x <- e$data[1:60, ]
  # Constant rows score -Inf for every ordering with these tables.
  bad <- rbind(const1 = rep(1, ncol(x)), const2 = rep(NA, ncol(x)), const3 = rep(2, ncol(x)))
  bad[2, -(1:3)] <- 5
  cols <- c("ordering", "margin", "n_best", "p.value", "q.value", "null.size", "fwer",
            "stability")
  for (null in c("pooled", "covariate")) {
    run <- function(data) {
      set.seed(3)
      suppressWarnings(test_orderings(data, e$lpr, e$upr, groups = e$groups, B = 19,
                                      null = null, fwer = TRUE, stability = 3, na = "pass"),
                       classes = "tavi_warning_resolution")
    }
    ref <- run(x)
    expect_message(got <- run(rbind(x, bad)),
                   "3 of 63 covariates cannot be tested: every ordering scores -Inf or NA",
                   class = "tavi_message_untestable")
    # BH over the 60 alone: the others' q-values (and all else) are exactly
    # those without the untestable rows.
    expect_identical(got[1:60, ], ref[1:60, ], label = null)
    expect_true(all(is.na(got[61:63, cols])), label = null)
    expect_identical(got$score[61:63], rep(-Inf, 3))
  }
  # In the middle of the data too, where the enumeration makes every draw the same.
  sizes <- c(A = 2L, B = 2L, C = 2L)
  tab <- log_tables(sizes)
  d <- null_matrix(sizes, 12, seed = 9)
  mixed <- rbind(d$x[1:5, ], 7, d$x[6:12, ])
  a <- suppressMessages(test_orderings(mixed, tab$lpr, tab$upr, groups = d$groups, B = 90,
                                       null = "covariate"))
  b <- test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups, B = 90, null = "covariate")
  expect_identical(a$q.value[-6], b$q.value)
  expect_true(is.na(a$q.value[6]))
})

test_that("orderings tied within the tolerance are tied in every choice of a best ordering", {
  e <- tavi_example
  set.seed(21)
  # Whole numbers: many orderings tie in exact arithmetic, and their sums
  # come out a few ulps apart.
  x <- matrix(round(rnorm(300 * ncol(e$data), sd = 2)), 300,
              dimnames = list(sprintf("r%03d", 1:300), NULL))
  s <- score_orderings(x, e$lpr, e$upr, groups = e$groups, ties = "plain")
  top <- apply(s, 1, max)
  tied <- s >= ref_tie_floor(top)
  first <- apply(tied, 1, function(r) which(r)[1L])
  # The fault this guards against: the first exact maximum is not the first
  # tied ordering, and some ties differ by more than nothing.
  expect_true(any(apply(s, 1, which.max) != first))
  expect_true(any(tied & s != top))
  b <- best_orderings(s)
  expect_identical(b$index, unname(first))
  expect_identical(b$n_best, unname(as.integer(rowSums(tied))))
  expect_identical(b$margin[b$n_best > 1], rep(0, sum(b$n_best > 1)))
  expect_true(all(b$margin[b$n_best == 1] > 1e-10))
  for (batch in c(1L, 5L, 24L)) {
    expect_identical(top_orderings(x, e$lpr, e$upr, groups = e$groups, top = 1,
                                   batch = batch, ties = "plain"), b, label = batch)
  }
  # Running top lists shorter than the ties, so that the tied orderings are
  # found again by scoring every ordering of those covariates.
  job <- Tavi:::prepare_job(x, e$lpr, e$upr, e$groups, NULL, "error", 1L, FALSE)
  rows <- Tavi:::gather_chunk(job$input, 1L, 300L)
  problem <- Tavi:::core_problem(job)
  for (depth in 1:3) {
    for (batch in c(1L, 7L)) {
      acc <- Tavi:::score_top(rows, problem, job$perms, 300L, depth, batch)
      got <- Tavi:::resolve_ties(acc, Tavi:::core_rescan(rows, problem, job$perms, batch))
      expect_identical(got$index[, 1L], b$index)
      expect_identical(got$n_best, b$n_best)
      if (depth > 1L) expect_identical(colnames(s)[got$index[, 2L]], b$second)
    }
  }
  set.seed(5)
  res <- test_orderings(x, e$lpr, e$upr, groups = e$groups, B = 9, stability = 4, ties = "plain")
  expect_identical(res$ordering, b$ordering)
  expect_identical(res$n_best, b$n_best)
  expect_identical(res$margin, b$margin)
  # Stability: each resample counts by the share of its tied best that the
  # data's tied best holds, |T and R| / (|T| |R|), whatever the tied
  # orderings' order.
  set.seed(5)
  invisible(sample.int(.Machine$integer.max, 2L))
  cols <- split(seq_along(e$groups), e$groups)
  names(cols) <- NULL
  tied <- function(s) {
    best <- apply(s, 1, max)
    s >= ref_tie_floor(best) & best > -Inf
  }
  data_tied <- tied(s)
  kept <- numeric(300)
  for (r in 1:4) {
    # One uniform number per column, in column order: the column taking u
    # becomes its group's floor(u * n) + 1-th column.
    u <- stats::runif(length(e$groups))
    pick <- unlist(lapply(cols, function(cg) cg[floor(u[cg] * length(cg)) + 1]))
    boot <- tied(score_orderings(x[, pick], e$lpr, e$upr, groups = e$groups[pick], ties = "plain"))
    share <- rowSums(data_tied & boot) / (rowSums(data_tied) * rowSums(boot))
    kept <- kept + ifelse(is.finite(share), share, 0)
  }
  expect_equal(res$stability, unname(kept / 4), tolerance = 1e-14)
  expect_true(any(res$n_best > 1 & res$stability > 0 & res$stability < 1))
})

test_that("draws that cannot fit are refused before any allocation, and Inf means no limit", {
  small <- function(sizes) {
    set.seed(2)
    list(x = matrix(rnorm(5 * sum(sizes)), 5),
         groups = factor(rep(names(sizes), sizes), levels = names(sizes)),
         tab = log_tables(sizes))
  }
  six <- small(c(A = 6L, B = 6L, C = 6L))
  seven <- small(c(A = 7L, B = 7L, C = 7L))
  big <- small(c(A = 30L, B = 30L, C = 30L))
  run <- function(d, ...) test_orderings(d$x, d$tab$lpr, d$tab$upr, groups = d$groups, ..., ties = "plain")
  withr::local_options(tavi.max_memory = 1e8)
  cases <- list(
    enumerate = list(quote(run(six, B = 2e7)), "the group numbers of 17,153,136 relabellings of 18 observations"),
    enumerate_huge = list(quote(run(seven, B = 1e9)), "the group numbers of 399,072,960 relabellings of 21 observations"),
    fwer = list(quote(run(big, B = 1e7, fwer = TRUE)), "the group numbers of 10,000,000 relabellings of 90 observations"),
    stability = list(quote(run(big, stability = 1e7)), "10000000 bootstrap resamples"))
  for (name in names(cases)) {
    set.seed(1)
    before <- .Random.seed
    invisible(gc(reset = TRUE))
    err <- expect_error(eval(cases[[name]][[1]]), class = "tavi_error_too_large", label = name)
    expect_match(conditionMessage(err), cases[[name]][[2]], fixed = TRUE, label = name)
    expect_match(conditionMessage(err), "more than the 100.0 MB available", fixed = TRUE)
    # Refused before the seed was drawn and before anything large was made.
    expect_identical(.Random.seed, before, label = name)
    expect_lt(sum(gc()[, 6L]) - sum(gc()[, 2L]), 50)
  }
  withr::local_options(tavi.max_memory = Inf)
  expect_identical(Tavi:::memory_limit(), Inf)
  expect_identical(nrow(run(six, B = 19, null = "covariate")), 5L)
})

test_that("p-values condition on the covariate being testable: relabellings no ordering fits are no draws", {
  sizes <- c(A = 2L, B = 2L, C = 2L)
  tab <- log_tables(sizes)
  set.seed(17)
  # Counts: many ties, and relabellings under which every ordering is
  # impossible (-Inf).
  x <- matrix(rpois(60 * 6, 0.8), 60, dimnames = list(sprintf("c%d", 1:60), NULL))
  data <- list(A = x[, 1:2], B = x[, 3:4], C = x[, 5:6])
  grid <- as.matrix(expand.grid(rep(list(1:3), 6)))
  grid <- grid[apply(grid, 1, function(r) all(tabulate(r, 3) == 2L)), ]
  stat <- function(d) apply(score_orderings(d, tab$lpr, tab$upr, ties = "plain"), 1, max)
  stacked <- lapply(1:3, function(g) {
    do.call(rbind, lapply(seq_len(nrow(grid)), function(i) unname(x[, grid[i, ] == g])))
  })
  null <- matrix(stat(setNames(stacked, names(sizes))), nrow = 60)
  obs <- unname(stat(data))
  testable <- obs > -Inf
  expect_true(any(!testable) && any(testable & rowSums(null == -Inf) > 0))
  thr <- ref_tie_floor(obs)
  p <- ifelse(testable, rowSums(null >= thr) / rowSums(null > -Inf), NA_real_)
  res <- suppressMessages(test_orderings(data, tab$lpr, tab$upr, B = 90, null = "covariate", ties = "plain"))
  expect_identical(res$p.value, p)
  expect_identical(res$null.size, ifelse(testable, rowSums(null > -Inf), NA_real_))
  pattern <- apply(x, 1, function(r) paste(diff(sort(r)) == 0, collapse = ""))
  pooled <- suppressMessages(test_orderings(data, tab$lpr, tab$upr, B = 90, ties = "plain"))
  expect_identical(pooled$p.value, vapply(seq_along(thr), function(i) {
    if (!testable[i]) return(NA_real_)
    same <- null[pattern == pattern[i] & testable, ]
    sum(same >= thr[i]) / sum(same > -Inf)
  }, numeric(1)))
})

test_that("tie classes are the covariates whose sorted values tie alike and miss alike", {
  set.seed(31)
  pool <- c(-0, 0, 1, 1.5, 2, NA, NaN, -Inf, Inf)
  x <- matrix(sample(pool, 400 * 7, replace = TRUE), 400)
  x[1:50, ] <- round(rnorm(350), 1)
  tab <- log_tables(c(a = 3L, b = 4L))
  job <- Tavi:::prepare_job(x, tab$lpr, tab$upr, factor(rep(c("a", "b"), c(3, 4))), NULL,
                            "pass", 1L, FALSE)
  pooled <- Tavi:::pool_chunk(job$input, 1L, 400L)$pooled
  got <- Tavi:::tie_patterns(pooled)
  # Straight from the definition: the run lengths of equal values of the
  # sorted row, and how many values are missing.
  ref <- apply(x, 1, function(r) {
    v <- sort(r[!is.na(r)])
    paste(paste(rle(v)$lengths, collapse = ","), sum(is.na(r)))
  })
  expect_identical(match(got, unique(got)), match(ref, unique(ref)))
  expect_true(length(unique(ref)) > 20 && anyDuplicated(ref) > 0)
})

test_that("maxT p-values condition on testability like the p-values and never fall below them", {
  g <- factor(rep(c("a", "b", "c", "d"), each = 10))
  set.seed(5)
  # Counts whose relabellings are often impossible (null.size < B): alone,
  # a covariate's family-wise p-value is its own p-value.
  one <- test_orderings(matrix(rpois(40, 0.5), 1), groups = g, B = 199, fwer = TRUE,
                        null = "covariate", ties = "plain")
  expect_lt(one$null.size, 199)
  expect_identical(one$fwer, one$p.value)
  many <- suppressMessages(test_orderings(matrix(rpois(40 * 30, 0.5), 30), groups = g,
                                          B = 199, fwer = TRUE, null = "covariate", ties = "plain"))
  ok <- !is.na(many$p.value)
  expect_true(all(many$fwer[ok] >= many$p.value[ok]))
})

test_that("a tie class pools when its relabellings are enough, however many are impossible", {
  # 40 rows of one multiset of counts: one tie class; 22 can be tested, and
  # 22 x 99 relabellings exceed the fallback's 1999, though only 1250 of
  # them can be tested. The class pools: one null for all of them.
  g <- factor(rep(c("a", "b", "c", "d"), each = 5))
  set.seed(20)
  base <- rpois(20, 0.7)
  x <- t(replicate(40, sample(base)))
  res <- suppressMessages(test_orderings(x, groups = g, ties = "plain"))
  size <- res$null.size[!is.na(res$p.value)]
  expect_length(size, 22L)
  expect_identical(unique(size), 1250)
})

test_that("the compiled null statistics are max_score() of each relabelling, bit for bit", {
  # Random shapes with ties, missing values under na = "pass", tables with
  # -Inf entries (impossible orderings, log zero), every way of relabelling, orderings repeated, and fold batches of
  # several sizes.
  # After the random shapes, three that take the other ways of counting a
  # group's slots: more than 8 groups, and a group too large for the
  # buffer's stride in 16-bit fields; and one of 60000 observations, where
  # a shuffle's draws are rejected often enough (about one shuffle in five)
  # that the one-by-one path of the stream is taken too.
  set.seed(21)
  seen <- c(nan = 0, neg_inf = 0, finite = 0)
  special <- list(sample(1:3, 9, TRUE), sample(1:4, 9, TRUE), c(4100L, 3L, 2L),
                  c(30000L, 30000L))
  for (it in 1:64) {
    k <- sample(2:5, 1)
    sizes <- sample(1:10, k, TRUE)
    ncov <- sample(1:70, 1)
    if (it > 60) {
      sizes <- special[[it - 60]]
      k <- length(sizes)
      ncov <- sample(17:40, 1)
    }
    N <- sum(sizes)
    x <- matrix(round(rnorm(ncov * N), sample(0:1, 1)), ncov)
    if (runif(1) < 0.5) x[sample(length(x), sample(1:8, 1))] <- sample(c(NA, NaN), 1)
    tab <- log_tables(sizes)
    lpr <- tab$lpr
    upr <- tab$upr
    if (runif(1) < 0.5) {
      # Log zero at the low end of lpr and the high end of upr, as the
      # tables' checks allow.
      for (g in seq_len(k)) {
        lpr[[g]][seq_len(sample(0:sizes[g], 1))] <- -Inf
        upr[[g]][sizes[g] + 2L - seq_len(sample(0:sizes[g], 1))] <- -Inf
      }
    }
    job <- Tavi:::prepare_job(x, unname(lpr), unname(upr), rep(seq_len(k), sizes), NULL,
                              "pass", 1L, FALSE)
    problem <- Tavi:::core_problem(job)
    # NaN table entries, which the close of a chain may select: missing
    # statistics where every ordering does.
    if (runif(1) < 0.3) {
      problem$upr[cbind(seq_len(k), pmin(sizes + 1L, sample(2:3, k, TRUE)))] <- NaN
    }
    perms <- job$perms
    if (k > 5) {
      perms <- perms[sample(nrow(perms), 10), , drop = FALSE]
    } else if (runif(1) < 0.3) {
      perms <- perms[sample(nrow(perms), sample(nrow(perms), 1), TRUE), , drop = FALSE]
    }
    pooled <- Tavi:::pool_chunk(job$input, 1L, ncov)
    batch <- sample(c(1L, 2L, 5L, nrow(perms)), 1)
    draws <- sample.int(30L, sample(1:4, 1))
    seed <- sample.int(1e6, 2)
    first <- sample.int(100L, 1)
    labels <- t(replicate(30, sample(rep(seq_len(k), sizes))))
    storage.mode(labels) <- "integer"
    for (mode in c("random", "position", "column")) {
      order <- if (mode == "column") pooled$order
      null_max <- function(threshold = NULL) {
        if (mode == "random") {
          Tavi:::null_max(pooled$pooled, sizes, NULL, NULL, seed, first, draws, problem, perms,
                          batch, threshold)
        } else {
          Tavi:::null_max(pooled$pooled, sizes, labels, order, NULL, NULL, draws, problem,
                          perms, batch, threshold)
        }
      }
      got <- null_max()
      want <- vapply(draws, function(d) {
        rows <- if (mode == "random") {
          Tavi:::relabel_random(pooled$pooled, sizes, seed, first, d)
        } else {
          Tavi:::relabel(pooled$pooled, sizes, labels[d, ], order)
        }
        max_score(rows, problem, perms, ncov, batch)
      }, numeric(ncov))
      expect_true(identical(got, matrix(want, ncov), num.eq = FALSE))
      # Only the tallies of the covariate null, against a threshold that is
      # sometimes one of the statistics, -Inf or missing.
      t <- matrix(want, ncov)
      threshold <- sample(c(t, -Inf, NA, NaN, 0), ncov, TRUE)
      expect_identical(null_max(threshold),
                       cbind(rowSums(is.na(t) | t >= threshold), rowSums(is.na(t) | t > -Inf)))
      seen <- seen + c(sum(is.na(got)), sum(got == -Inf, na.rm = TRUE),
                       sum(is.finite(got)))
    }
  }
  # The cases hold every kind of statistic.
  expect_true(all(seen > 0), info = paste(names(seen), seen, collapse = " "))
})

test_that("null_unit() and sequential_unit() tally the reference null statistics", {
  # The reference statistics: each relabelling made by relabel_random() (the
  # covariate's own stream) or relabel() (a shared row, by position or by
  # pooled column under fwer) and scored by taviccore() (max_score()); the
  # units take them from null_max() in slabs and rounds.
  e <- tavi_example
  x <- e$data[1:50, ]
  x[4, 3] <- NaN
  job <- Tavi:::prepare_job(x, e$lpr, e$upr, e$groups, NULL, "pass", 1L, FALSE)
  problem <- Tavi:::core_problem(job)
  sizes <- as.integer(job$input$sizes)
  obs <- max_score(Tavi:::gather_chunk(job$input, 1L, 50L), problem, job$perms, 50L, 24L)
  slice <- list(threshold = Tavi:::tie_floor(obs), skip = seq_len(50) %in% c(2L, 9L))
  labels <- t(replicate(12, sample(rep(seq_along(sizes), sizes))))
  storage.mode(labels) <- "integer"
  pooled <- Tavi:::pool_chunk(job$input, 1L, 50L)
  # Covariates `rows` (keyed from `key`) at draws `draws`: a rows x draws matrix.
  reference <- function(shared, rows, key, draws) {
    order <- if (shared$fwer) pooled$order[rows, , drop = FALSE]
    vapply(draws, function(d) {
      p <- pooled$pooled[rows, , drop = FALSE]
      relabelled <- if (is.null(shared$relabellings)) {
        Tavi:::relabel_random(p, sizes, shared$seed, key, d)
      } else {
        Tavi:::relabel(p, sizes, shared$relabellings[d, ], order)
      }
      max_score(relabelled, problem, job$perms, length(rows), 24L)
    }, numeric(length(rows)))
  }
  for (case in list(list(labels = NULL, fwer = FALSE, pooled = TRUE),
                    list(labels = labels, fwer = TRUE, pooled = FALSE),
                    list(labels = labels, fwer = FALSE, pooled = TRUE))) {
    shared <- list(input = job$input, problem = problem, perms = job$perms, batch = 7L,
                   sizes = sizes, pooled_null = case$pooled, fwer = case$fwer,
                   relabellings = case$labels, seed = c(5L, 6L))
    unit <- list(index = 1L, first = 1L, last = 50L, n = 50L, kind = "null", from = 2L,
                 to = 12L, slice = slice)
    got <- Tavi:::null_unit(unit, shared)
    t <- reference(shared, 1:50, 1L, 2:12)
    hit <- is.na(t) | t >= slice$threshold
    want <- list(exceed = rowSums(hit), valid = rowSums(is.na(t) | t > -Inf),
                 max_null = if (case$fwer) apply(t, 2, max),
                 pool_stats = if (case$pooled) t, nth = NULL)
    expect_true(identical(got, want, num.eq = FALSE))
  }
  # The stopping unit of the covariate null, whose rounds go to the rows
  # still drawing, each with its own stream; the stream numbers of rows
  # 11..50 as if from covariate 11 on. A covariate stops at its tenth
  # exceedance, and counts the draws up to it.
  shared <- list(input = job$input, problem = problem, perms = job$perms, batch = 7L,
                 sizes = sizes, pooled_null = FALSE, fwer = FALSE, seed = c(5L, 6L))
  unit <- list(index = 1L, first = 11L, last = 50L, n = 40L, kind = "null", from = 1L,
               to = 150L, slice = lapply(slice, `[`, 11:50))
  got <- Tavi:::sequential_unit(unit, shared)
  want <- list(exceed = numeric(40), valid = numeric(40), stopped = logical(40))
  for (i in which(!unit$slice$skip)) {
    t <- reference(shared, 10L + i, 10L + i, 1:150)
    hit <- is.na(t) | t >= unit$slice$threshold[i]
    upto <- if (sum(hit) >= 10) which(cumsum(hit) == 10)[1L] else 150L
    want$exceed[i] <- sum(hit[seq_len(upto)])
    want$valid[i] <- sum((is.na(t) | t > -Inf)[seq_len(upto)])
    want$stopped[i] <- sum(hit) >= 10
  }
  expect_true(identical(got, want, num.eq = FALSE))
  expect_true(any(got$stopped) && !all(got$stopped[!unit$slice$skip]))
})

test_that("stopped relabellings give Besag and Clifford's p-value of each covariate's own stream", {
  # A plain R reference of the rule: draw the covariate's relabellings in
  # order (the streams of (seed, key, draw), through relabel_random()), score
  # each with score_orderings(), and stop at the tenth null statistic at or
  # above the observed one less its tolerance: p = 10 / L after L draws that
  # can be tested, else (1 + e) / (L + 1) after all of them. A missing
  # statistic counts as exceeding; -Inf is no draw. Ties kept as they are
  # (ties = "plain"), so that some rows form tie classes of their own.
  sizes <- c(A = 4L, B = 5L, C = 3L)
  tab <- log_tables(sizes)
  # Log zero in a table, as the tables' checks allow.
  tab$lpr$A[1] <- -Inf
  groups <- factor(rep(names(sizes), sizes))
  set.seed(31)
  x <- matrix(rnorm(36 * 12), 36)
  planted <- c(1:8, 29:30)
  x[planted, ] <- x[planted, ] + rep(3 * (as.integer(groups) - 1), each = 10)
  # Rows with ties of their own (small tie classes under the pooled null).
  x[29:36, ] <- round(x[29:36, ] * 1.5)
  x[36, 2] <- NaN
  # `streams`: list(keys, draws) pieces, each covariate's draws in order.
  reference <- function(rows, seed, streams) {
    job <- Tavi:::prepare_job(x[rows, , drop = FALSE], tab$lpr, tab$upr, groups, NULL,
                              "pass", 1L, FALSE)
    pooled <- Tavi:::pool_chunk(job$input, 1L, length(rows))$pooled
    stat <- function(d) {
      scores <- score_orderings(d, tab$lpr, tab$upr, na = "pass", ties = "plain")
      apply(scores, 1, function(s) if (all(is.na(s))) NA else max(s, na.rm = TRUE))
    }
    obs <- stat(lapply(split(seq_len(12), groups), function(j) x[rows, j, drop = FALSE]))
    thr <- ref_tie_floor(obs)
    null <- do.call(cbind, lapply(streams, function(s) {
      matrix(vapply(s$draws, function(d) {
        stat(setNames(Tavi:::relabel_random(pooled, sizes, seed, s$keys, d), names(sizes)))
      }, numeric(length(rows))), length(rows))
    }))
    t(vapply(seq_along(rows), function(i) {
      e <- 0
      L <- 0
      for (t in null[i, ]) {
        if (is.na(t) || t > -Inf) L <- L + 1
        if (is.na(t) || t >= thr[i]) {
          e <- e + 1
          if (e == 10) return(c(10 / L, L))
        }
      }
      c((1 + e) / (L + 1), L)
    }, numeric(2)))
  }
  run <- function(null, B, chunk_size = NULL) {
    set.seed(8)
    # Ties as they are: the reference scores the data themselves, and
    # breaking ties at random would draw from the generator before the seed.
    test_orderings(x, tab$lpr, tab$upr, groups = groups, B = B, null = null, na = "pass",
                   chunk_size = chunk_size, ties = "plain")
  }
  res <- run("covariate", 300)
  set.seed(8)
  seed <- sample.int(.Machine$integer.max, 2L)
  want <- reference(1:36, seed, list(list(keys = 1:36, draws = 1:300)))
  expect_identical(res$p.value, want[, 1])
  expect_identical(res$null.size, want[, 2])
  # Most planted orderings draw all 300 (p below 10 / 300, which no stop
  # gives), noise stops early.
  expect_gte(sum(res$p.value[planted] < 10 / 300), 7)
  expect_lt(median(res$null.size[9:28]), 100)
  expect_true(any(res$null.size < 300 & res$p.value > 10 / 300))
  for (cs in list(1, 5)) expect_identical(run("covariate", 300, cs), res)

  # The pooled null's fallback: the tied rows are tested on their own draws,
  # the B of the second pass (their own streams) and then up to 1999 - B
  # more from the streams of FALLBACK_KEY + their place among them.
  pooled <- run("pooled", 80)
  small <- which(pooled$null.size <= 1999)
  expect_identical(small, 29:36)
  want <- reference(small, seed, list(list(keys = small, draws = 1:80),
                                      list(keys = 1073741824L + seq_along(small) - 1L,
                                           draws = 81:1999)))
  expect_identical(pooled$p.value[small], want[, 1])
  expect_identical(pooled$null.size[small], want[, 2])
  # Some stop within the second pass's 80 draws, some later, some never.
  expect_true(any(want[, 2] <= 80) && any(want[, 2] > 80 & want[, 2] < 1990) &&
                any(want[, 1] < 10 / 1999))
  expect_identical(run("pooled", 80, 3), pooled)
})
