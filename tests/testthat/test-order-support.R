# order_support(): the screen, the rank-sum pair test on each covariate's
# own relabellings, Holm at the stage-wise level, the supports and settled
# text, and the best ordering that agrees with them.

# A plain R reference straight from the definition, for ties = "plain"
# (tied values keep their ties and share midranks). The screen by
# kruskal.test() and p.adjust(); each pair's normal-score sum from qnorm()
# of the ranks; its null sums drawn for one covariate and one pair at a
# time, all B of them,
# from the compiled stream (the only piece shared with the code under test,
# tested on its own below); the sequential p-value draw by draw; Holm by
# p.adjust(); the orderings from score_orderings() over all of them.
support_reference <- function(data, groups, screen, level, B, seed, lpr = NULL, upr = NULL) {
  labels <- levels(groups)
  k <- length(labels)
  sizes <- as.vector(table(groups))
  pairs <- t(combn(k, 2))
  npair <- nrow(pairs)
  ncov <- nrow(data)
  set.seed(seed)
  key <- sample.int(.Machine$integer.max, 2L)
  if (identical(screen, "none")) {
    p_screen <- rep(NA_real_, ncov)
    passed <- rep(TRUE, ncov)
    scale <- 1
  } else {
    p_screen <- apply(data, 1, function(v) kruskal.test(v, groups)$p.value)
    q_screen <- p.adjust(p_screen, "BH")
    passed <- q_screen <= level
    scale <- ncov / sum(passed)
  }
  alpha <- if (identical(screen, "none")) level else level * sum(passed) / ncov
  if (is.null(B)) B <- ceiling(10 * npair / alpha)
  scores <- score_orderings(data, lpr, upr, groups = groups, ties = "plain")
  perms <- attr(scores, "orderings")
  pos <- t(apply(perms, 1, order))
  top <- function(v) {
    if (!any(v > -Inf)) return(NA_integer_)
    which(v >= ref_tie_floor(max(v)))[1]
  }
  support <- matrix(NA_real_, ncov, npair)
  ordering <- best <- rep(NA_character_, ncov)
  cycle <- logical(ncov)
  for (c in seq_len(ncov)) {
    best[c] <- colnames(scores)[top(scores[c, ])]
    ordering[c] <- best[c]
    if (!passed[c]) next
    p <- d <- numeric(npair)
    for (j in seq_len(npair)) {
      va <- data[c, groups == labels[pairs[j, 1]]]
      vb <- data[c, groups == labels[pairs[j, 2]]]
      v <- c(va, vb)
      na <- length(va)
      N <- length(v)
      # Normal scores: qnorm(i / (N + 1)) at rank i, ties sharing the mean.
      q <- qnorm(seq_len(N) / (N + 1))
      sorted <- sort(v)
      at_sorted <- vapply(sorted, function(u) mean(q[sorted == u]), numeric(1))
      score <- at_sorted[match(v, sorted)]
      centre <- na * mean(score)
      d[j] <- centre - sum(score[seq_len(na)])
      target <- abs(d[j]) - 1e-10 * sum(abs(score))
      null <- Tavi:::score_sum_null(matrix(at_sorted, 1), as.integer(c(na, N - na)), key,
                                    as.integer(c), as.integer((seq_len(B) - 1) * npair + j))
      e <- 0
      p[j] <- NA
      for (b in seq_len(B)) {
        e <- e + (abs(centre - null[b]) >= target)
        if (e == 10) {
          p[j] <- 10 / b
          break
        }
      }
      if (is.na(p[j])) p[j] <- (1 + e) / (B + 1)
    }
    q <- pmin(1, p.adjust(p, "holm") * scale)
    support[c, ] <- ifelse(d > 0, pmax(0.5, 1 - q), ifelse(d < 0, pmin(0.5, q), 0.5))
    settled <- support[c, ] >= 1 - level | support[c, ] <= level
    low <- ifelse(d > 0, pairs[, 1], pairs[, 2])[settled]
    high <- ifelse(d > 0, pairs[, 2], pairs[, 1])[settled]
    agree <- apply(pos, 1, function(ps) all(ps[low] < ps[high]))
    if (!any(agree)) {
      cycle[c] <- TRUE
      ordering[c] <- NA
    } else {
      v <- scores[c, ]
      v[!agree] <- -Inf
      ordering[c] <- colnames(scores)[top(v)]
    }
  }
  list(support = support, ordering = ordering, best = best, cycle = cycle, passed = passed,
       B = B)
}

