# Ties broken at random (ties = "random", the user API's default): the
# compiled gather against a plain R reference written from the rule, the
# package's stream included, bit for bit; and what the rule promises in the
# user API (finite scores where only ties stood in the way, the same ties in
# every function and chunk of an analysis, "plain" as the core itself).

# ---- the reference ------------------------------------------------------------

# Unsigned 64-bit words as 64 logical bits, bit 0 first, and as 4 limbs of
# 16 bits for the arithmetic (every partial sum stays below 2^53).
u64_bits <- function(hex) {
  digits <- rev(strtoi(strsplit(hex, "")[[1]], 16L))
  bits <- unlist(lapply(digits, function(d) bitwAnd(d, c(1L, 2L, 4L, 8L)) > 0))
  c(bits, rep(FALSE, 64 - length(bits)))
}
bits_limbs <- function(b) vapply(0:3, function(i) sum(b[i * 16 + 1:16] * 2^(0:15)), 0)
limbs_bits <- function(l) {
  unlist(lapply(l, function(v) bitwAnd(as.integer(v), as.integer(2^(0:15))) > 0))
}
carry_limbs <- function(out) {
  carry <- 0
  for (t in 1:4) {
    v <- out[t] + carry
    out[t] <- v %% 65536
    carry <- v %/% 65536
  }
  out
}
u64_mul <- function(a, b) {  # bits x bits, mod 2^64
  la <- bits_limbs(a)
  lb <- bits_limbs(b)
  out <- numeric(4)
  for (i in 0:3) for (j in 0:(3 - i)) out[i + j + 1] <- out[i + j + 1] + la[i + 1] * lb[j + 1]
  limbs_bits(carry_limbs(out))
}
u64_add <- function(a, b) limbs_bits(carry_limbs(bits_limbs(a) + bits_limbs(b)))
u64_shr <- function(a, s) c(a[(s + 1):64], rep(FALSE, s))
u64_xor <- function(a, b) xor(a, b)
u32_bits <- function(v) as.logical((v %/% 2^(0:31)) %% 2)  # v a whole number in 0..2^32-1
bits_value <- function(b) sum(b * 2^(seq_along(b) - 1))     # exact below 2^53

WEYL <- u64_bits("9e3779b97f4a7c15")
M1 <- u64_bits("bf58476d1ce4e5b9")
M2 <- u64_bits("94d049bb133111eb")
mix64_ref <- function(z) {
  z <- u64_mul(u64_xor(z, u64_shr(z, 30)), M1)
  z <- u64_mul(u64_xor(z, u64_shr(z, 27)), M2)
  u64_xor(z, u64_shr(z, 31))
}
# The key of a seed of two integers, and the stream of (key, covariate, draw).
key_ref <- function(seed) {
  s <- seed %% 2^32
  mix64_ref(u64_xor(c(u32_bits(s[2]), u32_bits(s[1])), WEYL))
}
stream_ref <- function(key, covariate, draw) {
  st <- new.env()
  st$state <- mix64_ref(u64_xor(key, mix64_ref(c(u32_bits(draw), u32_bits(covariate)))))
  st$spare <- NULL
  st
}
next32_ref <- function(st) {
  if (!is.null(st$spare)) {
    v <- st$spare
    st$spare <- NULL
    return(v)
  }
  st$state <- u64_add(st$state, WEYL)
  z <- mix64_ref(st$state)
  st$spare <- bits_value(z[1:32])
  bits_value(z[33:64])
}
# Lemire's multiply-shift with rejection: x * bound split into its halves.
bounded_ref <- function(st, bound) {
  split <- function(x) {
    lo <- (x %% 65536) * bound
    hi <- (x %/% 65536) * bound
    low <- (lo %% 2^32 + (hi %% 65536) * 65536) %% 2^32
    list(low = low, high = (hi + lo %/% 65536) %/% 65536)
  }
  m <- split(next32_ref(st))
  if (m$low < bound) {
    floor <- (2^32 - bound) %% bound
    while (m$low < floor) m <- split(next32_ref(st))
  }
  m$high
}

