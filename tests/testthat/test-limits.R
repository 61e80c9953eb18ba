# What grows with the number of groups or with an argument is sized before it
# is made: the k! orderings, their names, the user's orderings, the default
# tables, and the search's near ties. Each refusal comes before the work it
# refuses, which the tests check by making that work fail if it is reached.

with_memory <- function(bytes, expr) withr::with_options(list(tavi.max_memory = bytes), expr)

# Makes the internal function `name` stop if it is called, for the test.
forbid <- function(name, env = parent.frame()) {
  plain <- get(name, envir = asNamespace("Tavi"))
  utils::assignInNamespace(name, function(...) stop("reached ", name, "()"), "Tavi")
  withr::defer(utils::assignInNamespace(name, plain, "Tavi"), envir = env)
}

test_that("all_orderings() is the lexicographic list, and sized before it is built", {
  # A plain reference: every permutation, sorted as digit strings.
  for (k in 1:6) {
    perms <- all_orderings(k)
    ref <- as.matrix(expand.grid(rep(list(seq_len(k)), k)))[, k:1, drop = FALSE]
    ref <- ref[apply(ref, 1, function(r) length(unique(r)) == k), , drop = FALSE]
    ref <- ref[do.call(order, as.data.frame(ref)), , drop = FALSE]
    dimnames(ref) <- NULL
    storage.mode(ref) <- "integer"
    expect_identical(perms, ref, label = sprintf("all_orderings(%d)", k))
    expect_identical(ordering_ranks(perms), as.double(seq_len(factorial(k))))
  }
  forbid("build_all_orderings")
  expect_error(with_memory(1e8, all_orderings(10)),
               "all_orderings\\(10\\), a matrix of 3,628,800 orderings x 10 groups, would take 171.3 MB",
               class = "tavi_error_too_large")
  expect_error(all_orderings(), "`k`, the number of groups, is missing", class = "tavi_error_argument")
})

test_that("score_orderings() refuses 10 groups before building or naming the orderings", {
  forbid("all_orderings")
  forbid("ordering_names")
  x <- matrix(rnorm(20), 1)
  g <- rep(sprintf("G%02d", 1:10), each = 2)
  for (limit in list(1e8, Inf)) {
    expect_error(with_memory(limit, score_orderings(x, groups = g)),
                 "scoring 3,628,800 orderings would name 3,628,800 columns",
                 class = "tavi_error_too_large")
  }
  # The result, the orderings and their names count against the memory option.
  e <- tavi_example
  x <- e$data[rep(1:300, 3), ]
  rownames(x) <- NULL
  expect_error(with_memory(2e5, score_orderings(x, e$lpr, e$upr, groups = e$groups)),
               "with the orderings and their names, would take", class = "tavi_error_too_large")
})

test_that("test_orderings() keeps all orderings of 10 groups without their matrix", {
  expect_identical(test_stored_perms(lex_orderings(10)), lex_orderings(10))
  expect_identical(test_stored_perms(lex_orderings(9)), all_orderings(9))
  res <- structure(data.frame(p.value = 0.5, q.value = 0.5), orderings = lex_orderings(10))
  expect_match(tests_header(res)[1L], "best of 3,628,800 orderings each", fixed = TRUE)
})

test_that("a large `orderings` is sized before it is read, and read a block at a time", {
  e <- tavi_example
  big <- matrix(c(1, 2, 3, 4), 1e5, 4, byrow = TRUE)
  forbid("ordering_block")
  # score_orderings() counts its result first; the others the matrix itself.
  expect_error(with_memory(1e6, score_orderings(e$data[1:2, ], e$lpr, e$upr, groups = e$groups,
                                                orderings = big)),
               "the result of 2 covariates x 100,000 orderings", class = "tavi_error_too_large")
  expect_error(with_memory(1e6, top_orderings(e$data[1:2, ], e$lpr, e$upr, groups = e$groups,
                                              orderings = big)),
               "checking `orderings` (100,000 rows of 4 groups) would take", fixed = TRUE,
               class = "tavi_error_too_large")
})

test_that("orderings are read in blocks with the checks of one matrix", {
  withr::local_options(list())
  old <- ORDERING_BLOCK
  utils::assignInNamespace("ORDERING_BLOCK", 7, "Tavi")
  withr::defer(utils::assignInNamespace("ORDERING_BLOCK", old, "Tavi"))
  labels <- c("A", "B", "C", "D")
  perms <- all_orderings(4)[sample(24), ]
  expect_identical(prepare_orderings(perms, labels), perms)
  expect_identical(prepare_orderings(matrix(labels[perms], 24), labels), perms)
  bad <- perms
  bad[17, 2] <- bad[17, 1]
  expect_error(prepare_orderings(bad, labels), "`orderings` row 17 \\(.*\\) is not a permutation",
               class = "tavi_error_orderings")
})

