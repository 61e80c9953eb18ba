# The engine's shortcuts for transitions (merged runs of equal counts, the
# structured row-maximum search) against its exhaustive panels and against
# the plain-R reference, bit for bit. TAVI_ENGINE_PATHS picks the paths of
# a call: "exhaustive" the panels alone, "eager" every shortcut whose
# preconditions hold at any size (so that small cases reach them), unset
# the choice by size that users get.

with_paths <- function(paths, expr) {
  old <- Sys.getenv("TAVI_ENGINE_PATHS", unset = NA)
  Sys.setenv(TAVI_ENGINE_PATHS = paths)
  on.exit(if (is.na(old)) Sys.unsetenv("TAVI_ENGINE_PATHS") else
    Sys.setenv(TAVI_ENGINE_PATHS = old))
  force(expr)
}

# The call under every choice of paths, each against the exhaustive run
# and, with `reference`, that against the plain-R model.
# With `strict`, the same for the strict rank counts (strict_core()).
path_differences <- function(args, reference = TRUE, strict = FALSE) {
  if (strict) args <- as_strict_call(args)
  core <- if (strict) strict_core else Tavi::taviccore
  base <- with_paths("exhaustive", run_core(args, core))
  d <- character(0)
  for (p in c("eager", "")) {
    got <- with_paths(p, run_core(args, core))
    dd <- bit_differences(got, base)
    if (length(dd)) d <- c(d, paste0("[", if (nzchar(p)) p else "by size", "] ", dd))
  }
  if (reference) {
    dd <- bit_differences(base, do.call(reference_taviccore, c(args, list(strict = strict))))
    if (length(dd)) d <- c(d, paste("[reference]", dd))
  }
  d
}

expect_paths_agree <- function(args, label, reference = TRUE, strict = FALSE) {
  d <- path_differences(args, reference, strict)
  expect(length(d) == 0, paste(c(label, d, "input:",
                                 utils::capture.output(dput(args))), collapse = "\n"))
}

# Every named call of `cases` under both rank-count rules.
expect_cases_agree <- function(cases) {
  for (nm in names(cases)) {
    expect_paths_agree(cases[[nm]], nm)
    expect_paths_agree(cases[[nm]], paste(nm, "(strict counts)"), strict = TRUE)
  }
}

# k groups of the given sizes: sorted rows on a grid (or tied integers, or
# zero-heavy counts: about 70 % zeros), increasing lpr rows and upr rows
# from random weights, every ordering.
path_case <- function(sizes, ncov, values = c("grid", "tied", "zeros")) {
  values <- match.arg(values)
  k <- length(sizes)
  cap <- max(sizes)
  data <- lapply(sizes, function(n) {
    x <- switch(values,
      tied = matrix(sample(0:3, ncov * n, TRUE), ncov),
      zeros = matrix(stats::rpois(ncov * n, 2) * stats::rbinom(ncov * n, 1, 0.35), ncov),
      grid = matrix(round(rnorm(ncov * n, sd = 2), 1), ncov))
    matrix(as.double(t(apply(x, 1, sort))), ncov, n)
  })
  lpr <- upr <- matrix(-1e50, k, cap + 1)
  for (g in seq_len(k)) {
    n <- sizes[g]
    w <- stats::rexp(n + 1)
    lpr[g, seq_len(n)] <- log(cumsum(w[seq_len(n)]) / sum(w))
    upr[g, seq_len(n + 1)] <- log(rev(cumsum(rev(w))) / sum(w))
  }
  list(data = data, sizes = as.double(sizes), lpr = lpr[, seq_len(cap), drop = FALSE],
       upr = upr, ngroups = as.integer(k), maxsize = as.integer(cap),
       ncov = as.integer(ncov), perms = all_orderings(k), verbose = 0L)
}

