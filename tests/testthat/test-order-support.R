# order_support(): pairwise supports by pair relabellings, Holm within each
# covariate, and the settled relations as text.

# A plain R reference straight from the definition: the same random draws
# (B arrangements per pair, drawn pair after pair), the pair's two-group
# scores from score_orderings() on the two groups alone, the sequential
# p-value draw by draw, Holm by p.adjust(), the support by its formula.
support_reference <- function(data, groups, lpr, upr, B, seed, h = 10) {
  labels <- levels(groups)
  k <- length(labels)
  sizes <- as.vector(table(groups))
  pairs <- t(combn(k, 2))
  set.seed(seed)
  draws <- lapply(seq_len(nrow(pairs)), function(j) {
    start <- rep.int(1:2, sizes[pairs[j, ]])
    t(vapply(seq_len(B), function(b) sample(start), integer(length(start))))
  })
  pair_d <- function(a_vals, b_vals, ab) {
    s <- score_orderings(list(matrix(a_vals, 1), matrix(b_vals, 1)),
                         unname(lpr[ab]), unname(upr[ab]), orderings = rbind(1:2, 2:1))
    list(d = s[1, 1] - s[1, 2], size = max(1, max(abs(s[is.finite(s)]), 0)))
  }
  out <- matrix(NA_real_, nrow(data), nrow(pairs))
  dsign <- out
  for (c in seq_len(nrow(data))) {
    p <- numeric(nrow(pairs))
    for (j in seq_len(nrow(pairs))) {
      ab <- pairs[j, ]
      va <- data[c, groups == labels[ab[1]]]
      vb <- data[c, groups == labels[ab[2]]]
      obs <- pair_d(va, vb, ab)
      d <- if (abs(obs$d) <= 1e-10 * obs$size) 0 else obs$d
      target <- abs(d) - 1e-10 * obs$size
      pooled <- sort(c(va, vb))
      e <- 0
      p[j] <- NA
      for (b in seq_len(B)) {
        lab <- draws[[j]][b, ]
        ds <- pair_d(pooled[lab == 1], pooled[lab == 2], ab)$d
        e <- e + (is.na(ds) || abs(ds) >= target)
        if (e == h) {
          p[j] <- h / b
          break
        }
      }
      if (is.na(p[j])) p[j] <- (1 + e) / (B + 1)
      dsign[c, j] <- d
    }
    q <- p.adjust(p, "holm")
    out[c, ] <- ifelse(dsign[c, ] > 0, pmax(0.5, 1 - q),
                       ifelse(dsign[c, ] < 0, pmin(0.5, q), 0.5))
  }
  out
}

test_that("supports equal the plain reference, with unequal groups and ties", {
  set.seed(11)
  sizes <- c(A = 3, B = 5, C = 2, D = 4)
  groups <- factor(rep(names(sizes), sizes))
  x <- matrix(round(rnorm(12 * 14), 1), 12)
  x[1:6, groups == "D"] <- x[1:6, groups == "D"] + 3
  # Every value tied: with the default tables every ordering is impossible,
  # so the covariate has no best ordering and no supports.
  x[7, ] <- 1
  tab <- default_tables(sizes)
  set.seed(99)
  expect_message(res <- order_support(x, groups = groups, B = 40),
                 "^1 of 12 covariates cannot be tested: every ordering scores -Inf or NA. Their ordering, supports and partial are NA\n$",
                 class = "tavi_message_untestable")
  ref <- support_reference(x, groups, tab$lpr, tab$upr, B = 40, seed = 99)
  ref[7, ] <- NA
  expect_identical(unname(as.matrix(res[, 2:7])), ref)
  expect_true(is.na(res$ordering[7]) && is.na(res$partial[7]))
  expect_true(any(ref > 0.5 & ref < 1) && any(ref == 0.5))
})

