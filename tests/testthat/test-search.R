# The exact search (src/search.cpp) against exhaustive scoring: the core's
# scores of every ordering, ranked by their definition. Tables here are
# passed to the compiled search as they are, past the intake's checks, so
# that log zero, -Inf, NaN, falling lpr rows (NaN in the interval tables) and
# entries above 0 all reach it.

# The top `keep` of each row of a core score matrix: non-NaN scores, log zero
# (below -1e49) as -Inf, by decreasing value and then by column.
exhaustive_top <- function(scores, keep) {
  u <- scores
  u[which(u < -1e49)] <- -Inf
  n <- nrow(u)
  value <- matrix(NA_real_, n, keep)
  index <- matrix(NA_real_, n, keep)
  for (i in seq_len(n)) {
    ok <- which(!is.na(u[i, ]))
    o <- ok[order(-u[i, ok], ok, method = "radix")]
    m <- seq_len(min(keep, length(o)))
    value[i, m] <- scores[i, o[m]]
    index[i, m] <- o[m]
  }
  list(value = value, index = index, user = u)
}

# k groups of 3 observations on a grid of 0.1, ncov covariates, with the
# usual tables: ties between orderings are common.
search_tie_case <- function(k, ncov) {
  data <- lapply(seq_len(k), function(g) matrix(round(rnorm(ncov * 3, mean = g / 3), 1), ncov))
  names(data) <- LETTERS[seq_len(k)]
  list(data = data, lpr = rep(list(log(1:3 / 4)), k), upr = rep(list(log(4:1 / 4)), k))
}

# A random call: groups of 1..4 observations with tied and missing data,
# tables drawn from awkward pools. `monotone` keeps lpr rising and every
# entry at most 0, as the user API has them.
search_case <- function(k, ncov, monotone) {
  sizes <- sample(1:4, k, replace = TRUE)
  m <- max(sizes)
  data <- lapply(sizes, function(n) {
    x <- matrix(sample(c(-1, 0, 0, 1, 2, 2.5, NaN), ncov * n, replace = TRUE,
                       prob = c(3, 3, 3, 3, 3, 1, if (monotone) 0 else 0.3)), ncov, n)
    if (ncov > 0 && stats::runif(1) < 0.8) x <- t(apply(x, 1, sort, na.last = TRUE))
    matrix(x, ncov, n)
  })
  lpr_pool <- c(-Inf, -1e50, -1e49, -3, -2, -2, -1, -0.5, -0.5, -1e-3, 0)
  if (!monotone) lpr_pool <- c(lpr_pool, NaN, 0.5, 1e-12, Inf)
  lpr <- t(vapply(seq_len(k), function(g) {
    v <- sample(lpr_pool, m, replace = TRUE)
    if (monotone || stats::runif(1) < 0.5) sort(v, na.last = TRUE) else v
  }, numeric(m)))
  upr_pool <- c(-Inf, -1e50, -4, -2, -1, -1, -0.25, 0, -0)
  if (!monotone) upr_pool <- c(upr_pool, NaN, 0.75, Inf)
  upr <- matrix(sample(upr_pool, k * (m + 1), replace = TRUE), k, m + 1)
  list(data = data, sizes = as.double(sizes), lpr = matrix(lpr, k, m), upr = upr, k = k,
       ncov = ncov)
}

case_scores <- function(e, perms) {
  problem <- list(sizes = e$sizes, lpr = e$lpr, upr = e$upr, ngroups = as.integer(e$k),
                  maxsize = as.integer(max(e$sizes)), core_verbose = 0L)
  list(problem = problem,
       scores = Tavi:::core_scores(e$data, problem, perms, as.integer(e$ncov),
                                   log_zero_as_inf = FALSE))
}