test_that("random awkward calls with larger groups agree under every choice of paths", {
  # Groups up to 30 so that most transitions leave the small kernels; the
  # awkward pools put log zero, -Inf, NaN, signed zeros, falling rows and
  # unsorted data in, which the shortcuts must decline or get right.
  shape <- utils::modifyList(AWKWARD_CALLS, list(
    k = 3:4, k_prob = c(0.6, 0.4), size = 1:30, size_prob = NULL,
    big_chance = 0.2, big_size = 31:45, ncov = 1:20
  ))
  set.seed(20270102)
  for (i in seq_len(120)) expect_paths_agree(random_awkward_call(shape), sprintf("random case %d", i))
  # The strict rank counts (ties counted in either direction) on the same
  # kind of calls: every counting kernel and the derivation from the reverse
  # pair, under every choice of transition paths.
  for (i in seq_len(60)) {
    expect_paths_agree(random_awkward_call(shape), sprintf("strict random case %d", i),
                       strict = TRUE)
  }
})

test_that("hand-made rows agree: ties, near ties, log zero, -Inf, NaN, falling tables, signed zeros", {
  set.seed(28)
  cases <- list()
  # Many tied counts: integer data, every ordering, several blocks.
  cases$tied <- path_case(c(40, 35, 30), 37, "tied")
  cases$grid <- path_case(c(60, 45, 50, 20), 20)
  # Exact ties: lpr rows of equally spaced probabilities, so that many
  # candidates of a column are equal sums.
  tie <- path_case(c(30, 30, 30), 25, "tied")
  for (g in 1:3) tie$lpr[g, ] <- log(seq_len(30) / 31)
  cases$exact_ties <- tie
  # Near ties: the first group's lpr row set so that the candidates of one
  # column of the next group differ by a few ulps (counts 1..n from
  # interleaved data).
  near <- path_case(c(40, 40, 40), 3)
  near$data[[1]][] <- rep(seq_len(40) + 0.5, each = 3)
  near$data[[2]][] <- rep(as.double(seq_len(40)), each = 3)
  tab <- sapply(seq_len(40), function(j) ref_interval_entry(near$lpr[2, 30], near$lpr[2, j]))
  p <- -tab[2:29] + sample(-3:3, 28, TRUE) * 2^-50
  near$lpr[1, ] <- c(p, sort(stats::runif(12, -5, -1)))
  near$perms <- matrix(1:3, 1)
  cases$near_ties <- near
  # Log zero and -Inf at the start of a row, NaN inside one, a falling row.
  lz <- path_case(c(30, 25, 30), 10)
  lz$lpr[2, 1:3] <- c(-Inf, -1e50, -1e50)
  lz$lpr[3, 5] <- NaN
  lz$lpr[1, ] <- rev(lz$lpr[1, ])
  cases$log_zero <- lz
  falling <- path_case(c(25, 30, 35), 8)
  falling$lpr[2, ] <- rev(falling$lpr[2, ])
  cases$falling <- falling
  # Signed zeros and log zero in the first group's lpr row (the start of
  # the chain), NaN and infinities in the data.
  sz <- path_case(c(30, 40, 30), 12, "tied")
  sz$lpr[1, seq_len(30)] <- sample(c(0, neg_zero(), -1e50, -1.5e49, -2), 30, TRUE)
  sz$data[[3]][2, 4] <- NaN
  sz$data[[2]][3, ] <- Inf
  cases$signed_zeros <- sz
  expect_cases_agree(cases)
})

test_that("groups of a few hundred agree with the reference, and the column copies with the panels", {
  set.seed(2027)
  expect_paths_agree(path_case(c(300, 260, 280), 2), "three groups of about 300")
  expect_paths_agree(path_case(c(280, 300, 250), 2, "tied"), "tied groups of about 300")
  # Groups of 512 and more carry the column copy the search reads, and take
  # the search by size too; the reference would take minutes here.
  big <- path_case(c(600, 520, 540), 17)
  big$data[[1]][5, 7] <- NaN  # one covariate falls back to the panels
  expect_paths_agree(big, "groups of 520-600", reference = FALSE)
  expect_paths_agree(path_case(c(530, 515, 600), 5, "tied"), "tied groups of 515-600",
                     reference = FALSE)
})

