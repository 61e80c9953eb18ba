# The compiled data preparation against plain R written from the same rules:
# the gathering against one radix order() of each group's rows,
# the relabelling against splitting the pooled sorted rows by label. Every
# comparison is bit for bit: NA against NaN, -0 against 0.

gather_sorted <- Tavi:::gather_sorted
pool_sorted <- Tavi:::pool_sorted
relabel <- Tavi:::relabel
relabel_random <- Tavi:::relabel_random

expect_bits <- function(actual, expected, info = NULL) {
  expect_true(identical(actual, expected, num.eq = FALSE), info = info)
}

# What the R layer does for one group of a chunk: the rows, the columns,
# integer turned into double, then every row sorted by one radix order().
r_sorted <- function(x, rows, cols) {
  m <- x[rows, cols, drop = FALSE]
  storage.mode(m) <- "double"
  n <- nrow(m)
  if (n == 0L || ncol(m) < 2L) {
    return(matrix(as.double(m), nrow = n, ncol = ncol(m)))
  }
  matrix(m[order(row(m), m, method = "radix")], nrow = n, byrow = TRUE)
}

# Values that sort awkwardly: both missing kinds, both zeros, the infinities,
# a NaN with its sign bit set, neighbours of 1, and plenty of ties.
awkward <- c(NA, NaN, -NaN, 0, -.Machine$double.eps * 0, Inf, -Inf, 1, 1 + 2^-52,
             1 - 2^-53, -1, 2.5, 1e-300, -1e-300)

# A share `rate` of the entries are awkward; the rest are ties-rich numbers
# (rows free of NaN and -0 take another sorting path than the others).
awkward_matrix <- function(nrow, ncol, integer = FALSE, rate = 0.4) {
  if (integer) {
    x <- matrix(sample(-3:3, nrow * ncol, TRUE), nrow, ncol)
    hit <- stats::runif(length(x)) < rate
    x[hit] <- sample(c(NA, .Machine$integer.max, -.Machine$integer.max), sum(hit), TRUE)
    return(x)
  }
  x <- matrix(round(stats::rnorm(nrow * ncol), 1), nrow, ncol)
  x[x == 0] <- 0  # no -0 from round() unless asked for
  hit <- stats::runif(length(x)) < rate
  x[hit] <- sample(awkward, sum(hit), TRUE)
  x
}

test_that("R's radix order ties NA with NaN and -0 with 0, and keeps ties in place", {
  # The rule the compiled sort follows, seen on R itself.
  nz <- -.Machine$double.eps * 0
  v <- c(NaN, 1, NA, 0, nz, -Inf, NA, nz, 0, NaN)
  o <- order(v, method = "radix")
  expect_identical(o, c(6L, 4L, 5L, 8L, 9L, 2L, 1L, 3L, 7L, 10L))
})

test_that("the sorted gathering is the R layer's sort, bit for bit", {
  set.seed(101)
  # Row lengths on both sides of every switch of sorting method.
  widths <- c(0:66, 100, 200, 257, 513, 1500)
  for (w in c(widths, sample(widths, 60, TRUE))) {
    for (integer in c(FALSE, TRUE)) {
      nrow <- sample(c(1, 5, 40), 1)
      rate <- sample(c(0, 0.002, 0.05, 0.4), 1)
      x <- awkward_matrix(nrow, max(w, 1), integer, rate)
      k <- sample(1:3, 1)
      # Columns in any order, repeats allowed, as x[, cols] takes them.
      cols <- lapply(seq_len(k), function(g) sample.int(ncol(x), w, replace = g == 2))
      first <- sample.int(nrow, 1)
      last <- sample(first - 1L + 0:(nrow - first + 1L), 1)
      got <- gather_sorted(x, cols, as.integer(first), as.integer(last))
      want <- lapply(cols, function(cc) r_sorted(x, seq_len(last - first + 1) + first - 1, cc))
      expect_bits(got, want, info = sprintf("width %d, integer %s, rate %g", w, integer, rate))
    }
  }
})