test_that("the search gives the exhaustive top list bit for bit, on awkward tables", {
  set.seed(2020)
  for (trial in 1:160) {
    k <- sample(2:7, 1, prob = c(1, 1, 1, 1, 1, 0.5))
    monotone <- trial %% 2 == 0
    e <- search_case(k, sample(0:12, 1), monotone)
    every <- all_orderings(k)
    subset <- switch(sample(3, 1),
                     NULL,
                     every[sample(nrow(every), sample(1:min(30, nrow(every)), 1), TRUE), ,
                           drop = FALSE],
                     matrix(sample.int(k, sample(1:12, 1) * k, TRUE), ncol = k))
    perms <- if (is.null(subset)) every else subset
    sc <- case_scores(e, perms)
    keep <- sample(c(1:4, nrow(perms), nrow(perms) + 2), 1)
    ref <- exhaustive_top(sc$scores, keep)
    got <- Tavi:::search_call(e$data, sc$problem, subset, keep)
    label <- sprintf("trial %d (k = %d, keep = %d, %s)", trial, k, keep,
                     if (is.null(subset)) "all orderings" else "given rows")
    expect_true(identical(got$value, ref$value, num.eq = FALSE), label = label)
    expect_identical(got$index, ref$index, label = label)
    expect_identical(got$done, as.integer(e$ncov), label = label)
    # Never more nodes than the whole tree has.
    tree <- Tavi:::search_tree_nodes(k, if (is.null(subset)) Tavi:::lex_orderings(k) else subset)
    expect_true(all(got$nodes <= tree), label = label)

    # The exceed form: is some score at least the threshold?
    thr <- vapply(seq_len(e$ncov), function(i) {
      u <- ref$user[i, ]
      sample(c(NaN, -Inf, Inf, 0, u, u + 1e-9, max(c(u, -Inf), na.rm = TRUE)), 1)
    }, numeric(1))
    want <- vapply(seq_len(e$ncov), function(i) {
      if (is.na(thr[i])) NA else any(ref$user[i, ] >= thr[i], na.rm = TRUE)
    }, logical(1))
    ex <- Tavi:::search_call(e$data, sc$problem, subset, 1L, threshold = thr)
    expect_identical(ex$reached, want, label = label)
  }
})

test_that("with a tolerance every near tie of the bar comes back", {
  set.seed(77)
  for (trial in 1:60) {
    k <- sample(3:5, 1)
    e <- search_case(k, sample(1:8, 1), monotone = TRUE)
    # Scores close to one another: lpr and upr from a few values near -1.
    e$upr[] <- sample(c(-1, -1 - 1e-11, -1 + 1e-11, -2), length(e$upr), TRUE)
    perms <- all_orderings(k)
    sc <- case_scores(e, perms)
    keep <- sample(1:3, 1)
    tol <- 1e-9
    ref <- exhaustive_top(sc$scores, keep)
    got <- Tavi:::search_call(e$data, sc$problem, NULL, keep, tolerance = tol)
    expect_identical(got$index, ref$index)
    for (i in seq_len(e$ncov)) {
      if (got$candidates[i] < 0) next  # too many: the caller scores the row in full
      u <- ref$user[i, ]
      v <- ref$value[i, keep]
      v <- if (is.na(v)) -Inf else if (v < -1e49) -Inf else v
      line <- if (is.finite(v)) v - tol * max(1, abs(v)) else v
      want <- which(!is.na(u) & is.finite(u) & u >= line)
      have <- c(got$index[i, ], got$candidate_index[i, seq_len(got$candidates[i])])
      expect_true(all(want %in% have), label = sprintf("trial %d row %d", trial, i))
      cand <- got$candidate_index[i, seq_len(got$candidates[i])]
      expect_identical(got$candidate_value[i, seq_len(got$candidates[i])],
                       sc$scores[i, cand])
    }
  }
})

test_that("calls are cut by their work and the estimate reads the nodes", {
  set.seed(5)
  e <- search_case(5, 20, monotone = TRUE)
  sc <- case_scores(e, all_orderings(5))
  whole <- Tavi:::search_call(e$data, sc$problem, NULL, 2L)
  # One covariate per call once the budget is reached at the first.
  first <- Tavi:::search_call(e$data, sc$problem, NULL, 2L, from = 3L, max_nodes = 1)
  expect_identical(first$done, 1L)
  expect_identical(first$value[1, ], whole$value[3, ])
  expect_identical(first$nodes[1], whole$nodes[3])
  # Abandoned inside its first covariate: nothing done, the nodes so far shown.
  cut <- Tavi:::search_call(e$data, sc$problem, NULL, 2L, max_nodes = 1, abandon_nodes = 2)
  expect_identical(cut$done, 0L)
  expect_identical(cut$nodes[1], 2)
})