test_that("the search over orderings and the null statistics give the same results on every path", {
  set.seed(11)
  sizes <- c(A = 30, B = 24, C = 36)
  data <- lapply(sizes, function(n) matrix(round(rnorm(40 * n), 1), 40))
  tab <- log_tables(sizes)
  lpr <- tab$lpr
  upr <- tab$upr
  run <- function(paths) with_paths(paths, {
    set.seed(5)
    list(top = top_orderings(data, lpr, upr, top = 2),
         test = test_orderings(data, lpr, upr, B = 19, null = "covariate"),
         pooled = test_orderings(data, lpr, upr, B = 19))
  })
  expect_identical(run("eager"), run("exhaustive"))
})

# A one-covariate call of three groups of n whose data interleave: group 1
# at l + 0.5 and group 2 at l (l = 1..n) give cnt[l] = l + 1 into group 2;
# group 3 at l + third_shift (0: the same values as group 2, or -0.25)
# gives the counts into group 3. lpr and upr are 3-row tables.
interleaved_call <- function(lpr, upr, third_shift = 0) {
  n <- ncol(lpr)
  list(data = list(matrix(seq_len(n) + 0.5, 1), matrix(as.double(seq_len(n)), 1),
                   matrix(seq_len(n) + third_shift, 1)),
       sizes = as.double(c(n, n, n)), lpr = lpr, upr = upr, ngroups = 3L, maxsize = n,
       ncov = 1L, perms = matrix(1:3, 1), verbose = 0L)
}

# Near ties the rounding decides: group 2's lpr row has a cluster of rows
# (relative spacing 1e-7) and one of columns (2^-40), and the first group's
# row is set so that the rows of the first cluster give candidates within
# a few ulps of one another at a column of the second. There the exact
# differences hardly change from column to column while the rounding of
# the table entries does, so the computed maxima move the "wrong" way
# across columns: a search that trusted the structure without its rounding
# margin gives other values here. The close isolates one column m of the
# transition at a time (upr of the last group is 0 at count m + 1 only).
near_tie_call <- function(n = 40) {
  base <- sort(stats::runif(n, -4, -0.05))
  base[5:15] <- base[5] * (1 - (0:10) * 1e-7)
  base[25:31] <- base[25] * (1 - (0:6) * 2^-40)
  lpr2 <- sort(base)
  m0 <- sample(25:30, 1)
  tab <- vapply(seq_len(m0), function(j) ref_interval_entry(lpr2[m0 + 1], lpr2[j]), 0)
  p <- rep(-50, n)
  band <- 4:14  # rows l meet table rows l + 1 (interleaved data)
  p[band] <- -tab[band + 1] + sample(-6:6, length(band), TRUE) * 2^-53
  flat <- log((n + 1):1 / (n + 1))
  interleaved_call(rbind(p, lpr2, sort(stats::runif(n, -4, 0))), rbind(flat, flat, flat))
}

test_that("near ties that rounding decides come out as the panels give them", {
  for (s in 1:60) {
    set.seed(s)
    a <- near_tie_call()
    got <- want <- numeric(0)
    for (m in 20:35) {
      a$upr[3, ] <- -1000
      a$upr[3, m + 2] <- 0
      want <- c(want, with_paths("exhaustive", core_value(a))[[1]])
      got <- c(got, with_paths("eager", core_value(a))[[1]])
    }
    expect_identical(sprintf("%a", got), sprintf("%a", want), label = sprintf("seed %d", s))
  }
  # The reference agrees on one of them, every column at once.
  set.seed(12)
  a <- near_tie_call()
  a$ncov <- 1L
  expect_paths_agree(a, "near ties, seed 12")
})