test_that("the result equals the plain reference, with and without the screen", {
  set.seed(11)
  sizes <- c(A = 3, B = 5, C = 2, D = 4)
  groups <- factor(rep(names(sizes), sizes))
  x <- matrix(round(rnorm(16 * 14), 1), 16)
  x[1:8, groups == "D"] <- x[1:8, groups == "D"] + 3
  x[9:12, ] <- x[9:12, ] + matrix(rep(c(0, 2, 4, 6)[as.integer(groups)], 4), 4, byrow = TRUE)
  # Settled relations that no ordering with the default tables can score:
  # every value tied but one.
  x[13, ] <- 1
  x[13, groups == "A"] <- 5
  # Rising tables drawn at random: best orderings that settled pairs often
  # contradict.
  set.seed(4)
  tab <- default_tables(sizes)
  random <- list(lpr = lapply(tab$lpr, function(v) sort(log(runif(length(v))))),
                 upr = lapply(tab$upr, function(v) sort(log(runif(length(v))), decreasing = TRUE)))
  cases <- list(list(screen = "none", level = 0.2, B = 150L, seed = 99, tab = tab),
                list(screen = "kruskal", level = 0.25, B = NULL, seed = 7, tab = tab),
                list(screen = "none", level = 0.3, B = 100L, seed = 3, tab = random))
  differ <- 0
  for (cs in cases) {
    set.seed(cs$seed)
    res <- suppressMessages(order_support(x, cs$tab$lpr, cs$tab$upr, groups = groups, B = cs$B,
                                          level = cs$level, screen = cs$screen, ties = "plain"))
    ref <- support_reference(x, groups, cs$screen, cs$level, cs$B, cs$seed, cs$tab$lpr,
                             cs$tab$upr)
    expect_identical(unname(as.matrix(res[, 3:8])), ref$support, label = cs$screen)
    expect_identical(res$ordering, ref$ordering)
    expect_identical(res$best, ref$best)
    expect_identical(res$cycle, ref$cycle)
    expect_identical(res$passed, ref$passed)
    expect_identical(attr(res, "B"), as.integer(ref$B))
    # Both ways of a pair, open pairs and agreeing orderings unlike the best.
    expect_true(any(ref$support > 0.5 & ref$support < 1, na.rm = TRUE))
    differ <- differ + sum(res$ordering != res$best, na.rm = TRUE)
  }
  expect_gt(differ, 0)
})

test_that("the compiled rank sums: midranks by group, ties, and kruskal.test() bit for bit", {
  set.seed(3)
  sizes <- c(A = 4L, B = 7L, C = 5L)
  g <- factor(rep(names(sizes), sizes))
  x <- rbind(matrix(rnorm(20 * 16), 20), matrix(rpois(20 * 16, 1.5), 20), rep(2, 16))
  x[41, 1] <- 3
  input <- Tavi:::prepare_input(x, g, 1L, FALSE)
  pooled <- Tavi:::pool_chunk(input, 1L, nrow(x))
  s <- Tavi:::rank_sums(pooled$pooled, pooled$order, sizes)
  ref <- t(apply(x, 1, function(v) {
    r <- rank(v)
    tie <- table(v)
    c(tapply(r, g, sum), sum(tie^3 - tie))
  }))
  expect_identical(s, unname(ref))
  kw <- apply(x, 1, function(v) kruskal.test(v, g)$p.value)
  expect_identical(Tavi:::kruskal_pvalues(input, logical(nrow(x))), unname(kw))
  # A missing value makes its row NA; every value tied makes no p-value.
  x[2, 3] <- NA
  input <- Tavi:::prepare_input(x, g, 1L, FALSE)
  pooled <- Tavi:::pool_chunk(input, 1L, nrow(x))
  s <- Tavi:::rank_sums(pooled$pooled, pooled$order, sizes)
  expect_true(all(is.na(s[2, ])) && !anyNA(s[-2, ]))
  p <- Tavi:::kruskal_pvalues(input, logical(nrow(x)))
  expect_true(is.na(p[2]) && !anyNA(p[-2]))
  expect_true(is.na(Tavi:::kruskal_pvalues(Tavi:::prepare_input(rbind(rep(1, 16)), g, 1L, FALSE),
                                           FALSE)))
})