test_that("the compiled search refuses malformed calls by argument", {
  e <- search_case(3, 2, monotone = TRUE)
  p <- list(sizes = e$sizes, lpr = e$lpr, upr = e$upr)
  call <- function(...) {
    a <- list(data = e$data, sizes = p$sizes, lpr = p$lpr, upr = p$upr, perms = NULL,
              keep = 2L, tolerance = 0, threshold = NULL, from = 1L, max_nodes = c(Inf, Inf),
              strict = FALSE)
    a[names(list(...))] <- list(...)
    do.call(.Call, c(list("tavi_search"), unname(a), list(PACKAGE = "Tavi")))
  }
  expect_error(call(keep = 0L), "`keep` is 0")
  expect_error(call(perms = matrix(c(1L, 2L, 4L), 1)), "`perms` row 1 names group 4")
  expect_error(call(perms = matrix(1:2, 1)), "`perms` has 2 columns, but there are 3 groups")
  expect_error(call(lpr = p$lpr[, 1, drop = FALSE]), "`lpr` has 1 columns")
  expect_error(call(upr = p$upr[-1, , drop = FALSE]), "`upr` has 2 rows")
  expect_error(call(threshold = 1), "`threshold` has 1 entries, but there are 2 covariates")
  expect_error(call(from = 4L), "`from` is 4")
  expect_error(call(tolerance = NaN), "`tolerance` must be one number")
  expect_error(call(max_nodes = 5), "`max_nodes` must be two numbers")
  expect_error(call(sizes = c(1, 2.5, 1)), "`sizes[2]` is 2.5", fixed = TRUE)
  expect_error(call(data = e$data[1]), "`data` has 1 elements")
  wrong <- e$data
  wrong[[2]] <- wrong[[2]][1, , drop = FALSE]
  expect_error(call(data = wrong), "`data[[2]]` has 1 rows", fixed = TRUE)
})

test_that("the R side gathers the near ties across calls of bounded work", {
  set.seed(31)
  e <- search_case(5, 9, monotone = TRUE)
  e$upr[] <- sample(c(-1, -1 - 1e-11, -2), length(e$upr), TRUE)
  sc <- case_scores(e, all_orderings(5))
  whole <- Tavi:::search_call(e$data, sc$problem, NULL, 2L, tolerance = 1e-9)
  # One covariate per call.
  old <- Tavi:::SEARCH_PIECE_NODES
  utils::assignInNamespace("SEARCH_PIECE_NODES", 1, "Tavi")
  withr::defer(utils::assignInNamespace("SEARCH_PIECE_NODES", old, "Tavi"))
  calls <- 0L
  got <- Tavi:::search_top(e$data, sc$problem, Tavi:::lex_orderings(5), 9L, 2L,
                           after_piece = function() calls <<- calls + 1L, tolerance = 1e-9)
  expect_identical(calls, 9L)
  expect_identical(got$candidates, whole$candidates)
  storage.mode(whole$candidate_index) <- "integer"
  expect_identical(got$candidate_index, whole$candidate_index)
  expect_identical(got$index, matrix(as.integer(whole$index), 9))
})