# The last transition searched together with the close: the close's upr row
# set so that up[cc[m]] + next[m] is the same to a few ulps at every column
# (next computed here as the engine folds it), so that any column could
# hold the maximum and only a bound that allows for the rounding keeps it;
# a cluster of group 2's lpr row makes next flat over many columns.
# Interleaved data give cnt[l] = l + 1 into group 2 and cc[m] = m + 1 into
# group 3.
close_tie_call <- function(n) {
  lpr1 <- sort(stats::runif(n, -6, -0.01))
  lpr2 <- sort(stats::runif(n, -6, -0.01))
  # A cluster of columns whose entries hardly change from one column to the
  # next: next is flat there to a few ulps, and so is every candidate.
  cl <- seq(n %/% 2, length.out = n %/% 3)
  lpr2[cl] <- lpr2[cl[1]] * (1 - (seq_along(cl) - 1) * 2^-50)
  tab <- matrix(-1e50, n + 1, n)  # tab[j + 1, m + 1] = T[j][m]
  for (m in seq_len(n)) for (j in seq_len(m - 1))
    tab[j, m] <- ref_interval_entry(lpr2[m], lpr2[j])
  nxt <- vapply(seq_len(n), function(m) max(lpr1 + tab[seq_len(n) + 1, m]), 0)
  up <- c(NA, -1 - nxt + stats::runif(n, -16, 16) * 2^-52 * abs(nxt))
  up[1:3] <- up[4] + 1  # count 0 is not met; columns 0 and 1 have no valid row
  up <- cummin(up)
  flat <- log((n + 1):1 / (n + 1))
  interleaved_call(rbind(lpr1, lpr2, sort(stats::runif(n, -4, 0))), rbind(flat, flat, up),
                   third_shift = -0.25)
}

test_that("a close whose candidates tie to a few ulps at every column comes out as the panels give it", {
  for (s in 1:40) {
    set.seed(s)
    a <- close_tie_call(40)
    expect_identical(sprintf("%a", with_paths("eager", core_value(a))[[1]]),
                     sprintf("%a", with_paths("exhaustive", core_value(a))[[1]]),
                     label = sprintf("seed %d", s))
  }
  set.seed(3)
  expect_paths_agree(close_tie_call(40), "close ties, seed 3")
  # Groups the search takes by size.
  set.seed(4)
  expect_paths_agree(close_tie_call(300), "close ties, groups of 300", reference = FALSE)
})

test_that("orderings repeated in a batch read the score rows a searched close leaves as they are", {
  # A repeated ordering (or one equal up to the next-to-last group) reuses
  # the previous ordering's last score row, which the close searched with
  # the last transition does not write: those are scored in full.
  # Tied data take the close over the ends of the counts' runs instead.
  set.seed(5)
  for (values in c("grid", "tied"))
    for (sz in list(c(30, 25, 28), c(20, 30, 25, 40), c(300, 280, 260))) {
      a <- path_case(sz, 5, values)
      p <- all_orderings(length(sz))
      a$perms <- p[c(1, 1, 2, 2, 2, 3, 1, nrow(p), nrow(p)), ]
      expect_paths_agree(a, paste(values, paste(sz, collapse = ", ")),
                         reference = max(sz) < 100)
    }
})

test_that("a close found from the ends of the counts' runs agrees, awkward upr rows and mixed blocks too", {
  # A last group of 3 (the close's counts take at most 4 values) after
  # groups of 40 and 100, and tied groups: the close is found from the last
  # column of each run of equal counts, and must give it up where a NaN, an
  # infinity or a zero would make that column's candidate differ from the
  # fold's.
  set.seed(31)
  cases <- list(uneven = path_case(c(40, 100, 3), 20), tied = path_case(c(30, 40, 35, 30), 6, "tied"))
  for (j in 1:4) {
    for (v in c(NaN, -Inf, Inf)) {
      a <- cases$uneven
      a$upr[3, j] <- v
      cases[[sprintf("upr[3, %d] = %s", j, v)]] <- a
    }
  }
  # A close of value zero (lpr rows of 0 and -0, a table entry that is the
  # lpr value itself, upr entries of 0 and -0), whose sign the fold decides:
  # ordering 1, 2, 3 scores -0 or +0 at every covariate.
  z <- path_case(c(30, 40, 3), 8, "tied")
  z$lpr[1, seq_len(30)] <- sample(c(0, neg_zero()), 30, TRUE)
  z$lpr[2, seq_len(40)] <- c(-1e50, sort(stats::runif(38, -3, -1)), neg_zero())
  z$lpr[1, 1] <- neg_zero()
  z$upr[3, 1:4] <- c(0, 0, neg_zero(), neg_zero())
  z$data[[1]][, 1] <- -1  # below every value of group 2: count 0, entry lpr itself
  cases$zero <- z
  # One block of covariates, some tied (few runs) and some not (many): the
  # covariates it declines take the other paths with the rest of the block.
  mixed <- path_case(c(40, 60, 50), 20)
  for (g in 1:3) {
    n <- c(40, 60, 50)[g]
    mixed$data[[g]][1:9, ] <- t(apply(matrix(sample(0:3, 9 * n, TRUE), 9), 1, sort))
  }
  cases$mixed <- mixed
  expect_cases_agree(cases)
})

