# score_orderings() against one direct taviccore() call, its input forms,
# chunking, and its argument checks (plans: test-plans.R; interrupts:
# test-chunks.R).

# The nine arguments built by hand, rows sorted with apply() (slow and
# obvious, deliberately not the package's own sort), and one core call.
direct_scores <- function(data, lpr, upr, perms) {
  sizes <- vapply(data, ncol, integer(1))
  k <- length(data)
  pad <- function(tab, extra) {
    m <- matrix(NA_real_, k, max(sizes) + extra)
    for (g in seq_len(k)) m[g, seq_along(tab[[g]])] <- tab[[g]]
    m
  }
  sorted <- lapply(data, function(x) {
    s <- t(apply(x, 1, sort, na.last = TRUE))
    if (ncol(x) == 1L) s <- t(s)
    storage.mode(s) <- "double"
    s
  })
  res <- taviccore(sorted, as.double(sizes), pad(lpr, 0L), pad(upr, 1L),
                   as.integer(k), as.integer(max(sizes)), nrow(data[[1]]),
                   perms, 0L)
  out <- matrix(unlist(res, use.names = FALSE), nrow = nrow(data[[1]]))
  # The user API reports sums holding a log(0) term as -Inf.
  ref_log_zero_as_inf(out)
}

bare <- function(x) {
  attributes(x) <- list(dim = dim(x))
  x
}

sizes4 <- c(A = 5L, B = 7L, C = 3L, D = 6L)
data4 <- make_groups(sizes4, 60L, seed = 1)
tab4 <- log_tables(sizes4)

test_that("scores are bit for bit one taviccore() call on the sorted inputs", {
  s <- score_orderings(data4, tab4$lpr, tab4$upr, ties = "plain")
  expect_identical(bare(s), direct_scores(data4, tab4$lpr, tab4$upr, all_orderings(4)))
  expect_identical(rownames(s), rownames(data4$A))
  expect_identical(colnames(s)[c(1, 2, 24)], c("A<B<C<D", "A<B<D<C", "D<C<B<A"))
  expect_identical(attr(s, "orderings"), all_orderings(4))

  # A chosen subset of orderings, out of order, by number or by name.
  perms <- all_orderings(4)[c(17, 2, 9), ]
  s3 <- score_orderings(data4, tab4$lpr, tab4$upr, orderings = perms, ties = "plain")
  expect_identical(bare(s3), direct_scores(data4, tab4$lpr, tab4$upr, perms))
  by_name <- matrix(LETTERS[perms], nrow = 3)
  expect_identical(score_orderings(data4, tab4$lpr, tab4$upr, orderings = by_name, ties = "plain"), s3)

  # k = 2 and k = 3, with a group of one observation.
  for (sz in list(c(4L, 6L), c(1L, 5L, 4L))) {
    d <- make_groups(sz, 25L, seed = 7)
    tb <- log_tables(sz)
    expect_identical(bare(score_orderings(d, tb$lpr, tb$upr, ties = "plain")),
                     direct_scores(d, tb$lpr, tb$upr, all_orderings(length(sz))))
  }
})

test_that("matrix + groups, integer data and table forms give the same scores", {
  s <- score_orderings(data4, tab4$lpr, tab4$upr, ties = "plain")
  # Columns of the groups interleaved in one matrix.
  whole <- do.call(cbind, data4)
  groups <- rep(names(data4), sizes4)
  mix <- sample(ncol(whole))
  expect_identical(score_orderings(whole[, mix], tab4$lpr, tab4$upr, groups = groups[mix], ties = "plain"), s)
  # A factor gives the group order by its levels.
  f <- factor(groups, levels = c("D", "B", "A", "C"))
  sf <- score_orderings(whole, tab4$lpr[levels(f)], tab4$upr[levels(f)], groups = f, ties = "plain")
  expect_identical(bare(sf), bare(score_orderings(data4[levels(f)], tab4$lpr[levels(f)],
                                                  tab4$upr[levels(f)], ties = "plain")))
  expect_identical(colnames(sf)[1], "D<B<A<C")
  # Tables as padded matrices, and rows matched by group name.
  lm <- matrix(-50, 4, 7, dimnames = list(names(data4), NULL))
  um <- matrix(-50, 4, 8, dimnames = list(names(data4), NULL))
  for (g in 1:4) {
    lm[g, seq_len(sizes4[g])] <- tab4$lpr[[g]]
    um[g, seq_len(sizes4[g] + 1)] <- tab4$upr[[g]]
  }
  expect_identical(score_orderings(data4, lm, um, ties = "plain"), s)
  expect_identical(score_orderings(data4, lm[4:1, ], um[c(2, 1, 4, 3), ], ties = "plain"), s)
  # Integer data are converted.
  di <- lapply(data4, function(x) { storage.mode(x) <- "integer"; x })
  expect_identical(bare(score_orderings(di, tab4$lpr, tab4$upr, ties = "plain")),
                   direct_scores(lapply(di, function(x) x + 0), tab4$lpr, tab4$upr,
                                 all_orderings(4)))
})