test_that("rows without NaN or -0 of every width up to 66 sort as R sorts them", {
  # Such rows go through the sorting networks in pairs; a network of the
  # wrong shape leaves some input unsorted, and few distinct values make
  # that likely to show.
  set.seed(106)
  for (w in 2:66) {
    x <- matrix(sample(c(-2, 0, 0.5, 1, 3, Inf, -Inf), 41 * w, TRUE), 41, w)
    x[1:20, ] <- round(stats::rnorm(20 * w), 2)
    x[x == 0] <- 0
    cols <- list(seq_len(w), rev(seq_len(w)))
    expect_bits(gather_sorted(x, cols, 1L, 41L),
                lapply(cols, function(cc) r_sorted(x, 1:41, cc)), info = paste("width", w))
  }
})

test_that("long rows with ties, -0 and +Inf but no NaN sort as R sorts them", {
  # Such rows go two at a time through network blocks and merges, which tie
  # -0 with 0; the zeros must still come out in the order they came, and a
  # row with a NaN next to one without must not disturb it.
  set.seed(107)
  nz <- -.Machine$double.eps * 0
  for (w in c(65, 127, 128, 129, 200, 513, 1500)) {
    x <- matrix(sample(c(-1, 0, nz, 0.5, 2, Inf, -Inf), 12 * w, TRUE), 12, w)
    x[1:6, ] <- round(stats::rnorm(6 * w), 1)
    x[3, sample.int(w, 3)] <- nz
    x[5, sample.int(w, 1)] <- NaN
    cols <- list(seq_len(w), sample.int(w))
    expect_bits(gather_sorted(x, cols, 1L, 12L),
                lapply(cols, function(cc) r_sorted(x, 1:12, cc)), info = paste("width", w))
  }
})

test_that("list input gathers each group's own matrix, all columns or some", {
  set.seed(102)
  x <- list(awkward_matrix(30, 19), awkward_matrix(30, 36, integer = TRUE),
            awkward_matrix(30, 1))
  got <- gather_sorted(x, NULL, 4L, 27L)
  expect_bits(got, lapply(x, function(m) r_sorted(m, 4:27, seq_len(ncol(m)))))
  cols <- list(c(3L, 1L), 36:30, integer(0))
  got <- gather_sorted(x, cols, 1L, 30L)
  expect_bits(got, Map(function(m, cc) r_sorted(m, 1:30, cc), x, cols))
  # An empty chunk still has its groups' columns.
  expect_bits(gather_sorted(x, NULL, 31L, 30L),
              lapply(x, function(m) matrix(numeric(0), 0, ncol(m))))
})

# The pooled reference: the groups side by side, each row ordered by radix
# order() on its own, which is stable.
r_pooled <- function(x, rows, cols) {
  m <- do.call(cbind, lapply(cols, function(cc) x[rows, cc, drop = FALSE]))
  storage.mode(m) <- "double"
  ord <- matrix(0L, nrow(m), ncol(m))
  for (i in seq_len(nrow(m))) ord[i, ] <- order(m[i, ], method = "radix")
  pooled <- matrix(m[cbind(as.vector(row(m)), as.vector(ord))], nrow(m))
  list(pooled = pooled, order = ord)
}

test_that("pooling gives the sorted pooled rows and where each value came from", {
  set.seed(103)
  for (sizes in list(c(2, 2, 1), c(19, 36, 23, 12), c(1, 1), c(40, 40))) {
    for (integer in c(FALSE, TRUE)) {
      x <- awkward_matrix(25, sum(sizes) + 3, integer)
      groups <- sample(rep(seq_along(sizes), sizes))
      cols <- lapply(seq_along(sizes), function(g) which(groups == g))
      got <- pool_sorted(x, cols, 3L, 22L)
      expect_bits(got, r_pooled(x, 3:22, cols),
                  info = paste(c(sizes, integer), collapse = " "))
    }
  }
})

# Relabelling by splitting each pooled sorted row by the labels of its
# positions: labels[j] for position j, or labels[order[c, j]] by column.
r_relabel <- function(pooled, sizes, labels, order = NULL) {
  lapply(seq_along(sizes), function(g) {
    out <- matrix(0, nrow(pooled), sizes[g])
    for (c in seq_len(nrow(pooled))) {
      lab <- if (is.null(order)) labels else labels[order[c, ]]
      out[c, ] <- pooled[c, lab == g]
    }
    out
  })
}

