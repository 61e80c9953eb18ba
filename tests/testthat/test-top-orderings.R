# top_orderings() against best_orderings(score_orderings()) and a per-row
# reference top list, its orderings made a batch at a time, its refusals and
# its runs through the chunk runner.

# The top list of every row of a score matrix, straight from its definition:
# non-missing scores by decreasing value, equal ones by column.
reference_top <- function(scores, top) {
  n <- nrow(scores)
  value <- matrix(NA_real_, n, top)
  index <- matrix(NA_integer_, n, top)
  for (i in seq_len(n)) {
    x <- scores[i, ]
    ok <- which(!is.na(x))
    o <- ok[order(-x[ok], ok, method = "shell")]
    m <- seq_len(min(top, length(o)))
    value[i, m] <- x[o[m]]
    index[i, m] <- o[m]
  }
  list(value = value, index = index)
}

# The same list with ties settled as every best-ordering choice settles them:
# scores within 1e-10 (relative) of the row's highest are tied and come
# first, by column; the rest follow as above. A row whose scores are all
# -Inf or missing names no ordering.
reference_tied_top <- function(scores, top) {
  n <- nrow(scores)
  value <- matrix(NA_real_, n, top)
  index <- matrix(NA_integer_, n, top)
  for (i in seq_len(n)) {
    x <- scores[i, ]
    ok <- which(!is.na(x))
    if (length(ok) == 0L) next
    m <- max(x[ok])
    tied <- ok[x[ok] >= ref_tie_floor(m)]
    rest <- setdiff(ok, tied)
    o <- c(tied, rest[order(-x[rest], rest, method = "shell")])
    k <- seq_len(min(top, length(o)))
    value[i, k] <- x[o[k]]
    index[i, k] <- if (m == -Inf) NA_integer_ else o[k]
  }
  list(value = value, index = index)
}

# identical() with signed zeros told apart; expect_identical() shows the
# difference when there is one.
expect_identical_bits <- function(object, expected, label = NULL) {
  expect_identical(object, expected, label = label)
  expect_true(identical(object, expected, num.eq = FALSE),
              label = paste(label, "bit for bit"))
}

test_that("all k! orderings come batch by batch in the order of all_orderings()", {
  lex <- function(k, i) Tavi:::ordering_rows(Tavi:::lex_orderings(k), i)
  for (k in 1:8) {
    expect_identical(lex(k, seq_len(factorial(k))), all_orderings(k), label = k)
  }
  i <- c(1, 2, 40321, 123457, 362879, 362880)
  expect_identical(lex(9, i), all_orderings(9)[i, ])
  expect_identical(lex(10, c(1, 3628800)), rbind(1:10, 10:1))
})

test_that("the fold keeps the top list exactly, ties to the earlier ordering", {
  set.seed(11)
  # The core's own sums too: below -1e49 a sum is the score -Inf, and -1e49
  # itself is not log zero.
  pool <- c(-Inf, Inf, 0, -0, 1, 1, 2, NA, NaN, -1e300, -1e50, -2e50, -1e49,
            -1e49 - 2^110)
  for (trial in 1:150) {
    n <- sample(0:12, 1)
    w <- sample(1:40, 1)
    top <- sample(1:5, 1)
    scores <- matrix(sample(pool, n * w, replace = TRUE), n, w)
    # Some rows rise along the orderings, so every score enters.
    if (n > 0 && trial %% 3 == 0) scores[1, ] <- seq_len(w) * 0.5
    acc <- Tavi:::empty_top(n, top)
    width <- sample(1:w, 1)
    for (start in seq(1, w, by = width)) {
      cols <- start:min(w, start + width - 1)
      acc <- Tavi:::fold_top(acc, scores[, cols, drop = FALSE], start - 1L)
    }
    as_scores <- ref_log_zero_as_inf(scores)
    expect_identical_bits(acc, reference_top(as_scores, top),
                     label = sprintf("trial %d", trial))
  }
})

