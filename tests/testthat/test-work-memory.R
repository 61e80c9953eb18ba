# The work-memory figure the R layer refuses calls by is what the core takes:
# core_work_bytes() asks the compiled layout, and every taviccore() call
# records what it asked malloc for (tavi_work_bytes_requested).

work_bytes <- function(sizes, maxsize = max(sizes)) {
  .Call("tavi_work_bytes", as.double(sizes), as.integer(maxsize), PACKAGE = "Tavi")
}
requested <- function() .Call("tavi_work_bytes_requested", PACKAGE = "Tavi")

# A call on one covariate per group, every value 0.5, all orderings of its
# groups (at most 24 of them, so large k stays quick).
one_covariate_call <- function(sizes, maxsize = max(sizes)) {
  k <- length(sizes)
  m <- max(sizes)
  perms <- all_orderings(min(k, 4L))
  if (k > 4L) perms <- cbind(perms, matrix(5:k, nrow(perms), k - 4L, byrow = TRUE))
  list(data = lapply(sizes, function(n) matrix(0.5, 1, n)), sizes = as.double(sizes),
       lpr = matrix(-1, k, m), upr = matrix(-1, k, m + 1), ngroups = k,
       maxsize = as.integer(maxsize), ncov = 1L, perms = perms, verbose = 0L)
}

test_that("the size R is told is what a taviccore() call asks malloc for", {
  cases <- list(c(1, 1), c(3, 4, 2), c(5, 5, 5, 5), c(200, 3, 40), c(1, 1000),
                c(30, 30, 30, 30, 30, 30), rep(2, 12), c(1, 1, 1, 1, 1, 1, 1, 500))
  for (sizes in cases) {
    for (maxsize in unique(c(max(sizes), max(sizes) + 7L))) {
      a <- one_covariate_call(sizes, maxsize)
      expect_type(core_value(a), "list")
      expect_identical(requested(), work_bytes(sizes, maxsize),
                       info = paste(sizes, collapse = ","))
    }
    # The R layer's own question: maxsize is the largest group.
    expect_identical(Tavi:::core_work_bytes(as.integer(sizes)), work_bytes(sizes))
  }
  # Through the user API: the figure check_fits() uses is the core's request.
  data <- list(A = matrix(runif(40), 10), B = matrix(runif(70), 10), C = matrix(runif(20), 10))
  tabs <- lapply(c(A = 4, B = 7, C = 2), function(n) log(seq_len(n) / n))
  score_orderings(data, tabs, lapply(tabs, function(v) c(v, 0)))
  expect_identical(requested(), Tavi:::core_work_bytes(c(4L, 7L, 2L)))
})

test_that("a request malloc refuses is the size R was told, and larger groups take more", {
  # Rows of 2^31 - 2 entries for each of 20000 groups: petabytes, beyond any
  # address space, so malloc refuses them whatever the machine's overcommit
  # policy. One more entry per row and the size no longer fits the layout:
  # the call asks for nothing and R is told Inf.
  k <- 20000L
  a <- list(data = rep(list(matrix(0, 1, 1)), k), sizes = rep(1, k),
            lpr = matrix(0, k, 1), upr = matrix(0, k, 2), ngroups = k,
            maxsize = .Machine$integer.max - 1L, ncov = 1L, perms = matrix(1:k, 1),
            verbose = 0L)
  for (maxsize in c(.Machine$integer.max - 1L, .Machine$integer.max)) {
    a$maxsize <- maxsize
    expect_error(core_value(a), "Tavi could not allocate work memory for 20000 groups",
                 fixed = TRUE)
    told <- work_bytes(rep(1, k), maxsize)
    expect_identical(requested(), if (is.finite(told)) told else NA_real_)
  }
  expect_gt(work_bytes(rep(1, k), .Machine$integer.max - 1L), 2^47)
  expect_identical(work_bytes(rep(1, k), .Machine$integer.max), Inf)
  # The interval tables dominate for large groups: 8 (n + 1) W(n) bytes each.
  n <- 400000
  expect_gt(work_bytes(c(n, 1, 1)), 8 * (n + 1) * n)
  expect_lt(work_bytes(c(n, 1, 1)), 8 * (n + 1) * n * 1.001)
  # Two groups build no tables.
  expect_lt(work_bytes(c(n, 1)), 1e8)
  expect_gt(work_bytes(c(3, 4, 5)), work_bytes(c(3, 4, 4)))
})

test_that("tavi_work_bytes() refuses what taviccore() refuses, in its words", {
  cases <- list(
    list(list(c(1L, 2L), 2L), "`sizes` must be of type double, not integer"),
    list(list(3, 3L), "`sizes` has 1 entries, but there must be 2 to 2147483647 groups"),
    list(list(c(1, 0), 2L),
         "`sizes[2]` is 0, but a group size must be a whole number of at least 1"),
    list(list(c(1, 2.5), 3L),
         "`sizes[2]` is 2.5, but a group size must be a whole number of at least 1"),
    list(list(c(4, 1), 3L), "`sizes[1]` is 4, but `maxsize` is 3"),
    list(list(c(1, 1), NA_integer_), "`maxsize` is NA"),
    list(list(c(1, 1), 2), "`maxsize` must be of type integer, not double")
  )
  for (cs in cases) {
    expect_error(.Call("tavi_work_bytes", cs[[1]][[1]], cs[[1]][[2]], PACKAGE = "Tavi"),
                 cs[[2]], fixed = TRUE)
  }
  # The same size message as the call itself gives.
  a <- one_covariate_call(c(4, 1))
  a$maxsize <- 3L
  expect_error(core_value(a), "`sizes[1]` is 4, but `maxsize` is 3", fixed = TRUE)
})