test_that("relabelling splits the pooled sorted rows by label, by position or by column", {
  set.seed(104)
  for (sizes in list(c(2L, 2L, 1L), c(19L, 36L, 23L, 12L), c(0L, 3L), c(5L))) {
    N <- sum(sizes)
    x <- awkward_matrix(30, N)
    cols <- list(seq_len(N))
    p <- pool_sorted(x, cols, 1L, 30L)
    labels <- sample(rep(seq_along(sizes), sizes))
    expect_bits(relabel(p$pooled, sizes, labels), r_relabel(p$pooled, sizes, labels))
    by_col <- relabel(p$pooled, sizes, labels, p$order)
    expect_bits(by_col, r_relabel(p$pooled, sizes, labels, p$order))
    # By column, it is the same as gathering the relabelled columns and
    # sorting afresh: the permutation test needs no re-sort.
    expect_bits(by_col, gather_sorted(x, split(seq_len(N), factor(labels, seq_along(sizes))),
                                      1L, 30L))
  }
})

test_that("random relabellings are valid, reproducible and independent of the chunks", {
  set.seed(105)
  sizes <- c(19L, 36L, 23L, 12L)
  x <- awkward_matrix(200, sum(sizes))
  p <- pool_sorted(x, list(seq_len(sum(sizes))), 1L, 200L)
  seed <- c(123456789L, 987654321L)
  # Relabelling the sorted positions themselves shows which position went
  # to which group: each group's row must ascend, and together they hold
  # every position once.
  N <- sum(sizes)
  pos <- relabel_random(matrix(as.double(seq_len(N)), 200, N, byrow = TRUE), sizes, seed,
                        1L, 7L)
  expect_identical(vapply(pos, ncol, 1L), sizes)
  labels <- matrix(0L, 200, N)
  for (g in seq_along(sizes)) {
    expect_true(all(apply(pos[[g]], 1, function(r) all(diff(r) > 0))))
    labels[cbind(as.vector(row(pos[[g]])), as.vector(pos[[g]]))] <- g
  }
  expect_true(all(labels > 0))
  # The data's relabelling is the split of its sorted rows by those labels.
  a <- relabel_random(p$pooled, sizes, seed, 1L, 7L)
  want <- lapply(seq_along(sizes), function(g) {
    t(vapply(1:200, function(c) p$pooled[c, labels[c, ] == g], numeric(sizes[g])))
  })
  expect_bits(a, want)
  expect_bits(relabel_random(p$pooled, sizes, seed, 1L, 7L), a)
  # Rows 120..200 made on their own, as covariates 120.., are the same rows.
  part <- relabel_random(p$pooled[120:200, , drop = FALSE], sizes, seed, 120L, 7L)
  expect_bits(part, lapply(a, function(m) m[120:200, , drop = FALSE]))
  # Any rows with their own covariate numbers, in any order, too; and
  # null_max() keys them the same way.
  some <- c(150L, 3L, 77L, 78L)
  expect_bits(relabel_random(p$pooled[some, , drop = FALSE], sizes, seed, some, 7L),
              lapply(a, function(m) m[some, , drop = FALSE]))
  # Another draw, covariate offset or seed gives other relabellings.
  expect_false(identical(relabel_random(p$pooled, sizes, seed, 1L, 8L), a))
  expect_false(identical(relabel_random(p$pooled, sizes, seed, 2L, 7L), a))
  expect_false(identical(relabel_random(p$pooled, sizes, seed + c(0L, 1L), 1L, 7L), a))
})

test_that("random relabellings are uniform over the 30 ways of sizes 2, 2, 1", {
  ncov <- 30000L
  pooled <- matrix(as.double(1:5), ncov, 5, byrow = TRUE)
  out <- relabel_random(pooled, c(2L, 2L, 1L), c(42L, 7L), 1L, 1L)
  key <- paste(out[[1]][, 1], out[[1]][, 2], out[[2]][, 1], out[[2]][, 2], out[[3]][, 1])
  counts <- table(key)
  expect_length(counts, 30L)
  expect_gt(stats::chisq.test(as.vector(counts))$p.value, 1e-3)
  # Across draws of one covariate too.
  one <- vapply(1:3000, function(d) {
    r <- relabel_random(pooled[1, , drop = FALSE], c(2L, 2L, 1L), c(42L, 7L), 5L, d)
    paste(vapply(r, paste, "", collapse = ","), collapse = "|")
  }, "")
  expect_length(unique(one), 30L)
  expect_gt(stats::chisq.test(as.vector(table(one)))$p.value, 1e-3)
})