test_that("results are best_orderings(score_orderings()) exactly, with ties, -Inf and NA", {
  cases <- list(
    list(sizes = c(3, 4), top = 1, batch = 1, chunk = 7),
    list(sizes = c(3, 4), top = 2, batch = 5, chunk = 1000),
    list(sizes = c(2, 1, 4), top = 2, batch = 1, chunk = 1),
    list(sizes = c(2, 3, 3), top = 4, batch = 4, chunk = 13),
    list(sizes = c(1, 3, 5, 4), top = 2, batch = 7, chunk = 50),
    list(sizes = c(4, 2, 3, 3), top = 4, batch = 24, chunk = 9),
    list(sizes = c(2, 3, 5, 2, 3), top = 1, batch = 17, chunk = 11),
    list(sizes = c(3, 2, 4, 3, 2), top = 4, batch = 120, chunk = 40)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    e <- top_case(cs$sizes, 40, seed = i, missing = 0.02)
    k <- length(cs$sizes)
    n <- factorial(k)
    subset <- all_orderings(k)[unique(c(rev(seq_len(min(6, n))), n, n - 1)), , drop = FALSE]
    for (orderings in list(NULL, subset)) {
      for (na in c("pass", "na")) {
        searching <- na == "na"  # the search on every other run
        label <- sprintf("case %d, %s orderings, na = %s, search %s", i,
                         if (is.null(orderings)) "all" else "some", na, searching)
        scores <- score_orderings(e$data, e$lpr, e$upr, orderings = orderings, na = na, ties = "plain")
        withr::local_options(tavi.search = searching)
        got <- top_orderings(e$data, e$lpr, e$upr, orderings = orderings, na = na,
                             top = cs$top, batch = cs$batch, chunk_size = cs$chunk, ties = "plain")
        expect_identical_bits(got[1:6], best_orderings(scores), label = label)
        if (cs$top > 2) {
          ref <- reference_tied_top(scores, cs$top)
          expect_identical_bits(unname(as.matrix(got[paste0("score.", 1:cs$top)])), ref$value,
                           label = label)
          expect_identical(unname(as.matrix(got[paste0("ordering.", 1:cs$top)])),
                           matrix(colnames(scores)[ref$index], ncol = cs$top), label = label)
        } else {
          expect_identical(names(got), c("ordering", "index", "score", "margin", "second",
                                         "n_best"))
        }
      }
    }
  }
  # The tables did make orderings impossible, and missing values did arrive.
  expect_true(any(scores == -Inf, na.rm = TRUE))
  expect_true(anyNA(got$score))
})

test_that("seven groups: the top list of all 5040 orderings", {
  e <- top_case(c(2, 3, 4, 2, 2, 3, 5), 6, seed = 70)
  scores <- score_orderings(e$data, e$lpr, e$upr, ties = "plain")
  got <- top_orderings(e$data, e$lpr, e$upr, top = 5, batch = 333, chunk_size = 4, ties = "plain")
  expect_identical_bits(got[1:6], best_orderings(scores))
  ref <- reference_tied_top(scores, 5)
  expect_identical_bits(unname(as.matrix(got[paste0("score.", 1:5)])), ref$value)
  expect_identical(got$ordering.5, colnames(scores)[ref$index[, 5]])
})

test_that("no covariates and eleven groups with chosen orderings", {
  e <- top_case(c(2, 3, 2), 5, seed = 3)
  empty <- lapply(e$data, function(x) x[0, , drop = FALSE])
  expect_identical(top_orderings(empty, e$lpr, e$upr),
                   best_orderings(score_orderings(empty, e$lpr, e$upr)))
  e11 <- top_case(rep(2, 11), 3, seed = 4)
  perms <- rbind(1:11, 11:1, c(2:11, 1))
  expect_identical(top_orderings(e11$data, e11$lpr, e11$upr, orderings = perms),
                   best_orderings(score_orderings(e11$data, e11$lpr, e11$upr,
                                                  orderings = perms)))
})