test_that("an ordering given twice is refused, naming both rows", {
  e <- tavi_example
  twice <- rbind(1:4, c(2L, 1L, 3L, 4L), 1:4)
  calls <- list(
    score = function() score_orderings(e$data[1:3, ], e$lpr, e$upr, groups = e$groups, orderings = twice),
    top = function() top_orderings(e$data[1:3, ], e$lpr, e$upr, groups = e$groups, orderings = twice),
    test = function() test_orderings(e$data[1:3, ], e$lpr, e$upr, groups = e$groups, orderings = twice, B = 9),
    names = function() score_orderings(e$data[1:3, ], e$lpr, e$upr, groups = e$groups,
                                       orderings = rbind(c("B", "A", "C", "D"), c("B", "A", "C", "D"))))
  for (name in names(calls)) {
    expect_error(calls[[name]](), "`orderings` rows (1 and 3|1 and 2) are the same ordering \\(",
                 class = "tavi_error_orderings", label = name)
  }
  # Past 18 groups the rows themselves are compared.
  p <- rbind(1:19, c(2:1, 3:19), c(2:1, 3:19))
  expect_error(check_repeats(p, LETTERS[1:19]), "rows 2 and 3 are the same ordering",
               class = "tavi_error_orderings")
  expect_silent(check_repeats(p[1:2, ], LETTERS[1:19]))
})

test_that("the messages about `orderings` say what was wrong", {
  e <- tavi_example
  expect_error(score_orderings(e$data[1:2, ], e$lpr, e$upr, groups = e$groups, orderings = list(1:4)),
               "not a list of 1 element; bind a list of orderings into one with do.call(rbind, orderings)",
               fixed = TRUE, class = "tavi_error_orderings")
  x <- matrix(rnorm(20), 1)
  expect_error(score_orderings(x, groups = rep(c(5, 10), each = 10), orderings = c(10, 5)),
               "holds group number 10, but there are 2 groups: numbers in `orderings` are positions 1 to 2 among the groups (1 = 5, 2 = 10), not their labels",
               fixed = TRUE, class = "tavi_error_orderings")
  expect_identical(colnames(score_orderings(x, groups = rep(c(5, 10), each = 10),
                                            orderings = c("10", "5"))), "10<5")
})

test_that("the default tables are sized before they are made", {
  expect_error(with_memory(1e8, default_tables(2e8)),
               "the default tables for 200,000,000 observations in 1 group would take 6.4 GB",
               class = "tavi_error_too_large")
  expect_error(default_tables(3e9), "`sizes` must be whole numbers from 1 to 2,147,483,647",
               class = "tavi_error_argument")
  expect_identical(with_memory(1e8, default_tables(c(a = 3)))$lpr$a, log(1:3 / 4))
})

test_that("a covariate with more near ties than the search keeps is searched again, not rescored", {
  # Ties on a grid of 0.1 at seven groups. The first search of every
  # covariate is made to report an overflow of its near ties (as about one
  # in 20,000 noise covariates does at 9 to 12 groups); the search with
  # more room must then give score_best()'s list without scoring every
  # ordering again.
  set.seed(3)
  k <- 7L
  e <- list(data = lapply(seq_len(k), function(g) matrix(round(rnorm(120, mean = g / 3), 1), 40)),
            lpr = rep(list(log(1:3 / 4)), k), upr = rep(list(log(4:1 / 4)), k))
  names(e$data) <- LETTERS[seq_len(k)]
  job <- prepare_job(e$data, e$lpr, e$upr, NULL, NULL, "error", 1L, FALSE, build_all = FALSE)
  rows <- gather_chunk(job$input, 1L, 40L)
  problem <- core_problem(job)
  want <- lapply(1:3, function(top) score_best(rows, problem, job$perms, 40L, top, 256L))
  expect_true(sum(want[[2]]$n_best > 1, na.rm = TRUE) >= 5)
  plain <- search_top
  caps <- numeric(0)
  overflow_first <- function(always) function(..., cap = NULL) {
    out <- plain(..., cap = cap)
    if (!is.null(cap)) caps <<- c(caps, cap)
    if (always || is.null(cap)) out$candidates[] <- -1L
    out
  }
  utils::assignInNamespace("search_top", overflow_first(FALSE), "Tavi")
  withr::defer(utils::assignInNamespace("search_top", plain, "Tavi"))
  forbid("core_rescan")
  for (top in 1:3) {
    expect_identical(search_best(rows, problem, job$perms, 40L, top), want[[top]],
                     label = sprintf("top %d", top))
  }
  # Each covariate was searched again once, with 16 times the first room.
  expect_true(length(caps) > 0L && all(caps %in% (16 * (4 * 1:3 + 64))))
  # Where even room for every ordering overflowed, the covariate would be
  # scored in full: that is counted against the seconds a search may take
  # before it runs.
  utils::assignInNamespace("search_top", overflow_first(TRUE), "Tavi")
  withr::local_options(list(tavi.max_search_seconds = 0))
  expect_error(search_best(rows, problem, job$perms, 40L, 2L),
               "more than the search can keep, and scoring all 5,040 orderings",
               class = "tavi_error_too_large")
})

