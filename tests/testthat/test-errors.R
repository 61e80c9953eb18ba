# How errors reach the user: the user's own call, the argument's name, a
# class for each kind of problem, and bugs of ours told apart from bad input.

small_job <- function() {
  data <- list(A = matrix(runif(40), 10), B = matrix(runif(70), 10), C = matrix(runif(20), 10))
  lpr <- lapply(c(A = 4, B = 7, C = 2), function(n) log(seq_len(n) / n))
  list(data = data, lpr = lpr, upr = lapply(lpr, function(v) c(v, 0)))
}

test_that("errors carry the exported function's call, however deep the check", {
  j <- small_job()
  scores <- score_orderings(j$data, j$lpr, j$upr)
  # Each called from inside a function of the user's, so that the user's
  # call is not simply the outermost frame.
  cases <- list(
    list(quote(score_orderings(j$data, j$lpr, j$upr, chunk_size = 0)), "argument"),
    list(quote(score_orderings(j$data[1], j$lpr, j$upr)), "data"),
    list(quote(score_orderings(j$data, j$lpr[1:2], j$upr)), "table"),
    list(quote(top_orderings(j$data, j$lpr, j$upr, top = -1)), "argument"),
    list(quote(test_orderings(j$data, j$lpr, j$upr, B = 0)), "argument"),
    list(quote(all_orderings(0)), "argument"),
    list(quote(best_orderings("a")), "argument"),
    list(quote(plot_tests(scores)), "argument")
  )
  user_code <- function(expr) eval(expr)
  for (cs in cases) {
    err <- tryCatch(user_code(cs[[1]]), error = identity)
    expect_s3_class(err, paste0("tavi_error_", cs[[2]]))
    expect_identical(conditionCall(err), cs[[1]], info = deparse(cs[[1]]))
    expect_false(inherits(err, "tavi_error_internal"))
  }
  # Called by one internal function from another, with no exported function
  # on the stack, the check has no user's call to report.
  err <- tryCatch(Tavi:::check_chunk_size(0), error = identity)
  expect_null(conditionCall(err))
})

test_that("checkers name the argument as the caller wrote it, or as they are told", {
  check_whole <- Tavi:::check_whole
  check_flag <- Tavi:::check_flag
  top_check <- function(top) check_whole(top, min = 1)
  err <- tryCatch(top_check(0), error = identity)
  expect_identical(conditionMessage(err), "`top` must be one whole number, at least 1")
  expect_identical(err$arg, "`top`")
  n <- 2.5
  expect_error(check_whole(n + 1), "`n + 1` must be one whole number, at least -Inf",
               fixed = TRUE, class = "tavi_error_argument")
  expect_error(check_flag(NA), "`NA` must be TRUE or FALSE", fixed = TRUE)
  fwer <- "yes"
  expect_error(check_flag(fwer), "`fwer` must be TRUE or FALSE", fixed = TRUE)
  # A name given by hand wins, and a checker that calls another passes its own on.
  expect_error(check_whole(-1, "option tavi.max_memory", min = 0),
               "option tavi.max_memory must be one whole number, at least 0", fixed = TRUE)
  chunk_size <- 0
  err <- tryCatch(Tavi:::check_chunk_size(chunk_size), error = identity)
  expect_identical(err$arg, "`chunk_size`")
})

test_that("a compiled helper refusing what the R layer prepared is an internal error", {
  pooled <- matrix(c(1, 2, 3), 1)
  calls <- list(
    gather_sorted = function() Tavi:::gather_sorted(matrix(1, 1, 1), list(2L), 1L, 1L),
    pool_sorted = function() Tavi:::pool_sorted(matrix(1, 1, 1), list(1L), 2L, 2L),
    relabel = function() Tavi:::relabel(pooled, c(1L, 2L), c(1L, 1L, 2L)),
    relabel_random = function() Tavi:::relabel_random(pooled, c(1L, 2L), 1L, 1L, 1L),
    rank_sums = function() Tavi:::rank_sums(pooled, matrix(1L, 1, 3), c(1L, 2L)),
    score_sum_null = function() Tavi:::score_sum_null(pooled, c(1L, 2L), 1:2, 0L, 1L),
    tavi_work_bytes = function() Tavi:::core_work_bytes(3L),
    taviccore = function() {
      Tavi:::core_list(list(matrix(0.5, 1, 1), matrix(0.5, 1, 1)),
                       list(sizes = c(1, 1), lpr = matrix(-1, 2, 1), upr = matrix(-1, 2, 2),
                            ngroups = 2L, maxsize = 1L, core_verbose = 0L),
                       matrix(c(1L, 3L), 1), 1L)
    }
  )
  for (helper in names(calls)) {
    err <- tryCatch(calls[[helper]](), error = identity)
    expect_s3_class(err, "tavi_error_internal")
    expect_match(conditionMessage(err),
                 sprintf("^internal error: %s\\(\\) refused what the R layer passed it: `", helper))
    expect_match(conditionMessage(err), "This is a bug in Tavi; please report it", fixed = TRUE)
  }
  # The compiled message is kept whole inside.
  err <- tryCatch(calls$taviccore(), error = identity)
  expect_match(conditionMessage(err), "`perms` row 1 names group 3, but there are 2 groups",
               fixed = TRUE)
})