test_that("the pair null: uniform over the relabellings, each covariate its own stream", {
  # 2 and 4 values: 15 relabellings, sums of the first group 3..11.
  pooled <- matrix(c(1, 2, 3, 4, 5, 6), 1)
  seed <- c(42L, 7L)
  w <- Tavi:::score_sum_null(pooled, c(2L, 4L), seed, 5L, seq_len(30000L))
  exact <- table(factor(combn(6, 2, sum), levels = 3:11)) / 15
  seen <- table(factor(w, levels = 3:11)) / 30000
  expect_lt(max(abs(seen - exact)), 0.01)
  # The larger group first: its sum is the rest.
  w2 <- Tavi:::score_sum_null(pooled, c(4L, 2L), seed, 5L, seq_len(30000L))
  expect_identical(table(factor(21 - w2, levels = 3:11)) / 30000, seen)
  # A covariate's draws depend on its number and the draw alone, not on
  # the rows beside it; another number, another draw or another seed differ.
  set.seed(1)
  rows <- t(apply(matrix(round(rnorm(50 * 9), 1), 50), 1, sort))
  all <- Tavi:::score_sum_null(rows, c(3L, 6L), seed, 101:150, 1:40)
  part <- Tavi:::score_sum_null(rows[c(7, 3), ], c(3L, 6L), seed, c(107L, 103L), c(5L, 9L))
  expect_identical(part, all[c(7, 3), c(5, 9)])
  expect_false(identical(Tavi:::score_sum_null(rows, c(3L, 6L), seed, 102:151, 1:40), all))
  expect_false(identical(Tavi:::score_sum_null(rows, c(3L, 6L), seed + 1L, 101:150, 1:40), all))
  expect_true(all(is.na(Tavi:::score_sum_null(matrix(c(1, NA), 1), c(1L, 1L), seed, 1L, 1:2))))
  # The normal scores of sorted rows: qnorm(i / (N + 1)), ties sharing the
  # mean, NA rows where a value is missing.
  sorted <- rbind(c(1, 2, 2, 2, 5), c(3, 3, 4, 7, 7), c(1, 2, 3, 4, NA))
  q <- qnorm(1:5 / 6)
  expect_equal(Tavi:::normal_scores(sorted),
               rbind(c(q[1], rep(mean(q[2:4]), 3), q[5]), rep(c(mean(q[1:2]), q[3], mean(q[4:5])), c(2, 1, 2)),
                     rep(NA, 5)), tolerance = 1e-15)
  expect_identical(Tavi:::normal_scores(sorted[1:2, ])[1, c(1, 5)], q[c(1, 5)])
})

test_that("the pair test is symmetric: a small group below or above is settled alike", {
  set.seed(12)
  g <- factor(rep(c("A", "B"), c(3, 30)))
  x <- matrix(rnorm(300 * 33), 300)
  below <- x
  below[, 1:3] <- below[, 1:3] - 2
  above <- x
  above[, 1:3] <- above[, 1:3] + 2
  settled <- function(y) mean(order_support(y, groups = g, screen = "none")$partial != "")
  s_below <- settled(below)
  s_above <- settled(above)
  expect_gte(min(s_below, s_above), 0.7)
  expect_lt(abs(s_below - s_above), 0.1)
})

test_that("screens: a test_orderings() result, p-values matched by name, and their errors", {
  set.seed(2)
  g <- factor(rep(c("A", "B", "C", "D"), each = 8))
  x <- matrix(rnorm(40 * 32), 40)
  x[1:10, 25:32] <- x[1:10, 25:32] + 3
  rownames(x) <- sprintf("g%02d", 1:40)
  p <- apply(x, 1, function(v) kruskal.test(v, g)$p.value)
  set.seed(1)
  inside <- order_support(x, groups = g)
  set.seed(1)
  given <- order_support(x, groups = g, screen = rev(p))
  expect_identical(given[, 1:10], inside[, 1:10])
  expect_identical(attr(given, "screen"), "given")
  expect_true(all(inside$passed[1:10]) && sum(inside$passed[11:40]) <= 2)
  expect_true(all(inside$partial[!inside$passed] == ""))
  expect_true(all(is.na(as.matrix(inside[!inside$passed, 3:8]))))
  set.seed(3)
  tested <- test_orderings(x, groups = g, B = 199)
  res <- order_support(x, groups = g, screen = tested)
  expect_identical(res$screen.q, p.adjust(tested$p.value, "BH"))
  # Without the screen every covariate is tested at the level on its own.
  none <- order_support(x, groups = g, screen = "none")
  expect_true(all(none$passed) && all(is.na(none$screen.q)))
  bad <- list(p[1:39], c(p[-1], other = 0.5), unname(p)[1:39], c(p[1:39], p[1]),
              replace(p, 3, 1.5), matrix(p), list(p))
  for (s in bad) expect_error(order_support(x, groups = g, screen = s), class = "tavi_error_screen")
  expect_error(order_support(x, groups = g, screen = "kw"), class = "tavi_error_argument")
  # Unnamed p-values are taken in the covariates' order.
  set.seed(1)
  expect_identical(order_support(x, groups = g, screen = unname(p))[, 1:10], inside[, 1:10])
})