# One pooled row ranked by the rule: a random priority permutation of the
# positions (Fisher-Yates from the stream of (seed, covariate, 0)) orders
# equal values; missing values, and rows whose numbers are all equal, keep
# their values.
rank_row_ref <- function(v, key, covariate) {
  num <- !is.na(v)
  if (sum(num) < 2L || all(v[num] == v[num][1L])) {
    return(v)
  }
  N <- length(v)
  st <- stream_ref(key, covariate, 0)
  perm <- 0:(N - 1L)
  for (i in (N - 1L):1L) {
    j <- bounded_ref(st, i + 1)
    tmp <- perm[i + 1L]
    perm[i + 1L] <- perm[j + 1L]
    perm[j + 1L] <- tmp
  }
  o <- order(v, perm, na.last = NA)
  v[o] <- as.double(seq_along(o))
  v
}

# The groups' rows after ranking, sorted: what gather_chunk() must give.
# The positions of a row are the groups' columns in the matrix's order; a
# list of group matrices is the matrix of its groups side by side.
ranked_ref <- function(x, cols, rows, seed, keys = rows) {
  key <- key_ref(seed)
  frame <- sort(unlist(cols))
  out <- matrix(0, length(rows), ncol(x))
  for (i in seq_along(rows)) {
    out[i, frame] <- rank_row_ref(as.double(x[rows[i], frame]), key, keys[i])
  }
  out[, unlist(cols), drop = FALSE]
}

gather_ref <- function(x, cols, rows, seed, keys = rows) {
  N <- sum(lengths(cols))
  ranked <- ranked_ref(x, cols, rows, seed, keys)
  at <- split(seq_len(N), rep.int(seq_along(cols), lengths(cols)))
  lapply(at, function(a) {
    m <- ranked[, a, drop = FALSE]
    if (ncol(m) < 2L) return(m)
    matrix(m[order(row(m), m, method = "radix")], nrow = nrow(m), byrow = TRUE)
  })
}

expect_bits <- function(actual, expected, info = NULL) {
  expect_true(identical(actual, expected, num.eq = FALSE), info = info)
}

# ---- the compiled gather against the reference ----------------------------------

test_that("the stream reference gives the compiled relabellings", {
  # The reference generator itself, checked through relabel_random(): sizes
  # of 1 make its Fisher-Yates shuffle visible.
  seed <- c(123456789L, -987654321L)
  out <- Tavi:::relabel_random(matrix(as.double(1:6), 1, 6), rep(1L, 6), seed, 7L, 3L)
  st <- stream_ref(key_ref(seed), 7, 3)
  g <- 0:5
  for (i in 5:1) {
    j <- bounded_ref(st, i + 1)
    tmp <- g[i + 1L]
    g[i + 1L] <- g[j + 1L]
    g[j + 1L] <- tmp
  }
  expect_identical(unname(vapply(out, as.double, 0)), as.double(order(g)))
})

test_that("ranked rows are the reference's, bit for bit, on ties, zeros and missing values", {
  set.seed(261)
  sizes <- c(4L, 7L, 3L, 6L)
  N <- sum(sizes)
  x <- matrix(sample(c(0, -0, 0, 1, 2, 2.5, NA, NaN, Inf), 12 * N, TRUE,
                     prob = c(4, 1, 3, 2, 2, 1, 0.5, 0.5, 0.5)), 12, N)
  x[1, ] <- 3                       # all equal: kept
  x[2, ] <- c(rep(0, N - 1), NA)    # all equal but a missing value: kept
  x[3, ] <- c(rep(0, N - 4), 1:4)   # a marker of the last columns
  x[4, ] <- rnorm(N)                # no ties
  cols <- split(sample(N), rep.int(1:4, sizes))
  cols <- lapply(cols, as.integer)
  seed <- c(20270102L, 42L)
  input <- list(x = x, cols = cols, sizes = sizes, tie_seed = seed)
  want <- gather_ref(x, cols, 1:12, seed)
  expect_bits(Tavi:::gather_chunk(input, 1L, 12L), unname(want))
  # A later chunk keys its rows by their covariate numbers, not their place.
  expect_bits(Tavi:::gather_chunk(input, 5L, 9L),
              unname(lapply(want, function(m) m[5:9, , drop = FALSE])))
  # The pooled rows: every ranked value once, ascending, and where it came from.
  p <- Tavi:::pool_chunk(input, 1L, 12L)
  ranked <- ranked_ref(x, cols, 1:12, seed)
  for (i in 1:12) {
    expect_bits(p$pooled[i, ], ranked[i, p$order[i, ]])
    expect_bits(p$pooled[i, ], ranked[i, order(ranked[i, ], method = "radix")])
  }
  expect_bits(p$pooled[1, ], rep(3, N))
  expect_true(all(p$pooled[4:12, ][!is.na(p$pooled[4:12, ])] %in% 1:N))
  # A list of group matrices ranks its groups side by side.
  lx <- lapply(cols, function(cg) x[, cg, drop = FALSE])
  linput <- list(x = lx, cols = NULL, sizes = sizes, tie_seed = seed)
  expect_bits(Tavi:::gather_chunk(linput, 1L, 12L),
              unname(gather_ref(do.call(cbind, lx), split(1:N, rep.int(1:4, sizes)), 1:12, seed)))
  # A bootstrap resample reads the ranks of the row ranked whole.
  res <- lapply(cols, function(cg) cg[c(1, 1, seq_along(cg)[-1])][seq_along(cg)])
  got <- Tavi:::gather_chunk_columns(input, res, 1L, 12L)
  for (g in 1:4) {
    m <- ranked[, match(res[[g]], unlist(cols)), drop = FALSE]
    expect_bits(got[[g]], matrix(m[order(row(m), m, method = "radix")], 12, byrow = TRUE))
  }
  # A subset of the covariates keeps their numbers as keys.
  sub <- Tavi:::subset_input(input, c(3L, 9L, 11L))
  expect_bits(Tavi:::gather_chunk(sub, 1L, 3L),
              unname(lapply(want, function(m) m[c(3, 9, 11), , drop = FALSE])))
})