test_that("malformed calls give an error naming the argument and the value", {
  # The compiled checks themselves: the R wrappers report a refusal as an
  # internal error of the package (test-errors.R), with this message inside.
  gather_sorted <- function(...) .Call("tavi_gather_sorted", ..., PACKAGE = "Tavi")
  relabel <- function(pooled, sizes, labels, order = NULL) {
    .Call("tavi_relabel", pooled, sizes, labels, order, PACKAGE = "Tavi")
  }
  relabel_random <- function(...) .Call("tavi_relabel_random", ..., PACKAGE = "Tavi")
  pool_sorted <- function(...) .Call("tavi_pool_sorted", ..., PACKAGE = "Tavi")
  rank_sums <- function(...) .Call("tavi_rank_sums", ..., PACKAGE = "Tavi")
  score_sum_null <- function(...) .Call("tavi_score_sum_null", ..., PACKAGE = "Tavi")
  # The null statistics, random relabellings of a valid call unless told.
  null_max <- function(perms = matrix(c(1L, 2L, 2L, 1L), 2), lpr = matrix(-1, 2, 3),
                       upr = matrix(-1, 2, 4), draws = 1:2, labels = NULL, seed = 1:2,
                       strict = FALSE) {
    .Call("tavi_null_max", pooled, sizes, labels, NULL, seed, if (!is.null(seed)) 1L, draws,
          lpr, upr, perms, 2L, NULL, strict, PACKAGE = "Tavi")
  }
  x <- matrix(as.double(1:12), 3, 4)
  xi <- matrix(1:12, 3, 4)
  cols <- list(1:2, 3:4)
  pooled <- matrix(as.double(1:12), 3, 4)
  ord <- matrix(rep(1:4, each = 3), 3, 4)
  bad_ord <- ord
  bad_ord[2, 3] <- 1L
  sizes <- c(1L, 3L)
  lab <- c(2L, 1L, 2L, 2L)
  compact <- with_raw_dim(as.double(1:4), c(2L, 3L))
  cases <- list(
    # gathering and pooling: the data and its groups
    list(quote(gather_sorted("a", cols, 1L, 3L)),
         "`x` must be of type double, integer or list, not character"),
    list(quote(gather_sorted(x, NULL, 1L, 3L)),
         "`cols` must be of type list when `x` is a matrix, not NULL"),
    list(quote(gather_sorted(list(x), 1L, 1L, 3L)),
         "`cols` must be of type list or NULL, not integer"),
    list(quote(gather_sorted(x, list(), 1L, 3L)),
         "`cols` is an empty list, but at least one group is needed"),
    list(quote(gather_sorted(list(), NULL, 1L, 0L)),
         "`x` is an empty list, but at least one group is needed"),
    list(quote(gather_sorted(list(x, x), list(1L), 1L, 3L)),
         "`cols` has 1 elements, but `x` holds 2 groups"),
    list(quote(gather_sorted(as.vector(x), cols, 1L, 3L)),
         "`x` must be a matrix, but it has no dimension attribute"),
    list(quote(gather_sorted(compact, cols, 1L, 2L)),
         "`x` has dimensions 2 x 3, but holds 4 elements"),
    list(quote(gather_sorted(list(x, TRUE), NULL, 1L, 3L)),
         "`x[[2]]` must be of type double or integer, not logical"),
    list(quote(gather_sorted(list(x, array(1, c(3, 1, 1))), NULL, 1L, 3L)),
         "`x[[2]]` must be a matrix, but it has 3 dimensions"),
    list(quote(gather_sorted(x, list(1:2, c(1, 2)), 1L, 3L)),
         "`cols[[2]]` must be of type integer, not double"),
    list(quote(gather_sorted(x, list(1:2, c(1L, NA)), 1L, 3L)),
         "`cols[[2]]` has NA at position 2"),
    list(quote(gather_sorted(xi, list(c(1L, 5L)), 1L, 3L)),
         "`cols[[1]]` holds 5 at position 2, but `x` has 4 columns"),
    list(quote(gather_sorted(list(x, x[, 1:2]), list(1L, 0:1), 1L, 3L)),
         "`cols[[2]]` holds 0 at position 1, but `x[[2]]` has 2 columns"),
    # the chunk's rows
    list(quote(gather_sorted(x, cols, 1, 3L)), "`first` must be of type integer, not double"),
    list(quote(gather_sorted(x, cols, 1L, integer(0))), "`last` has no elements"),
    list(quote(gather_sorted(x, cols, NA_integer_, 3L)), "`first` is NA"),
    list(quote(gather_sorted(x, cols, 0L, 3L)), "`first` is 0, but rows are numbered from 1"),
    list(quote(gather_sorted(x, cols, 3L, 1L)),
         "`first` is 3 and `last` is 1, but `last` must be at least `first` - 1"),
    list(quote(gather_sorted(x, cols, 1L, 4L)), "`last` is 4, but `x` has 3 rows"),
    list(quote(pool_sorted(list(x, x[-1, ]), NULL, 1L, 3L)),
         "`last` is 3, but `x[[2]]` has 2 rows"),
    # relabelling
    list(quote(relabel(xi, sizes, lab)), "`pooled` must be of type double, not integer"),
    list(quote(relabel(pooled, c(1, 3), lab)), "`sizes` must be of type integer, not double"),
    list(quote(relabel(pooled, integer(0), lab)),
         "`sizes` has no elements, but at least one group is needed"),
    list(quote(relabel(pooled, c(NA, 4L), lab)),
         "`sizes[1]` is NA, but a group size must be a count of 0 or more"),
    list(quote(relabel(pooled, c(5L, -1L), lab)),
         "`sizes[2]` is -1, but a group size must be a count of 0 or more"),
    list(quote(relabel(pooled, c(2L, 3L), lab)),
         "`sizes` adds up to 5, but `pooled` has 4 columns"),
    list(quote(relabel(pooled, sizes, lab[-1])),
         "`group_of` has 3 entries, but `pooled` has 4 columns"),
    list(quote(relabel(pooled, sizes, as.double(lab))),
         "`group_of` must be of type integer, not double"),
    list(quote(relabel(pooled, sizes, c(2L, NA, 2L, 2L))), "`group_of[2]` is NA"),
    list(quote(relabel(pooled, sizes, c(2L, 3L, 2L, 2L))),
         "`group_of[2]` names group 3, but there are 2 groups"),
    list(quote(relabel(pooled, sizes, c(2L, 1L, 1L, 2L))),
         "`group_of` names group 1 2 times, but `sizes[1]` is 1"),
    list(quote(relabel(pooled, sizes, lab, as.double(ord))),
         "`order` must be of type integer, not double"),
    list(quote(relabel(pooled, sizes, lab, ord[-1, ])),
         "`order` is a 2 x 4 matrix, but `pooled` is 3 x 4"),
    list(quote(relabel(pooled, sizes, lab, replace(ord, 5, NA))),
         "`order` row 2 has NA at column 2"),
    list(quote(relabel(pooled, sizes, lab, replace(ord, 12, 5L))),
         "`order` row 3 holds 5 at column 4, but `pooled` has 4 columns"),
    list(quote(relabel(pooled, sizes, lab, bad_ord)),
         "`order` row 2 holds 1 twice, but each row must hold each of 1..4 once"),
    list(quote(relabel_random(pooled, sizes, 1L, 1L, 1L)),
         "`seed` has 1 elements, but it must hold 2 integers"),
    list(quote(relabel_random(pooled, sizes, c(1, 2), 1L, 1L)),
         "`seed` must be of type integer, not double"),
    list(quote(relabel_random(pooled, sizes, c(1L, NA), 1L, 1L)), "`seed[2]` is NA"),
    list(quote(relabel_random(pooled, sizes, 1:2, 0L, 1L)),
         "`first_cov` is 0, but covariates are numbered from 1"),
    list(quote(relabel_random(pooled, sizes, 1:2, 1:2, 1L)),
         "`first_cov` has 2 elements, but it must hold one number or one per row of `pooled` (3)"),
    list(quote(relabel_random(pooled, sizes, 1:2, c(4L, NA, 1L), 1L)), "`first_cov[2]` is NA"),
    list(quote(relabel_random(pooled, sizes, 1:2, c(4L, 1L, 0L), 1L)),
         "`first_cov[3]` is 0, but covariates are numbered from 1"),
    list(quote(relabel_random(pooled, sizes, 1:2, 1L, -2L)),
         "`draw` is -2, but draws are numbered from 1"),
    list(quote(relabel_random(pooled, c(4L, 1L), 1:2, 1L, 1L)),
         "`sizes` adds up to 5, but `pooled` has 4 columns"),
    list(quote(rank_sums(pooled, bad_ord, sizes)),
         "`order` row 2 holds 1 twice, but each row must hold each of 1..4 once"),
    list(quote(rank_sums(pooled, ord, c(4L, 1L))),
         "`sizes` adds up to 5, but `pooled` has 4 columns"),
    list(quote(score_sum_null(pooled, c(1L, 1L, 2L), 1:2, 1:3, 1L)),
         "`sizes` has 3 elements, but a pair has 2 groups"),
    list(quote(score_sum_null(pooled, sizes, 1:2, 1:2, 1L)),
         "`covariates` has 2 elements, but `pooled` has 3 rows"),
    list(quote(score_sum_null(pooled, sizes, 1:2, c(1L, NA, 3L), 1L)),
         "`covariates[2]` is NA, but covariates are numbered from 1"),
    list(quote(score_sum_null(pooled, sizes, 1:2, 1:3, c(1L, 0L))),
         "`draws[2]` is 0, but draws are numbered from 1"),
    list(quote(score_sum_null(pooled, sizes, 1L, 1:3, 1L)),
         "`seed` has 1 elements, but it must hold 2 integers"),
    # the null statistics: their orderings and tables are checked as the
    # search checks its own (check_perms(), check_tables())
    list(quote(null_max(perms = matrix(c(1L, NA), 1))), "`perms` row 1 has NA at position 2"),
    list(quote(null_max(perms = matrix(c(1L, 2L, 3L, 1L), 2))),
         "`perms` row 1 names group 3, but there are 2 groups"),
    list(quote(null_max(perms = matrix(1L, 1))), "`perms` has 1 columns, but there are 2 groups"),
    list(quote(null_max(perms = matrix(1L, 0, 2))),
         "`perms` has no rows, but the maximum needs an ordering"),
    list(quote(null_max(lpr = matrix(-1, 3, 3))), "`lpr` has 3 rows, but there are 2 groups"),
    list(quote(null_max(upr = matrix(-1, 2, 3))),
         "`upr` has 3 columns, but a group has 3 observations and needs 4"),
    list(quote(null_max(draws = c(1L, 0L))), "`draws[2]` is 0, but draws are numbered from 1"),
    list(quote(null_max(labels = matrix(c(2L, 1L, 2L, 2L), 1))),
         "`seed` is given, but `relabellings` are used instead"),
    list(quote(null_max(strict = NA)), "`strict` is NA, but it must be TRUE or FALSE")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), case[[2]], label = deparse(case[[1]]))
  }
  # The valid calls these were made from.
  expect_length(gather_sorted(x, cols, 1L, 3L), 2L)
  expect_length(relabel(pooled, sizes, lab, ord), 2L)
  expect_length(relabel_random(pooled, sizes, 1:2, 1L, 1L), 2L)
  expect_identical(dim(rank_sums(pooled, ord, sizes)), c(3L, 3L))
  expect_identical(dim(score_sum_null(pooled, sizes, 1:2, 1:3, 1:2)), c(3L, 2L))
  expect_identical(dim(null_max()), c(3L, 2L))
  expect_identical(dim(null_max(labels = matrix(c(2L, 1L, 2L, 2L), 1), seed = NULL, draws = 1L)),
                   c(3L, 1L))
})