test_that("taviccore() keeps its messages; through the R layer its memory error gets a class", {
  args <- list(list(matrix(0.5, 1, 1), matrix(0.5, 1, 1)), c(1, 1), matrix(-1, 2, 1),
               matrix(-1, 2, 2), 2L, 1L, 1L, matrix(c(1L, 3L), 1), 0L)
  err <- tryCatch(do.call(taviccore, args), error = identity)
  expect_identical(class(err), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(err), "`perms` row 1 names group 3, but there are 2 groups")
  # A work region beyond any address space (see test-work-memory.R).
  k <- 20000L
  problem <- list(sizes = rep(1, k), lpr = matrix(0, k, 1), upr = matrix(0, k, 2),
                  ngroups = k, maxsize = .Machine$integer.max - 1L, core_verbose = 0L)
  rows <- rep(list(matrix(0, 1, 1)), k)
  direct <- tryCatch(taviccore(rows, problem$sizes, problem$lpr, problem$upr, k,
                               problem$maxsize, 1L, matrix(1:k, 1), 0L), error = identity)
  layer <- tryCatch(Tavi:::core_list(rows, problem, matrix(1:k, 1), 1L), error = identity)
  expect_identical(conditionMessage(layer), conditionMessage(direct))
  expect_match(conditionMessage(layer), "^Tavi could not allocate work memory")
  expect_s3_class(layer, "tavi_error_too_large")
  expect_false(inherits(direct, "tavi_error"))
})

test_that("errors name the argument they are about, with class and the user's call", {
  j <- small_job()
  m <- do.call(cbind, j$data)
  g <- rep(names(j$data), c(4, 7, 2))
  scores <- score_orderings(j$data, j$lpr, j$upr)
  tests <- data.frame(p.value = 0.5, q.value = 0.5)
  bad_na <- j$data
  bad_na$B[3, 2] <- NA
  # call, class, arg
  cases <- list(
    list(quote(score_orderings(j$data, j$lpr, j$upr, na = "drop")), "argument", "`na`"),
    list(quote(score_orderings(j$data, j$lpr, j$upr, verbose = 3)), "argument", "`verbose`"),
    list(quote(score_orderings(list(A = j$data$A, B = "x"), j$lpr[1:2], j$upr[1:2])),
         "data", "`data`"),
    list(quote(score_orderings(unname(j$data)[c(1, 1)], j$lpr[1:2], j$upr[1:2])), "table", "`lpr`"),
    list(quote(score_orderings(j$data, j$lpr, j$upr, groups = g)), "groups", "`groups`"),
    list(quote(score_orderings(m, j$lpr, j$upr, groups = g[-1])), "groups", "`groups`"),
    list(quote(score_orderings(bad_na, j$lpr, j$upr)), "missing", "`data`"),
    list(quote(score_orderings(j$data, j$lpr, j$upr, assay = 2)), "argument", "`assay`"),
    list(quote(score_orderings(j$data, j$lpr, j$upr, orderings = matrix(1:2, 1))),
         "orderings", "`orderings`"),
    list(quote(score_orderings(j$data, replace(j$lpr, 2, list(rev(j$lpr$B))), j$upr)),
         "table", "`lpr`"),
    list(quote(best_orderings(matrix("a"))), "argument", "`scores`"),
    list(quote(order_support(j$data, j$lpr, j$upr, level = 0.7)), "argument", "`level`"),
    list(quote(order_support(j$data, j$lpr, j$upr, na = "drop")), "argument", "`na`"),
    list(quote(default_tables(c(A = 2, B = 0))), "argument", "`sizes`"),
    list(quote(default_tables(groups = c("a", NA))), "groups", "`groups`"),
    list(quote(plot_tests(scores)), "argument", "`tests`"),
    list(quote(top_covariates(tests, q = 2)), "argument", "`q`"),
    list(quote(plot_orderings("a")), "argument", "`scores`"),
    list(quote(plot_covariate(j$data, "nope")), "argument", "`covariate`"),
    list(quote(top_covariates(tests, p = -1)), "argument", "`p`"),
    list(quote(add_results(1, tests)), "argument", "`object`")
  )
  user_code <- function(expr) eval(expr)
  for (cs in cases) {
    label <- deparse(cs[[1]], width.cutoff = 500L)
    err <- tryCatch(user_code(cs[[1]]), error = identity)
    expect_s3_class(err, paste0("tavi_error_", cs[[2]]))
    expect_identical(err$arg, cs[[3]], info = label)
    expect_identical(conditionCall(err), cs[[1]], info = label)
    # The message names it too, but for the group of a missing value or of
    # no columns, which names the group.
    expect_true(grepl(cs[[3]], conditionMessage(err), fixed = TRUE) ||
                  startsWith(conditionMessage(err), "group \""), info = label)
  }
  # A label that is more than an argument's name gives its argument.
  expect_identical(Tavi:::arg_name("`data` element 2 (\"B\")"), "`data`")
  expect_identical(Tavi:::arg_name("exprs(`data`)"), "`data`")
  expect_identical(Tavi:::arg_name("option tavi.max_memory"), "option tavi.max_memory")
})

test_that("every scoring function offers the same `na` and `ties` choices, default first", {
  # The signatures spell the choices out for the help pages; the checks read
  # them from one place, so a signature that drifts from it would offer a
  # choice the check refuses.
  for (f in c("score_orderings", "top_orderings", "test_orderings", "order_support")) {
    args <- formals(getExportedValue("Tavi", f))
    expect_identical(eval(args$na), Tavi:::NA_RULES, label = f)
    expect_identical(eval(args$ties), Tavi:::TIE_RULES, label = f)
  }
})