# ---- the user API -------------------------------------------------------------

test_that("ties no longer make every ordering impossible", {
  g <- factor(rep(LETTERS[1:4], each = 20))
  x <- rbind(c(rep(0, 60), 1:20), rep(0, 80), c(rep(0, 40), 1:40))
  set.seed(1)
  s <- score_orderings(x, groups = g)
  plain <- score_orderings(x, groups = g, ties = "plain")
  # Today's rule: the one-group marker has no possible ordering.
  expect_true(all(plain[1, ] == -Inf))
  expect_true(is.finite(max(s[1, ])))
  # Its best orderings put D last.
  b <- best_orderings(s)
  expect_match(b$ordering[1], "<D$")
  # An all-equal row stays impossible, and untestable.
  expect_true(all(s[2, ] == -Inf))
  set.seed(1)
  expect_message(r <- test_orderings(x, groups = g, B = 19), "1 of 3 covariates cannot be tested")
  expect_true(is.na(r$p.value[2]))
  expect_true(all(!is.na(r$p.value[-2])))
  # The one-group marker reaches the smallest p-value its null allows.
  expect_equal(r$p.value[1], 1 / (r$null.size[1] + 1))
})

test_that("one analysis breaks the same ties in every function, chunk and process", {
  set.seed(7)
  g <- rep(c("a", "b", "c"), c(5, 6, 4))
  x <- matrix(rpois(60 * 15, 0.7), 60, 15)
  set.seed(11)
  s <- score_orderings(x, groups = g)
  set.seed(11)
  r <- test_orderings(x, groups = g, B = 19, stability = 3)
  expect_identical(r$ordering, best_orderings(s)$ordering)
  expect_identical(r$score, best_orderings(s)$score)
  set.seed(11)
  expect_identical(score_orderings(x, groups = g, chunk_size = 7), s)
  set.seed(11)
  expect_identical(test_orderings(x, groups = g, B = 19, stability = 3, chunk_size = 7), r)
  set.seed(11)
  top <- top_orderings(x, groups = g, top = 1)
  expect_identical(top$ordering, best_orderings(s)$ordering)
  expect_identical(top$score, best_orderings(s)$score)
  set.seed(11)
  sup <- order_support(x, groups = g, B = 19)
  expect_identical(sup$ordering, unname(best_orderings(s)$ordering))
  # Another seed breaks them otherwise.
  set.seed(12)
  expect_false(identical(score_orderings(x, groups = g), s))
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  set.seed(11)
  expect_identical(test_orderings(x, groups = g, B = 19, stability = 3, chunk_size = 20), r)
})