test_that("shuffling a group's columns or changing the chunk size changes nothing", {
  s <- score_orderings(data4, tab4$lpr, tab4$upr, ties = "plain")
  shuffled <- data4
  shuffled$B <- shuffled$B[, sample(sizes4[2])]
  shuffled$D <- shuffled$D[, rev(seq_len(sizes4[4]))]
  expect_identical(score_orderings(shuffled, tab4$lpr, tab4$upr, ties = "plain"), s)
  for (cs in c(1, 7, 59, 60, 1000)) {
    expect_identical(score_orderings(data4, tab4$lpr, tab4$upr, chunk_size = cs, ties = "plain"), s)
  }
})

test_that("missing values stop the call unless passed through", {
  d <- data4
  d$C[c(9, 4), 2] <- NA
  d$A[12, 1] <- NaN
  expect_error(score_orderings(d, tab4$lpr, tab4$upr, ties = "plain"),
               "group \"A\" has a missing value at covariate row 12 (\"c12\")", fixed = TRUE)
  d$A[12, 1] <- 0
  expect_error(score_orderings(d, tab4$lpr, tab4$upr, ties = "plain"),
               "group \"C\" has a missing value at covariate row 4 (\"c4\")", fixed = TRUE)
  # "pass" hands them to the core, sorted to the end of their row.
  passed <- score_orderings(d, tab4$lpr, tab4$upr, na = "pass", ties = "plain")
  expect_identical(bare(passed), direct_scores(d, tab4$lpr, tab4$upr, all_orderings(4)))
  # "na" blanks exactly the rows that had one.
  blank <- score_orderings(d, tab4$lpr, tab4$upr, na = "na", ties = "plain")
  expect_true(all(is.na(blank[c(4, 9), ])))
  expect_identical(blank[-c(4, 9), ], passed[-c(4, 9), ])
})

test_that("edge shapes: no covariates, one ordering, one chunk per covariate", {
  empty <- lapply(data4, function(x) x[0, , drop = FALSE])
  s0 <- score_orderings(empty, tab4$lpr, tab4$upr, ties = "plain")
  expect_identical(dim(s0), c(0L, 24L))
  one <- score_orderings(data4, tab4$lpr, tab4$upr, orderings = c("C", "A", "D", "B"), ties = "plain")
  expect_identical(colnames(one), "C<A<D<B")
  expect_identical(bare(one), direct_scores(data4, tab4$lpr, tab4$upr,
                                            matrix(c(3L, 1L, 4L, 2L), 1)))
  none <- score_orderings(data4, tab4$lpr, tab4$upr, orderings = all_orderings(4)[0, ], ties = "plain")
  expect_identical(dim(none), c(60L, 0L))
})