test_that("settled relations that form a cycle are no order; orderings never contradict", {
  # Efron's dice: each die beats the next two times in three, and the last
  # beats the first.
  dice <- list(A = c(4, 4, 4, 4, 0, 0), B = c(3, 3, 3, 3, 3, 3), C = c(6, 6, 2, 2, 2, 2),
               D = c(5, 5, 5, 1, 1, 1))
  set.seed(5)
  g <- factor(rep(names(dice), each = 300))
  x <- t(replicate(20, unlist(lapply(dice, function(d) sample(d, 300, replace = TRUE)))))
  res <- suppressMessages(order_support(x, groups = g, screen = "none"))
  expect_gte(sum(res$cycle), 15)
  expect_true(all(is.na(res$ordering[res$cycle]) & is.na(res$partial[res$cycle])))
  expect_false(anyNA(res$best))
  # No ordering shown contradicts a relation settled beside it.
  set.seed(6)
  g4 <- factor(rep(c("A", "B", "C", "D"), c(6, 9, 7, 5)))
  y <- matrix(rnorm(200 * 27), 200) + matrix(rep(c(0, 1.5, 0.7, 2.5)[as.integer(g4)], 200), 200,
                                              byrow = TRUE)
  y[1:100, ] <- y[1:100, sample(27)]
  set.seed(1)
  tab <- default_tables(groups = g4)
  lpr <- lapply(tab$lpr, function(v) sort(log(runif(length(v)))))
  upr <- lapply(tab$upr, function(v) sort(log(runif(length(v))), decreasing = TRUE))
  out <- order_support(y, lpr, upr, groups = g4, screen = "none")
  rel <- strsplit(out$partial, ", ", fixed = TRUE)
  contradicts <- mapply(function(o, r) {
    if (is.na(o) || !length(r)) return(FALSE)
    at <- match(strsplit(o, "<", fixed = TRUE)[[1]], levels(g4))
    pos <- order(at)
    any(vapply(strsplit(r, "<", fixed = TRUE), function(ab) {
      pos[match(ab[1], levels(g4))] > pos[match(ab[2], levels(g4))]
    }, logical(1)))
  }, out$ordering, rel)
  expect_identical(sum(contradicts), 0L)
  expect_gt(sum(nzchar(out$partial)), 50)
  expect_gt(sum(out$ordering != out$best, na.rm = TRUE), 0)
  # Orderings that none of the settled relations allow: no agreeing one.
  rising <- matrix(rnorm(5 * 27), 5) + matrix(rep(3 * as.integer(g4), 5), 5, byrow = TRUE)
  few <- order_support(rising, groups = g4, screen = "none", orderings = rbind(4:1, c(1, 2, 4, 3)))
  expect_identical(few$partial, rep("A<B, A<C, A<D, B<C, B<D, C<D", 5))
  expect_true(all(is.na(few$ordering)) && !any(few$cycle))
  expect_false(anyNA(few$best))
})

test_that("the text is the supports read at the level", {
  text <- Tavi:::settled_text(rbind(c(0.97, 0.5, 0.02), c(0.5, 0.5, 0.5), c(NA, 1, 0)),
                              0.05, c("x", "y", "z"), Tavi:::group_pairs(3))
  expect_identical(text, c("x<y, z<y", "", "x<z, z<y"))
  pairs <- Tavi:::group_pairs(3)
  expect_identical(Tavi:::acyclic(rbind(c(1, 1, 1), c(1, -1, 1), c(0, 0, 0), c(1, 0, 1)), pairs, 3),
                   c(TRUE, FALSE, TRUE, TRUE))
})