test_that("ties = \"plain\" scores the values as they are, as taviccore() does", {
  set.seed(3)
  sizes <- c(3, 5, 4)
  x <- matrix(rpois(40 * 12, 1), 40, 12)
  g <- rep(1:3, sizes)
  seed_before <- .Random.seed
  s <- score_orderings(x, groups = g, ties = "plain")
  # No draw from R's generator.
  expect_identical(.Random.seed, seed_before)
  data <- lapply(1:3, function(i) t(apply(x[, g == i, drop = FALSE] + 0, 1, sort)))
  tab <- function(extra) {
    m <- matrix(NA_real_, 3, 5 + extra)
    for (i in 1:3) {
      n <- sizes[i]
      m[i, seq_len(n + extra)] <- if (extra == 0) log(seq_len(n) / (n + 1)) else log((n + 1 - 0:n) / (n + 1))
    }
    m
  }
  core <- taviccore(data, sizes, tab(0), tab(1), 3L, 5L, 40L, all_orderings(3), 0L)
  want <- Tavi:::log_zero_as_inf(matrix(unlist(core, use.names = FALSE), 40))
  attributes(s) <- list(dim = dim(s))
  expect_bits(s, want)
  expect_error(score_orderings(x, groups = g, ties = "average"), class = "tavi_error")
})

test_that("ties = \"either\" is the plain score with every tie broken in the ordering's favour", {
  # Counting the next group's values strictly below lets equal values sit in
  # either order. For one ordering that is the plain score of the data with
  # each tie broken towards the ordering: x * (k + 1) + the position of the
  # value's group, which keeps every order between distinct whole numbers.
  set.seed(5)
  sizes <- c(10, 10, 10, 10)
  g <- rep(1:4, sizes)
  x <- matrix(rpois(30 * 40, 0.8), 30, 40)
  x[1, ] <- 0
  x[2, ] <- c(rep(0, 30), 1:10)  # expressed in the last group only
  x[3, 5] <- NA
  seed_before <- .Random.seed
  s <- score_orderings(x, groups = g, ties = "either", na = "pass")
  expect_identical(.Random.seed, seed_before)  # nothing random
  perms <- all_orderings(4)
  favoured <- vapply(seq_len(nrow(perms)), function(p) {
    pos <- match(1:4, perms[p, ])
    score_orderings(x * 5 + rep(pos[g], each = 30), groups = g,
                    orderings = perms[p, , drop = FALSE], ties = "plain", na = "pass")[, 1]
  }, numeric(30))
  attributes(s) <- list(dim = dim(s))
  # Row 1 has no two different values: it keeps the plain rule, every
  # ordering impossible, where the tie-broken copy would not be.
  expect_true(all(s[1, ] == -Inf))
  expect_bits(s[-1, ], favoured[-1, ])
  # The one-group marker ties its six orderings with the last group last.
  b <- best_orderings(score_orderings(x, groups = g, ties = "either", na = "pass"))
  expect_identical(b$n_best[2], 6L)
  expect_match(b$ordering[2], "<4$")
  # Every function of the analysis scores the same way, in any chunk size.
  expect_identical(score_orderings(x, groups = g, ties = "either", na = "pass", chunk_size = 7),
                   score_orderings(x, groups = g, ties = "either", na = "pass"))
  set.seed(2)
  r <- suppressMessages(test_orderings(x, groups = g, ties = "either", na = "pass", B = 19))
  expect_identical(r$ordering, b$ordering)
  expect_identical(r$score, b$score)
  expect_true(is.na(r$p.value[1]))
  expect_equal(r$p.value[2], 1 / (r$null.size[2] + 1))
  top <- top_orderings(x, groups = g, ties = "either", na = "pass", top = 1)
  expect_identical(top$score, b$score)
  # Under a parallel plan the chunks come back as the core's lists, by
  # another compiled path than the in-place matrix: the same scores.
  sequential <- score_orderings(x, groups = g, ties = "either", na = "pass")
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  expect_identical(score_orderings(x, groups = g, ties = "either", na = "pass", chunk_size = 9),
                   sequential)
  set.seed(2)
  expect_identical(suppressMessages(test_orderings(x, groups = g, ties = "either", na = "pass",
                                                   B = 19, chunk_size = 9)), r)
})