test_that("verbose messages are per chunk, and progress steps once per chunk", {
  small <- lapply(data4, function(x) x[1:10, , drop = FALSE])
  msgs <- character()
  out <- capture.output(withCallingHandlers(
    score_orderings(small, tab4$lpr, tab4$upr, orderings = all_orderings(4)[1:2, ],
                    chunk_size = 4, verbose = 2),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
  expect_match(msgs[1], "Scoring 10 covariates for 2 orderings in 3 chunks")
  expect_match(msgs[4], "Chunk 3 of 3 started: covariates 9 to 10", fixed = TRUE)
  # The core's own lines: each chunk runs every ordering.
  expect_identical(sum(grepl("^\\[info\\] Permutation [12] started$", out)), 6L)
  expect_silent(score_orderings(small, tab4$lpr, tab4$upr, chunk_size = 4))

  skip_if_not_installed("progressr")
  steps <- progress_steps(score_orderings(small, tab4$lpr, tab4$upr, chunk_size = 3))
  expect_identical(steps, 4L)
})

test_that("bad inputs give clear messages", {
  d <- data4
  whole <- do.call(cbind, data4)
  groups <- rep(names(data4), sizes4)
  l <- tab4$lpr
  u <- tab4$upr
  short_rows <- d
  short_rows$C <- short_rows$C[1:59, ]
  cases <- list(
    list(quote(score_orderings(short_rows, l, u)),
         "`data` element 3 (\"C\") has 59 rows, but `data` element 1 (\"A\") has 60"),
    list(quote(score_orderings(replace(d, 4, list(d$D[60:1, ])), l, u)),
         "`data` element 4 (\"D\") has row names that differ from those of `data` element 1 (\"A\")"),
    list(quote(score_orderings(whole, l, u, groups = groups[-1])),
         "`groups` has 20 entries, but `data` has 21 columns"),
    list(quote(score_orderings(whole, l, u)),
         "`groups` is required when `data` is a single matrix"),
    list(quote(score_orderings(d, l, u, groups = groups)),
         "`groups` is only used when `data` is a single matrix"),
    list(quote(score_orderings(whole, l, u, groups = factor(groups, levels = c(LETTERS[1:5])))),
         "group \"E\" has no columns in `data`"),
    list(quote(score_orderings(setNames(d, c("W", "X", "Y", "Z")), l, u)),
         "`lpr` has names (A, B, C, D) that are not the group names (`data` has 4 groups (W 5, X 7, Y 3, Z 6))"),
    list(quote(score_orderings(d["A"], l, u)),
         "`data` must hold at least 2 groups, but it holds 1"),
    list(quote(score_orderings(list(A = d$A, B = as.data.frame(d$B) > 0), l[1:2], u[1:2])),
         "`data` element 2 (\"B\") must be a numeric matrix, not logical matrix"),
    list(quote(score_orderings(d, matrix(0, 3, 7), u)),
         "`data` has 4 groups (A 5, B 7, C 3, D 6), but `lpr` has 3 rows: give one row per group"),
    list(quote(score_orderings(d, l[1:3], u)),
         "`data` has 4 groups (A 5, B 7, C 3, D 6), but `lpr` has 3 elements (A 5, B 7, C 3): give one vector per group"),
    list(quote(score_orderings(d, l, matrix(0, 4, 7))),
         "`upr` has 7 values for group \"B\", but that group has 7 observations and needs 8"),
    list(quote(score_orderings(d, lapply(l, head, -1), u)),
         "`lpr` has 4 values for group \"A\", but that group has 5 observations and needs 5"),
    list(quote(score_orderings(d, replace(l, 2, list(c(NA, l$B[-1]))), u)),
         "`lpr` has a missing value for group \"B\" at position 1"),
    list(quote(score_orderings(d, "x", u)),
         "`lpr` must be a numeric matrix with one row per group, or a list of 4 numeric vectors"),
    list(quote(score_orderings(d, l, u, orderings = all_orderings(3))),
         "`orderings` must have 4 columns, one per group, but it has 3"),
    list(quote(score_orderings(d, l, u, orderings = c(1, 2, 2, 4))),
         "`orderings` row 1 (1 2 2 4) is not a permutation of the 4 groups"),
    list(quote(score_orderings(d, l, u, orderings = c(1, 2, 3, 5))),
         "`orderings` holds group number 5, but there are 4 groups"),
    list(quote(score_orderings(d, l, u, orderings = c("A", "B", "C", "X"))),
         "`orderings` names group \"X\", which is not one of A, B, C, D"),
    list(quote(score_orderings(d, l, u, chunk_size = 0)),
         "`chunk_size` must be one whole number, at least 1"),
    list(quote(score_orderings(d, l, u, verbose = "yes")),
         "`verbose` must be TRUE, FALSE, 0, 1 or 2"),
    list(quote(score_orderings(d, l, u, na = "drop")),
         "`na` must be one of \"error\", \"pass\", \"na\", not \"drop\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
  }
})

test_that("the collector gives one matrix whatever order the chunks arrive in, kept or written lean", {
  ncov <- 23L
  nperm <- 3L
  sizes <- c(2, 3)
  chunks <- Tavi:::make_chunks(ncov, 5L)
  set.seed(3)
  full <- matrix(rnorm(ncov * nperm), ncov)
  full[c(2, 30, 41)] <- -1e300
  full[7] <- NaN
  expected <- full
  expected[c(2, 30, 41)] <- -Inf
  part_of <- function(ch) lapply(seq_len(nperm), function(j) full[ch$first:ch$last, j])
  for (scaling in c(TRUE, FALSE)) {
    problem <- list(log_zero_by_scaling = scaling)
    for (limit in list(Inf, 8 * ncov * nperm * 1.5 + Tavi:::core_work_bytes(sizes))) {
      withr::local_options(tavi.max_memory = limit)
      for (order in list(seq_along(chunks), rev(seq_along(chunks)))) {
        collector <- Tavi:::new_collector(ncov, nperm, length(chunks), sizes, problem,
                                          in_place = FALSE)
        for (i in order) collector$collect(part_of(chunks[[i]]), chunks[[i]])
        expect_identical(collector$finish(), expected)
      }
    }
  }
  # No chunk at all (no covariates) is an empty matrix either way.
  for (limit in list(Inf, 0)) {
    withr::local_options(tavi.max_memory = limit)
    for (in_place in c(TRUE, FALSE)) {
      expect_identical(Tavi:::new_collector(0L, nperm, 0L, sizes, problem, in_place)$finish(),
                       matrix(numeric(0), 0L, nperm))
    }
  }
})

test_that("chunks scored in place into the result give the core's scores in any order", {
  # Impossible orderings (an upr entry of -Inf) and ties included; both ways
  # of mapping log zero, the products and the comparison.
  set.seed(11)
  sizes <- c(3L, 2L, 4L, 1L)
  ncov <- 41L
  data <- lapply(sizes, function(n) matrix(sample(1:4, ncov * n, TRUE), ncov))
  names(data) <- LETTERS[1:4]
  lpr <- log_tables(sizes)$lpr
  # The defaults' upr with log zero as its last entry.
  upr <- lapply(log_tables(sizes)$upr, function(u) c(u[-length(u)], -Inf))
  job <- Tavi:::prepare_job(data, lpr, upr, NULL, NULL, "error", 1L, FALSE)
  rows <- Tavi:::gather_sorted(job$input$x, job$input$cols, 1L, ncov)
  chunks <- Tavi:::make_chunks(ncov, 6L)
  for (scaling in c(TRUE, FALSE)) {
    problem <- Tavi:::core_problem(job)
    problem$log_zero_by_scaling <- scaling
    expected <- Tavi:::core_scores(rows, problem, job$perms, ncov)
    expect_true(any(expected == -Inf) && any(is.finite(expected)))
    shared <- list(input = job$input, problem = problem, perms = job$perms,
                   nchunks = length(chunks), chunk_verbose = FALSE)
    for (order in list(seq_along(chunks), rev(seq_along(chunks)), c(3, 1, 7, 2, 6, 4, 5))) {
      collector <- Tavi:::new_collector(ncov, nrow(job$perms), length(chunks), sizes,
                                        problem, in_place = TRUE)
      shared$sink <- collector$sink
      for (i in order) {
        part <- Tavi:::score_chunk(chunks[[i]], shared, function() NULL)
        expect_null(part)
        collector$collect(part, chunks[[i]])
      }
      expect_identical(collector$finish(), expected)
    }
  }
})