test_that("the result: columns, best ordering, settled text, calibration", {
  set.seed(2)
  g <- factor(rep(c("A", "B", "C", "D"), each = 10))
  noise <- matrix(rnorm(150 * 40), 150)
  apart <- matrix(rnorm(60 * 40), 60)
  apart[, 31:40] <- apart[, 31:40] + 4
  full <- matrix(rnorm(60 * 40), 60) + matrix(rep(c(0, 3, 6, 9), each = 10), 60, 40,
                                              byrow = TRUE)
  x <- rbind(noise, apart, full)
  rownames(x) <- sprintf("g%03d", seq_len(nrow(x)))
  set.seed(3)
  res <- order_support(x, groups = g, B = 199)
  expect_identical(names(res), c("ordering", "A<B", "A<C", "A<D", "B<C", "B<D", "C<D",
                                 "partial"))
  expect_identical(rownames(res), rownames(x))
  # The best ordering: the first of those within the tie tolerance of the
  # best score.
  s <- score_orderings(x, groups = g)
  top <- apply(s, 1, function(v) which(v >= max(v) - 1e-10 * max(1, abs(max(v))))[1])
  expect_identical(res$ordering, colnames(s)[top])
  sup <- as.matrix(res[, 2:7])
  expect_true(all(sup >= 0 & sup <= 1))
  # Level: few noise rows settle any pair (at most 5 % in expectation).
  expect_lte(mean(res$partial[1:150] != ""), 0.10)
  # Power: the far group's pairs, and nothing else; all pairs of the full order.
  expect_gte(mean(res$partial[151:210] == "A<D, B<D, C<D"), 0.85)
  expect_gte(mean(res$partial[211:270] == "A<B, A<C, A<D, B<C, B<D, C<D"), 0.85)
  # The text is the supports read at the level, both ways round.
  flipped <- order_support(x[211:215, ], groups = factor(rep(c("D", "C", "B", "A"), each = 10)),
                           B = 199)
  expect_identical(flipped$partial[1], "B<A, C<A, D<A, C<B, D<B, D<C")
  loose <- order_support(x[1:150, ], groups = g, B = 199, level = 0.45)
  expect_gt(mean(loose$partial != ""), mean(res$partial[1:150] != ""))
  text <- Tavi:::settled_text(rbind(c(0.97, 0.5, 0.02), c(0.5, 0.5, 0.5), c(NA, 1, 0)),
                              0.05, c("x", "y", "z"), Tavi:::group_pairs(3))
  expect_identical(text, c("x<y, z<y", "", "x<z, z<y"))
})

test_that("the same seed gives the same result under chunk sizes (two plans: test-plans.R)", {
  e <- tavi_example
  x <- e$data[1:60, ]
  run <- function(chunk_size) {
    set.seed(5)
    order_support(x, groups = e$groups, B = 99, chunk_size = chunk_size)
  }
  ref <- run(NULL)
  expect_identical(run(7), ref)
  expect_identical(run(1), ref)
  # A list of group matrices reads its pairs from its own matrices.
  by_group <- lapply(split(seq_along(e$groups), e$groups), function(j) x[, j])
  set.seed(5)
  expect_identical(order_support(by_group, B = 99, chunk_size = 9), ref)
  set.seed(6)
  expect_false(identical(order_support(x, groups = e$groups, B = 99), ref))
})

test_that("untestable covariates and missing values are NA, and counted", {
  e <- tavi_example
  x <- e$data[1:5, ]
  impossible <- lapply(table(e$groups), function(n) rep(-Inf, n))
  expect_message(res <- order_support(x, impossible, groups = e$groups, B = 19),
                 "^5 of 5 covariates cannot be tested", class = "tavi_message_untestable")
  # One wording with test_orderings(), from one helper.
  said <- function(expr) tryCatch(expr, tavi_message_untestable = conditionMessage)
  tested <- said(test_orderings(x, impossible, groups = e$groups, B = 19))
  expect_identical(tested, said(Tavi:::message_untestable(
    5, 5, "ordering, p.value, q.value", ", and they take no part in the q-values")))
  expect_identical(sub("ordering, .*", "", said(order_support(x, impossible, groups = e$groups, B = 19))),
                   sub("ordering, .*", "", tested))
  expect_true(all(is.na(res$ordering)) && all(is.na(res$partial)) &&
                all(is.na(as.matrix(res[, 2:7]))))
  x[2, 3] <- NA
  expect_error(order_support(x, groups = e$groups), class = "tavi_error_missing")
  res <- order_support(x, groups = e$groups, B = 19, na = "na")
  expect_true(all(is.na(unlist(res[2, ]))))
  expect_false(anyNA(unlist(res[-2, ])))
  expect_error(order_support(x, groups = e$groups, na = "na", level = 0.5),
               class = "tavi_error_argument")
  # The label vectors of B draws per pair count before any work.
  withr::local_options(tavi.max_memory = 1e6)
  expect_error(order_support(x, groups = e$groups, na = "na", B = 1e5),
               "with 100000 relabellings per pair would take 36.0 MB", class = "tavi_error_too_large")
})