test_that("every length of top list, up to all orderings, through top_orderings() too", {
  set.seed(44)
  for (k in 3:4) {
    e <- search_case(k, 10, monotone = TRUE)
    perms <- all_orderings(k)
    sc <- case_scores(e, perms)
    for (keep in seq_len(nrow(perms))) {
      ref <- exhaustive_top(sc$scores, keep)
      got <- Tavi:::search_call(e$data, sc$problem, NULL, keep)
      expect_true(identical(got$value, ref$value, num.eq = FALSE), label = sprintf("k %d keep %d", k, keep))
      expect_identical(got$index, ref$index)
    }
  }
  # The user API, search forced, against the batched path and
  # best_orderings(): ties within the tolerance settled alike.
  d <- lapply(1:4, function(g) matrix(round(rnorm(40 * 3, mean = g / 2)), 40))
  names(d) <- LETTERS[1:4]
  l <- rep(list(log(1:3 / 4)), 4)
  l[[2]][1] <- -Inf
  u <- rep(list(log(4:1 / 4)), 4)
  best <- best_orderings(score_orderings(d, l, u, ties = "plain"))
  for (top in c(1, 3, 24)) {
    got <- withr::with_options(list(tavi.search = TRUE), top_orderings(d, l, u, top = top, ties = "plain"))
    want <- withr::with_options(list(tavi.search = FALSE), top_orderings(d, l, u, top = top, ties = "plain"))
    expect_identical(got, want)
    expect_identical(as.data.frame(got)[names(best)], as.data.frame(best))
  }
})

test_that("the search settles ties as best_orderings() does, at 7 and 8 groups", {
  # Data on a grid of 0.1: many orderings tie, exactly or within rounding
  # (the same entries summed along different chains).
  set.seed(2020)
  for (k in 7:8) {
    e <- search_tie_case(k, 150L)
    best <- best_orderings(score_orderings(e$data, e$lpr, e$upr, ties = "plain"))
    expect_true(sum(best$n_best > 1, na.rm = TRUE) >= 10)
    for (top in c(1, 2, 5)) {
      got <- withr::with_options(list(tavi.search = TRUE),
                                 top_orderings(e$data, e$lpr, e$upr, top = top, chunk_size = 37, ties = "plain"))
      want <- withr::with_options(list(tavi.search = FALSE),
                                  top_orderings(e$data, e$lpr, e$upr, top = top, chunk_size = 37, ties = "plain"))
      expect_identical(got, want, label = sprintf("k %d top %d", k, top))
      expect_identical(as.data.frame(got)[names(best)], as.data.frame(best))
    }
  }
  # Covariates with more near ties than the search keeps are scored in
  # full: forced here for every covariate, the same list as score_best().
  e <- search_tie_case(7, 40L)
  job <- Tavi:::prepare_job(e$data, e$lpr, e$upr, NULL, NULL, "error", 1L, FALSE,
                            build_all = FALSE)
  rows <- Tavi:::gather_chunk(job$input, 1L, 40L)
  problem <- Tavi:::core_problem(job)
  plain <- Tavi:::search_top
  utils::assignInNamespace("search_top", function(...) {
    out <- plain(...)
    out$candidates[] <- -1L
    out
  }, "Tavi")
  withr::defer(utils::assignInNamespace("search_top", plain, "Tavi"))
  for (top in c(1L, 2L, 3L)) {
    expect_identical(Tavi:::search_best(rows, problem, job$perms, 40L, top),
                     Tavi:::score_best(rows, problem, job$perms, 40L, top, 256L))
  }
})