test_that("rows of few distinct values are counted run by run, as the walk counts them", {
  # Groups of 64 and more whose sorted rows hold few distinct values (the
  # integers 0..3, zero-heavy counts) count each run of equal values once;
  # a row that is tied over its first 64 values and not after them, and
  # rows of many values, take the searches.
  set.seed(64)
  cases <- list(tied = path_case(c(70, 90, 64), 6, "tied"),
                zero_heavy = path_case(c(100, 80, 120), 6, "zeros"))
  late <- path_case(c(100, 70, 80), 4, "tied")
  late$data[[1]][1, ] <- c(rep(0, 64), seq_len(36) / 10)  # tied first, then all distinct
  late$data[[1]][2, ] <- c(rep(0, 30), seq_len(70))       # distinct within the first 64
  cases$late_runs <- late
  expect_cases_agree(cases)
})

# Four groups (a of one observation, b and c of n, d of 30) whose chain is
# flat across b's rows: a's value lies below every value of b (so score
# row 1 is lpr[a] + T_b[0][l]), b and c interleave (cnt[l] = l + 1 into c),
# and b's lpr row is set so that P[l] + h[cnt[l]], the close met from the
# end's sums, are equal to a few ulps for every row l; h, the row maxima
# of fl(T_c[j][m] + u[m]), is computed here as the engine forms it. Which
# row holds the value is then decided by rounding alone.
flat_close_call <- function(n = 40) {
  lpr_c <- sort(stats::runif(n, -5, -0.05))
  up_d <- sort(stats::runif(31, -4, 0), decreasing = TRUE)
  b_vals <- seq_len(n) + 0.5
  c_vals <- as.double(seq_len(n))
  d_vals <- sort(stats::runif(30, 1, n + 1))  # too many runs for the close over runs
  cnt <- ref_count_below(b_vals, c_vals, n, n)
  cc <- ref_count_below(c_vals, d_vals, n, 30)
  u <- up_d[cc + 1]
  h <- vapply(0:n, function(j) {
    if (j >= n - 1) return(-Inf)
    m <- (j + 1):(n - 1)
    max(vapply(m, function(mm) ref_interval_entry(lpr_c[mm + 1], lpr_c[j + 1]), 0) + u[m + 1])
  }, 0)
  x0 <- -1
  # Noise of about an ulp, so that rows differ by rounding steps rather
  # than tying exactly.
  target <- -h[cnt + 1] - 6 + stats::runif(n, -1.5, 1.5) * 2^-50
  # The last rows reach no column of c (h = -Inf): any rising scores.
  out <- !is.finite(target)
  target[out] <- max(target[!out]) + 0.1 * seq_len(sum(out))
  f0 <- 1e-3
  lpr_b <- log(f0 + c(0, exp(target[-1] - x0)))
  lpr <- rbind(c(x0, rep(-1e50, n - 1)), lpr_b, lpr_c, c(log(1:30 / 31), rep(-1e50, n - 30)))
  flat <- log((n + 1):1 / (n + 1))
  upr <- rbind(flat, flat, flat, c(up_d, rep(-1e50, n - 30)))
  list(data = list(matrix(0, 1, 1), matrix(b_vals, 1), matrix(c_vals, 1), matrix(d_vals, 1)),
       sizes = c(1, n, n, 30), lpr = unname(lpr), upr = unname(upr), ngroups = 4L,
       maxsize = as.integer(n), ncov = 1L, perms = matrix(1:4, 1), verbose = 0L)
}