test_that("the best orderings are scored in batches that fit tavi.max_memory", {
  # 8 groups of 2: 40320 orderings, whose full matrix for 300 covariates
  # (96.8 MB) score_orderings() refuses at 60 MB. order_support() must not
  # build it however large its chunks.
  set.seed(4)
  x <- matrix(rnorm(300 * 16), 300)
  # Noise on 8 groups of 2 has hardly ever a possible ordering (?default_tables):
  # a third of the rows get their groups well apart.
  x[1:100, ] <- x[1:100, ] + matrix(rep(3 * (0:7), each = 2), 100, 16, byrow = TRUE)
  g <- factor(rep(LETTERS[1:8], each = 2))
  run <- function(limit, chunk_size) {
    withr::local_options(tavi.max_memory = limit)
    set.seed(8)
    suppressMessages(order_support(x, groups = g, B = 9, chunk_size = chunk_size))
  }
  withr::local_options(tavi.max_memory = 60e6)
  expect_error(score_orderings(x, groups = g), class = "tavi_error_too_large")
  most <- 0
  record <- function(ncov, perms) most <<- max(most, as.double(ncov) * nrow(perms))
  trace("core_scores", tracer = bquote(.(record)(ncov, perms)), print = FALSE,
        where = asNamespace("Tavi"))
  on.exit(untrace("core_scores", where = asNamespace("Tavi")), add = TRUE)
  small <- run(60e6, 300)
  # 32 bytes a score at the peak of a batch (SUPPORT_CELL_BYTES).
  expect_lte(32 * most, 60e6)
  most <- 0
  small_chunks <- run(5e6, 300)
  expect_lte(32 * most, 5e6)
  # The batches change nothing: the same result as without a limit.
  expect_identical(small, run(Inf, 300))
  expect_identical(small_chunks, small)
  expect_gte(sum(small$ordering == "A<B<C<D<E<F<G<H", na.rm = TRUE), 60)
  # Below what the result itself takes, the call refuses before any work.
  # (Here the matrix of all orderings, sized first, is already too large.)
  expect_error(run(2e5, 300), "the supports of 300 covariates x 28 pairs|all_orderings\\(8\\)",
               class = "tavi_error_too_large")
})

# Runs in a child R process: order_support() on 2000 covariates in chunks of
# 20, step() at each step of progress (one pair of one chunk; see
# interrupt_child_call()); then a small call whose result must be the same
# as before the long one.
support_child <- function(step) {
  options(progressr.enable = TRUE)
  e <- Tavi::tavi_example
  x <- e$data[rep(1:300, length.out = 2000), ]
  set.seed(1)
  expected <- Tavi::order_support(x[1:30, ], groups = e$groups, B = 49)
  cond <- tryCatch({
    withCallingHandlers(
      Tavi::order_support(x, groups = e$groups, B = 49, chunk_size = 20),
      progression = function(p) if (identical(p$type, "update")) step())
    NULL
  }, interrupt = identity, error = identity)
  set.seed(1)
  again <- Tavi::order_support(x[1:30, ], groups = e$groups, B = 49)
  list(cond = cond, same = identical(again, expected))
}

test_that("an interrupt ends the call as R's interrupt, and the next call works", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("progressr")
  # The child waits at its second step until the interrupt has been sent,
  # with most of the 600 steps still to come.
  out <- interrupt_child_call(support_child, lines = 2L, timeout = 30)
  expect_s3_class(out$result$cond, "interrupt")
  expect_lt(out$lines, 600L)
  expect_true(out$result$same)
})