test_that("the in-place scoring never writes into a matrix another object holds", {
  e <- tavi_example
  job <- prepare_job(e$data[1:6, ], e$lpr, e$upr, e$groups, NULL, "error", 1L, FALSE)
  problem <- core_problem(job)
  rows <- gather_chunk(job$input, 1L, 6L)
  out <- matrix(0, 6, 24)
  kept <- out
  got <- score_into(rows, problem, job$perms, 6L, out, 1L, 6L)
  expect_identical(kept, matrix(0, 6, 24))
  expect_identical(out, matrix(0, 6, 24))
  expect_identical(got, core_scores(rows, problem, job$perms, 6L))
  # The collector's own matrix is written in place: no copy is made.
  skip_if_not(capabilities("profmem"))
  sink <- new.env(parent = emptyenv())
  shared <- list(input = job$input, problem = problem, perms = job$perms, sink = sink,
                 chunk_verbose = FALSE)
  score_chunk(make_chunks(6L, 3L)[[1L]], shared, function(...) NULL)
  tracemem(sink$scores)
  copies <- capture.output(done <- score_chunk(make_chunks(6L, 3L)[[2L]], shared, function(...) NULL))
  untracemem(sink$scores)
  expect_identical(copies, character(0))
  expect_identical(sink$scores, core_scores(rows, problem, job$perms, 6L))
})

test_that("the in-place scoring refuses a fresh result it cannot make in its own words", {
  e <- tavi_example
  job <- prepare_job(e$data[1:6, ], e$lpr, e$upr, e$groups, NULL, "error", 1L, FALSE)
  problem <- core_problem(job)
  rows <- gather_chunk(job$input, 1L, 6L)
  # Fewer rows than the chunk fills: refused before anything is made.
  expect_error(score_into(rows, problem, job$perms, 6L, NULL, 3L, 7L),
               "refused what the R layer passed it: `nrow` is 7, but the chunk fills rows 3 to 8",
               class = "tavi_error_internal")
  # A size no machine holds (2^31 - 1 rows x 24 orderings, 412 GB): the
  # core's out-of-memory error, classed as too large, rather than R's.
  expect_error(score_into(rows, problem, job$perms, 6L, NULL, 1L, .Machine$integer.max),
               "Tavi could not allocate work memory for a result of 2147483647 rows x 24 orderings",
               class = "tavi_error_too_large")
  got <- score_into(rows, problem, job$perms, 6L, NULL, 1L, 6L)
  expect_identical(got, core_scores(rows, problem, job$perms, 6L))
})

test_that("the compiled constants hold the facts they stand for", {
  k <- .Call("tavi_constants", PACKAGE = "Tavi")
  # The log-zero value and limit are the plain-R reference's.
  expect_identical(k[["log_zero"]], REF_LOG_ZERO)
  expect_identical(k[["log_zero_limit"]], REF_LOG_ZERO_LIMIT)
  expect_identical(k[["progress_step"]], REF_PROGRESS_STEP)
  # Orderings are numbered exactly in doubles up to the lexicographic limit,
  # and not one group beyond it.
  most <- k[["max_lex_groups"]]
  expect_true(factorial(most) < 2^53)
  expect_false(factorial(most + 1) < 2^53)
  # The two products keep every double below 2^162 in magnitude and turn
  # every sum below the limit into -Inf.
  up <- k[["log_zero_scale_up"]]
  down <- k[["log_zero_scale_down"]]
  kept <- c(2^162 * (1 - 2^-53), -2^162 * (1 - 2^-53), 5e-324, -0, 1e-300, -745.1)
  expect_identical(kept * up * down, kept)
  expect_identical(1 / (-0 * up * down), -Inf)
  expect_identical(c(REF_LOG_ZERO_LIMIT * (1 + 2^-52), -2^162, REF_LOG_ZERO) * up * down,
                   rep(-Inf, 3))
})