test_that("closes met from the end agree: rows tied by rounding, awkward rows, declined covariates", {
  # From four groups on, orderings that end in the same two groups share
  # those groups' row maxima, and each closes from them with the rows that
  # rounding could decide folded in full.
  for (s in 1:40) {
    set.seed(s)
    a <- flat_close_call()
    expect_identical(sprintf("%a", with_paths("eager", core_value(a))[[1]]),
                     sprintf("%a", with_paths("exhaustive", core_value(a))[[1]]),
                     label = sprintf("flat close, seed %d", s))
  }
  set.seed(7)
  cases <- list(flat = flat_close_call(), four = path_case(c(30, 25, 40, 35), 12),
                five = path_case(c(12, 20, 15, 18, 10), 4),
                zeros = path_case(c(40, 35, 50, 30), 8, "zeros"))
  # upr entries the close meets that are NaN, infinite or log zero: the
  # row maxima decline the first three, and log zero's size leaves every
  # row to the exact folds.
  for (v in c(NaN, -Inf, Inf, -1e50)) {
    a <- cases$four
    a$upr[4, 10] <- v
    cases[[sprintf("upr[4, 10] = %s", v)]] <- a
  }
  # A falling lpr row of the second group: score rows with NaN, declined.
  falling <- cases$four
  falling$lpr[2, seq_len(25)] <- rev(falling$lpr[2, seq_len(25)])
  cases$falling <- falling
  # Two closes the sums from the end must leave to the fold. Group 1 lies
  # below group 2, so score row 1 is lpr[1] + T_2[0][l], and group 4's 30
  # values interleave group 3's (too many runs of counts for the close over
  # runs). A value of zero, whose sign the fold's order decides: group 2
  # lies below group 3 and its lpr row is log zero then zeros (score row 1
  # holds 0 and -0), group 3's lpr row reaches 0 from far below (an entry
  # of exactly 0), and group 4's upr row is 0 and -0.
  edge <- path_case(c(1, 30, 40, 30), 6)
  edge$data[[1]][] <- -100
  edge$data[[3]][] <- t(apply(matrix(stats::runif(6 * 40, 0, 10), 6), 1, sort))
  edge$data[[4]][] <- t(apply(matrix(stats::runif(6 * 30, 0, 10), 6), 1, sort))
  z <- edge
  z$data[[2]][] <- t(apply(matrix(stats::runif(6 * 30, -50, -40), 6), 1, sort))
  z$lpr[1, 1] <- neg_zero()
  z$lpr[2, seq_len(30)] <- c(-1e50, sample(c(0, neg_zero()), 29, TRUE))
  z$lpr[3, seq_len(40)] <- c(-800, sort(stats::runif(38, -3, -1)), 0)
  z$upr[4, seq_len(31)] <- sample(c(0, neg_zero()), 31, TRUE)
  cases$zero <- z
  # Columns out of reach that hold the value: only group 2's first value
  # lies below group 3 (its score is about LOG_ZERO), the others lie above
  # it with scores near 1e45, whose sums with LOG_ZERO are greater.
  reach <- edge
  reach$data[[2]][] <- t(apply(matrix(stats::runif(6 * 30, 20, 30), 6), 1, sort))
  reach$data[[2]][, 1] <- -5
  reach$lpr[2, seq_len(30)] <- c(-1e50, sort(stats::runif(29, 1e45, 2e45)))
  cases$out_of_reach <- reach
  expect_cases_agree(cases)
  # Groups of 300 take it by size; there the flat rows are too many to fold
  # and the covariate is declined, the others closed from the end.
  set.seed(8)
  big <- path_case(c(60, 300, 280, 40), 3)
  expect_paths_agree(big, "groups of 280-300", reference = FALSE)
  flat <- flat_close_call(300)
  expect_identical(sprintf("%a", core_value(flat)[[1]]),
                   sprintf("%a", with_paths("exhaustive", core_value(flat))[[1]]))
})