test_that("the same seed gives the same result under chunk sizes (two plans: test-plans.R)", {
  e <- tavi_example
  x <- e$data[1:60, ]
  run <- function(chunk_size) {
    set.seed(5)
    order_support(x, groups = e$groups, chunk_size = chunk_size)
  }
  ref <- run(NULL)
  expect_true(any(nzchar(ref$partial)))
  expect_identical(run(7), ref)
  expect_identical(run(1), ref)
  # A list of group matrices reads its pairs from its own matrices.
  by_group <- lapply(split(seq_along(e$groups), e$groups), function(j) x[, j])
  set.seed(5)
  expect_identical(order_support(by_group, chunk_size = 9), ref)
  # A covariate's relabellings are its own (its row number keys them): the
  # first 30 rows alone give what they give beside 30 more.
  none <- function(rows, seed) {
    set.seed(seed)
    order_support(x[rows, ], groups = e$groups, screen = "none", B = 199)
  }
  expect_identical(none(1:30, 5)[, 3:8], none(1:60, 5)[1:30, 3:8])
  expect_false(identical(none(1:30, 6), none(1:30, 5)))
})

test_that("untestable covariates and missing values are NA, and counted", {
  e <- tavi_example
  x <- e$data[1:5, ]
  impossible <- lapply(table(e$groups), function(n) rep(-Inf, n))
  expect_message(res <- order_support(x, impossible, groups = e$groups, screen = "none", B = 199),
                 "^5 of 5 covariates cannot be tested", class = "tavi_message_untestable")
  # One wording with test_orderings(), from one helper.
  said <- function(expr) tryCatch(expr, tavi_message_untestable = conditionMessage)
  tested <- said(test_orderings(x, impossible, groups = e$groups, B = 19))
  expect_identical(sub(" Their .*", "", said(order_support(x, impossible, groups = e$groups))),
                   sub(" Their .*", "", tested))
  # No ordering, but the rank test of the pairs does not need one.
  expect_true(all(is.na(res$ordering)) && all(is.na(res$best)))
  expect_false(anyNA(as.matrix(res[, 3:8])))
  x[2, 3] <- NA
  expect_error(order_support(x, groups = e$groups), class = "tavi_error_missing")
  res <- order_support(x, groups = e$groups, na = "na")
  expect_true(all(is.na(unlist(res[2, c(1:10, 12)]))) && !res$passed[2])
  expect_false(anyNA(unlist(res[-2, c(1:2, 9:10)])))
  expect_error(order_support(x, groups = e$groups, na = "na", level = 0.5),
               class = "tavi_error_argument")
  # Too few relabellings for Holm's first step: said, not passed off as
  # nothing settled.
  expect_warning(order_support(x, groups = e$groups, na = "na", screen = "none", B = 19),
                 "with 19 relabellings per pair the smallest p-value is 0.05, above 0.00833",
                 class = "tavi_warning_resolution")
  expect_silent(order_support(x, groups = e$groups, na = "na", screen = "none", B = 120))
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
  # The largest batch scored (tavi.internal.batch_record).
  record <- new.env()
  record$most <- 0
  withr::local_options(list(tavi.internal.batch_record = record))
  small <- run(60e6, 300)
  # 32 bytes a score at the peak of a batch (FOLD_SCORE_BYTES).
  expect_lte(Tavi:::FOLD_SCORE_BYTES * record$most, 60e6)
  record$most <- 0
  small_chunks <- run(5e6, 300)
  expect_lte(Tavi:::FOLD_SCORE_BYTES * record$most, 5e6)
  # The batches change nothing: the same result as without a limit.
  expect_identical(small, run(Inf, 300))
  expect_identical(small_chunks, small)
  expect_gte(sum(small$best == "A<B<C<D<E<F<G<H", na.rm = TRUE), 60)
  # Below what the result itself takes, the call refuses before any work.
  # (Here the matrix of all orderings, sized first, is already too large.)
  expect_error(run(2e5, 300), "the supports of 300 covariates x 28 pairs|all_orderings\\(8\\)",
               class = "tavi_error_too_large")
})