test_that("what cannot be done is refused before any work", {
  e <- top_case(c(2, 3, 2), 5, seed = 3)
  d <- e$data
  l <- e$lpr
  u <- e$upr
  many <- top_case(rep(1, 19), 1, seed = 5)
  wide <- lapply(c(A = 300L, B = 300L, C = 300L), function(n) matrix(sort(runif(n)), 1))
  tabs <- lapply(c(A = 300L, B = 300L, C = 300L), function(n) log(seq_len(n) / n))
  cases <- list(
    list(quote(top_orderings(d, l, u, top = 7)), "tavi_error_too_large",
         "`top` is 7, but there are only 6 orderings to rank; ask for `top` of at most 6"),
    list(quote(top_orderings(d, l, u, orderings = c(1, 3, 2))), "tavi_error_too_large",
         "`top` is 2, but there is only 1 ordering to rank; ask for `top` of at most 1"),
    list(quote(top_orderings(many$data, many$lpr, many$upr)), "tavi_error_too_large",
         "`data` has 19 groups, so there are 1.22e+17 orderings: all of them are scored only up to 18 groups; pass `orderings`"),
    list(quote(top_orderings(wide, tabs, lapply(tabs, function(v) c(v, 0)))),
         "tavi_error_too_large",
         "the core's work memory for groups of 300, 300, 300 observations is 2.5 MB"),
    list(quote(top_orderings(lapply(d, function(x) unname(x[rep(1, 30000), ])), l, u, chunk_size = 2500)),
         "tavi_error_too_large",
         "the top 2 orderings of 30000 covariates, scored in batches of 2500 covariates x 6 orderings would take 3.4 MB (plus 37.5 kB of the core's work memory), more than the 2.1 MB available (option tavi.max_memory); ask for a smaller `top`"),
    list(quote(top_orderings(d, l, u, top = 2.5)), "tavi_error_argument",
         "`top` must be one whole number, at least 1"),
    list(quote(top_orderings(d, l, u, batch = 0)), "tavi_error_argument",
         "`batch` must be one whole number, at least 1"),
    list(quote(top_orderings(d, l, u, chunk_size = NA)), "tavi_error_argument",
         "`chunk_size` must be one whole number, at least 1"),
    list(quote(top_orderings(d, l, u, orderings = c(1, 1, 2))), "tavi_error_orderings",
         "`orderings` row 1 (1 1 2) is not a permutation of the 3 groups")
  )
  withr::local_options(tavi.max_memory = 2^21)
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("progress steps once per batch, and verbose says how the work is cut", {
  e <- top_case(c(2, 3, 2, 2), 10, seed = 8)
  msgs <- character()
  withCallingHandlers(
    top_orderings(e$data, e$lpr, e$upr, batch = 10, chunk_size = 4, verbose = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(msgs[1], "Ranking 10 covariates over 24 orderings in 3 chunks of 3 batches",
               fixed = TRUE)
  expect_match(msgs[4], "Chunk 3 of 3 started: covariates 9 to 10", fixed = TRUE)

  skip_if_not_installed("progressr")
  steps <- progress_steps(top_orderings(e$data, e$lpr, e$upr, batch = 10, chunk_size = 4))
  expect_identical(steps, 9L)
})

test_that("the search's chunks on a two-worker multisession plan give the sequential result", {
  skip_if_not_installed("future")
  e <- top_case(c(2, 3, 2, 3), 30, seed = 9)
  seq_result <- top_orderings(e$data, e$lpr, e$upr, top = 3, batch = 5, chunk_size = 8, ties = "plain")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # The search chosen here, its chunks run on the workers (the batched
  # core's are in the table of test-plans.R).
  withr::local_options(tavi.search = TRUE)
  expect_identical(top_orderings(e$data, e$lpr, e$upr, top = 3, chunk_size = 8, ties = "plain"), seq_result)
})

test_that("the search: the exhaustive result from seven groups on, its estimate and refusal", {
  # Seven and eight groups, noise and a strong order, with ties and -Inf:
  # the search (the default here) against the batched core.
  for (case in list(list(sizes = c(2, 3, 4, 2, 2, 3, 5), seed = 71, top = 5),
                    list(sizes = rep(3, 8), seed = 81, top = 2),
                    list(sizes = c(1, 2, 3, 1, 2, 3, 1, 2), seed = 82, top = 9))) {
    e <- top_case(case$sizes, 25, seed = case$seed, missing = 0.02)
    k <- length(case$sizes)
    every <- all_orderings(k)
    subset <- every[sample(nrow(every), 1500), ]
    for (orderings in list(NULL, subset)) {
      got <- top_orderings(e$data, e$lpr, e$upr, orderings = orderings, top = case$top,
                           na = "pass", chunk_size = 7, ties = "plain")
      want <- withr::with_options(list(tavi.search = FALSE),
        top_orderings(e$data, e$lpr, e$upr, orderings = orderings, top = case$top,
                      na = "pass", chunk_size = 7, ties = "plain"))
      expect_identical_bits(got, want, label = sprintf("%d groups", k))
    }
  }
  # Eleven groups, all orderings: beyond the batched core, and the chunk size
  # comes from the estimate.
  e <- top_case(rep(2, 11), 6, seed = 12)
  msgs <- character()
  got <- withCallingHandlers(
    top_orderings(e$data, e$lpr, e$upr, chunk_size = NULL, verbose = TRUE, ties = "plain"),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(nrow(got), 6L)
  expect_match(msgs[1], "Searching 6 covariates over 39,916,800 orderings in 1 chunk, about",
               fixed = TRUE)
  # Each best ordering's score is its own, and its number names it (a
  # covariate whose every score is -Inf has none).
  ok <- !is.na(got$index)
  expect_true(any(ok))
  expect_identical(is.na(got$n_best), got$score == -Inf)
  best <- do.call(rbind, strsplit(got$ordering[ok], "<", fixed = TRUE))
  scores <- score_orderings(e$data, e$lpr, e$upr, orderings = best, ties = "plain")
  expect_identical(got$score[ok], diag(scores[which(ok), , drop = FALSE]))
  expect_identical(Tavi:::ordering_rows(Tavi:::lex_orderings(11), got$index[ok]),
                   matrix(match(best, names(e$data)), nrow(best)))
  expect_true(all(got$margin[ok] >= 0))
  # Work that cannot finish is refused up front, with the numbers.
  set.seed(9)
  d <- lapply(1:9, function(g) matrix(rnorm(5000 * 5), 5000))
  l <- rep(list(log(1:5 / 6)), 9)
  u <- rep(list(log(6:1 / 6)), 9)
  withr::local_options(tavi.max_search_seconds = 0.01)
  err <- expect_error(top_orderings(d, l, u, ties = "plain"), class = "tavi_error_too_large")
  expect_match(conditionMessage(err), "^the search for the top 2 of 362,880 orderings of 9 groups would visit about [0-9,]+ nodes per covariate \\(estimated on 32 covariates\\), [0-9.]+ (s|min) for 5,000 covariates, more than the 0.01 s allowed \\(option tavi.max_search_seconds\\)")
})


test_that("a top list longer than the search keeps is refused at once", {
  # The search holds at most a limit of places per covariate (a million;
  # here lowered through the internal option): where it would run, a longer
  # list is refused in the user's words rather than the compiled search's,
  # before any work, and a list within the limit is still searched.
  e <- top_case(rep(2, 7), 5, seed = 3)
  withr::local_options(tavi.internal.search_keep = 10)
  err <- expect_error(top_orderings(e$data, e$lpr, e$upr, top = 11, ties = "plain"),
                      class = "tavi_error_too_large")
  expect_match(conditionMessage(err),
               "`top` is 11, but among 5,040 orderings of 7 groups at most 10 are ranked per covariate",
               fixed = TRUE)
  got <- top_orderings(e$data, e$lpr, e$upr, top = 10, ties = "plain")
  want <- withr::with_options(list(tavi.search = FALSE),
    top_orderings(e$data, e$lpr, e$upr, top = 10, ties = "plain"))
  expect_identical_bits(got, want, label = "10 places of 5040 orderings")
  # Without a search (fewer groups), the batched core takes any list.
  e6 <- top_case(rep(2, 6), 3, seed = 5)
  expect_identical(nrow(top_orderings(e6$data, e6$lpr, e6$upr, top = 30, ties = "plain")), 3L)
})