test_that("test_orderings() by the search is the batched path's result, bit for bit", {
  # Seven groups: noise and a trend, ties on a grid of 0.1, a missing value
  # (na = "pass": missing statistics), covariates that cannot be tested;
  # both nulls (the pooled one with its fallback pass), fwer, stability,
  # several seeds and chunk sizes.
  k <- 7L
  set.seed(70)
  d <- lapply(seq_len(k), function(g) {
    x <- matrix(round(rnorm(40 * 3, mean = g / 4 * rep(0:1, 20)), 1), 40)
    x
  })
  d[[3]][5, 2] <- NaN
  names(d) <- LETTERS[seq_len(k)]
  l <- rep(list(log(1:3 / 4)), k)
  u <- rep(list(log(4:1 / 4)), k)
  quiet <- function(expr) suppressWarnings(suppressMessages(expr))
  run <- function(search, seed, ...) {
    set.seed(seed)
    withr::with_options(list(tavi.search = search),
                        quiet(test_orderings(d, l, u, na = "pass", ..., ties = "plain")))
  }
  cases <- list(list(null = "covariate", fwer = FALSE, stability = 0L, B = 9, seed = 1),
                list(null = "covariate", fwer = FALSE, stability = 0L, B = 19, seed = 2),
                list(null = "covariate", fwer = TRUE, stability = 3L, B = 9, seed = 3),
                list(null = "pooled", fwer = FALSE, stability = 0L, B = 9, seed = 4),
                list(null = "pooled", fwer = TRUE, stability = 2L, B = 5, seed = 5))
  for (cs in cases) {
    label <- sprintf("null %s fwer %s seed %d", cs$null, cs$fwer, cs$seed)
    args <- cs[c("null", "fwer", "stability", "B")]
    want <- do.call(run, c(list(FALSE, cs$seed), args))
    got <- do.call(run, c(list(TRUE, cs$seed), args))
    expect_identical(got, want, label = label)
    if (cs$null == "covariate") {
      expect_identical(do.call(run, c(list(TRUE, cs$seed, chunk_size = 7), args)), want,
                       label = label)
    }
  }
  expect_true(any(want$n_best > 1, na.rm = TRUE))
  expect_true(anyNA(want$p.value) && any(want$p.value < 1, na.rm = TRUE))
  # A given set of orderings, searched through its trie.
  some <- all_orderings(k)[sample(factorial(k), 1200), ]
  for (null in c("covariate", "pooled")) {
    expect_identical(run(TRUE, 6, orderings = some, B = 9, null = null, fwer = TRUE),
                     run(FALSE, 6, orderings = some, B = 9, null = null, fwer = TRUE))
  }
  # Two workers, the units of the search sent to them.
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_identical(do.call(run, c(list(TRUE, cs$seed, chunk_size = 10), cs[c("null", "fwer", "stability", "B")])),
                   want)
})

test_that("test_orderings() searches all orderings past ten groups, and refuses what cannot finish", {
  set.seed(11)
  k <- 11L
  d <- lapply(seq_len(k), function(g) matrix(rnorm(6 * 3, mean = g), 6))
  names(d) <- LETTERS[seq_len(k)]
  l <- rep(list(log(1:3 / 4)), k)
  u <- rep(list(log(4:1 / 4)), k)
  set.seed(1)
  res <- suppressWarnings(suppressMessages(test_orderings(d, l, u, B = 9, null = "covariate", ties = "plain")))
  # The observed columns are top_orderings()'s (the search, tested above
  # against exhaustive scoring), and every testable covariate is tested.
  best <- top_orderings(d, l, u, ties = "plain")
  expect_identical(as.data.frame(res)[c("ordering", "score", "margin", "n_best")],
                   as.data.frame(best)[c("ordering", "score", "margin", "n_best")])
  ok <- !is.na(res$n_best)
  expect_true(any(ok))
  expect_identical(!is.na(res$p.value), ok)
  expect_true(all(res$p.value[ok] > 0 & res$p.value[ok] <= 1))
  err <- expect_error(withr::with_options(list(tavi.search = FALSE),
                                          test_orderings(d, l, u, B = 9, ties = "plain")),
                      class = "tavi_error_too_large")
  expect_match(conditionMessage(err), "`data` has 11 groups, so there are 39,916,800 orderings: all of them are scored only up to 10 groups", fixed = TRUE)
  withr::local_options(tavi.max_search_seconds = 1e-4)
  set.seed(1)
  before <- .Random.seed
  err <- expect_error(test_orderings(d, l, u, B = 99, ties = "plain"), class = "tavi_error_too_large")
  expect_identical(.Random.seed, before)  # refused before the seed was drawn
  expect_match(conditionMessage(err), "^the test over 39,916,800 orderings of 11 groups would search about [0-9,.]+ nodes per covariate for the observed statistic and about [0-9,.]+ per relabelling \\(estimated on 6 covariates\\), [0-9.e-]+ s for 6 covariates and 99 relabellings, more than the 0.0001 s allowed \\(option tavi.max_search_seconds\\)")
})