test_that("ties = \"either\" gives the same scores through the search over orderings", {
  # From seven groups the best orderings come from the search, which counts
  # with the same rule.
  set.seed(8)
  g <- rep(1:7, each = 3)
  x <- matrix(rpois(6 * 21, 1), 6, 21)
  s <- score_orderings(x, groups = g, ties = "either")
  top <- top_orderings(x, groups = g, ties = "either", top = 2)
  b <- best_orderings(s)
  # Equal values tie many orderings up to rounding: the searched best is the
  # exhaustive one under the same rule for near ties.
  expect_true(any(b$n_best > 1L))
  for (col in c("ordering", "score", "margin", "n_best")) {
    expect_identical(top[[col]], b[[col]], info = col)
  }
  set.seed(3)
  r <- suppressMessages(test_orderings(x, groups = g, ties = "either", B = 9))
  expect_identical(r$ordering, b$ordering)
  expect_identical(r$score, b$score)
})

test_that("maxT's maximum runs over every covariate with data, untestable ones included", {
  # Four groups of sizes 2, 2, 2, 1: 630 relabellings, all enumerated, so the
  # adjusted p-values can be counted by hand. Many rows of normal noise have
  # no possible ordering, yet relabelled they score like the others.
  sizes <- c(2L, 2L, 2L, 1L)
  g <- rep(1:4, sizes)
  set.seed(31)
  x <- matrix(rnorm(12 * 7), 12)
  res <- suppressMessages(test_orderings(x, groups = g, B = 700, fwer = TRUE))
  expect_true(attr(res, "exact"))
  expect_true(any(is.na(res$p.value)))
  labels <- Tavi:::enumerate_relabellings(sizes)
  top <- vapply(seq_len(nrow(labels)), function(d) {
    s <- score_orderings(x, groups = labels[d, ], ties = "plain")
    max(s)
  }, 0)
  t_obs <- res$score
  floor <- t_obs - 1e-10 * pmax(1, abs(t_obs))
  want <- vapply(floor, function(f) sum(top >= f) / sum(top > -Inf), 0)
  want <- pmax(want, res$p.value)
  want[is.na(res$p.value)] <- NA
  expect_equal(res$fwer, want, tolerance = 1e-14)
  # The maximum over the testable covariates alone is smaller in some draws.
  testable <- !is.na(res$p.value)
  top_testable <- vapply(seq_len(nrow(labels)), function(d) {
    max(score_orderings(x[testable, , drop = FALSE], groups = labels[d, ], ties = "plain"))
  }, 0)
  expect_true(any(top_testable < top))
})

test_that("maxT holds the family-wise level where most covariates cannot be tested", {
  # Five groups of 2 under the complete null, 300 rows, 82 % of them
  # untestable: the maximum over the testable covariates alone gave any
  # fwer <= 0.10 in 9 of these 40 calls.
  g <- rep(LETTERS[1:5], each = 2)
  set.seed(32)
  hit <- vapply(1:40, function(r) {
    x <- matrix(rnorm(300 * 10), 300)
    res <- suppressMessages(test_orderings(x, groups = g, B = 199, fwer = TRUE))
    any(res$fwer <= 0.10, na.rm = TRUE)
  }, TRUE)
  expect_lte(mean(hit), 0.10)
})

test_that("stability and ties do not depend on the groups' names", {
  set.seed(33)
  g <- rep(c("A", "B", "C", "D"), each = 6)
  renamed <- c(A = "D", B = "C", C = "B", D = "A")[g]
  x <- matrix(rpois(40 * 24, rep(c(0.5, 0.7, 1, 1.4), each = 6 * 40)), 40)
  set.seed(34)
  a <- test_orderings(x, groups = g, B = 19, stability = 15)
  set.seed(34)
  b <- test_orderings(x, groups = renamed, B = 19, stability = 15)
  expect_identical(a$stability, b$stability)
  expect_identical(a$score, b$score)
  expect_true(any(a$n_best > 1 & a$stability > 0, na.rm = TRUE) || any(a$stability < 1))
  # The same orderings, read through the renaming.
  swap <- function(o) chartr("ABCD", "DCBA", o)
  set.seed(34)
  s1 <- score_orderings(x, groups = g)
  set.seed(34)
  s2 <- score_orderings(x, groups = renamed)
  s2 <- s2[, match(swap(colnames(s1)), colnames(s2))]
  attributes(s1) <- attributes(s2) <- list(dim = dim(s1))
  expect_identical(s1, s2)
})
