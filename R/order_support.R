# order_support(): which relations between a covariate's groups the data
# settle, with an error rate that holds over the whole call, and the best
# ordering that agrees with them.
#
# Stage-wise. A claim made for thousands of covariates needs a genome-wide
# error rate, so pairs are tested only in covariates that pass a screen:
# Benjamini-Hochberg at `level` over the screen's p-values of the m screened
# covariates, R of them passing. Within a passed covariate the pairs are one
# family, adjusted by Holm's method and settled at level x R / m. A passed
# covariate is a false discovery when its groups are all alike or when any
# of its settled relations is false; the expected share of false ones among
# the R stays at or below `level` (the screen's BH holds it for covariates
# whose groups are alike, the Holm step at level R / m for the others: see
# tools/order-support.R, and tools/README.md for the figures). The screen is
# a Kruskal-Wallis test by default (screen_pvalues()), or the p-values of
# any test the user brings; screen = "none" tests every covariate at `level`
# on its own, as a per-covariate error rate.
#
# The pair statistic. For a pair a, b it is the normal-score sum of a among
# the two groups' pooled values: rank i of N scores qnorm(i / (N + 1)), ties
# sharing the mean of their scores (normal_scores()), centred on its mean,
# D_ab = n_a mean(s) - sum of a's scores, positive when a's values lie lower
# (a before b); the two-sided p-value counts relabellings of the pair with
# |D*| >= |D|. The score's own pair difference S(a<b) - S(b<a) was lopsided
# when sizes differ: its chain ends weigh the two groups' extremes unequally,
# so 3 observations 2 SD below 30 were settled in no row of 1000, 2 SD above
# in 89 % (pairwise Wilcoxon: 81 % and 82 %). A rank statistic is symmetric
# in the two groups; the normal scores settle as many pairs as pairwise
# Wilcoxon tests on location designs, where a rank sum with estimated
# p-values settled a few fewer (tools/order-support.R).
#
# Relabellings. A covariate's relabelling d of pair j comes from the
# counter-based stream of (seed, covariate, (d - 1) x pairs + j) of
# src/relabel.cpp, the seed drawn once from R's generator at the start: each
# covariate has its own relabellings, whichever chunk or process makes them,
# so after set.seed() the result is the same, bit for bit, under any plan
# and chunk size. Their number adapts to the level the pairs are settled at:
# enough that SUPPORT_EXCEEDANCES relabellings reaching the data still give
# a p-value below the first Holm step (support_draws()). Draws stop early
# once a pair has SUPPORT_EXCEEDANCES relabellings at least as extreme as
# the data (Besag and Clifford's sequential p-value, h / L for a stop after L
# draws, else (1 + e) / (B + 1)): valid as it stands, and the many pairs
# that are nowhere near settled take a few dozen draws.
#
# The ordering. `ordering` is the best-scoring ordering among those that
# agree with every settled relation, scored exactly over just those
# orderings; `best` is the best of all. Settled relations that form a cycle
# agree with no ordering: `cycle` says so and neither `ordering` nor
# `partial` pretends to an order.

# h of the sequential p-value: p = h / L at the stop. 10 gives p-values of
# noise pairs within about a third of their value after 10 / p draws.
SUPPORT_EXCEEDANCES <- 10L
# Relative tolerance of |D*| >= |D|, on the sum of the row's absolute
# scores: sums of the same scores in another order differ by far less.
SUPPORT_TOLERANCE <- 1e-10
# Relabelled score sums per compiled call while drawing: enough to make the
# call's overhead small, few enough to stop soon after a pair is decided.
SUPPORT_CELLS <- 65536L
# The most relabellings per pair the adaptive number takes: a pair of
# 10^6 draws costs about 0.1 s, and the level a call needs more than that
# for is below 10 / 10^7 per pair.
SUPPORT_MAX_DRAWS <- 1e7
# Seconds one relabelled score sum takes (measured: about 50 ns for a pair
# of 19 and 36), for the default chunk size.
SUPPORT_DRAW_SECONDS <- 5e-8
# Bytes a batch of ordering scores takes at its peak, per score: the core's
# pieces, their matrix and the comparisons of the fold into the top list
# (measured: 3.6 doubles a score, at 300 covariates x 6990 orderings).
SUPPORT_CELL_BYTES <- 32

# Rough seconds per covariate: its best ordering scored once, and for the
# share `passed` of covariates that pass the screen up to `draws` relabelled
# score sums per pair (SUPPORT_DRAW_SECONDS each; pairs nowhere near settled
# stop far sooner).
support_cost <- function(sizes, nperm, npair, passed, draws) {
  score_cost(sizes, nperm) + npair * passed * draws * SUPPORT_DRAW_SECONDS
}

order_support <- function(data, lpr, upr, groups = NULL, orderings = NULL, B = NULL,
                          level = 0.05, screen = "kruskal", chunk_size = NULL,
                          na = c("error", "pass", "na"), ties = c("random", "either", "plain"),
                          verbose = FALSE, assay = 1L) {
  na <- check_choice(na, c("error", "pass", "na"), "`na`")
  ties <- check_ties(ties)
  verbose <- check_verbose(verbose)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay),
                     ties = ties)
  ok <- is.numeric(level) && length(level) == 1L && !is.na(level) && level > 0 && level < 0.5
  if (!ok) {
    tavi_stop("argument", "`level` must be one number above 0 and below 0.5", arg = "`level`")
  }
  input <- job$input
  perms <- job$perms
  k <- length(input$labels)
  pairs <- group_pairs(k)
  npair <- nrow(pairs)
  if (!is.null(B)) B <- as.integer(check_whole(B, "`B`", min = 1, max = .Machine$integer.max %/% max(npair, 1L)))
  if (nrow(perms) == 0L) {
    tavi_stop("orderings", "`orderings` has no rows: the statistic needs at least one ordering", arg = "`orderings`")
  }
  ncov <- input$ncov
  sizes <- as.integer(input$sizes)
  skip <- seq_len(ncov) %in% job$missing_rows
  screened <- screen_pvalues(screen, input, skip)
  # The screen: BH at `level` over the covariates it has a p-value for.
  tested <- !is.na(screened$p) & !skip
  m <- sum(tested)
  q_screen <- rep(NA_real_, ncov)
  if (m > 0L) q_screen[tested] <- stats::p.adjust(screened$p[tested], "BH")
  passed <- tested & q_screen <= level
  if (screened$kind == "none") passed <- !skip
  R <- sum(passed)
  # The level of each passed covariate's family of pairs.
  family_level <- if (screened$kind == "none") level else level * R / max(m, 1L)
  draws <- support_draws(family_level, npair, B)
  # With too few relabellings no pair could pass Holm's first step: say so
  # rather than report nothing settled as if the data said it.
  if (R > 0L && npair > 0L && 1 / (draws + 1) > family_level / npair) {
    warning(warningCondition(
      sprintf("with %s relabellings per pair the smallest p-value is %s, above %s (the level of each covariate's pairs, %s, over %d pairs): no pair can be settled. %s",
              format(draws, big.mark = ",", scientific = FALSE), format(signif(1 / (draws + 1), 3)),
              format(signif(family_level / npair, 3)), format(signif(family_level, 3)), npair,
              if (is.null(B)) sprintf("The number is capped at %s; use a larger `level` or a screen that passes more covariates",
                                      format(SUPPORT_MAX_DRAWS, big.mark = ",", scientific = FALSE))
              else "Use a larger `B`, or B = NULL to let the call choose"),
      class = "tavi_warning_resolution"))
  }

  chunk_size <- if (is.null(chunk_size)) {
    # A covariate holds its rows and their copies and its top list; the
    # orderings' scores come in batches bounded below, and a passed
    # covariate's pairs take up to `draws` score sums each.
    default_chunk_size(ncov, support_cost(sizes, nrow(perms), npair, R / max(ncov, 1), draws),
                       8 * 3 * sum(sizes) + 16 * TIE_DEPTH)
  } else {
    check_chunk_size(chunk_size)
  }
  held <- 8 * as.double(ncov) * (4 * npair + 8)
  # The best ordering of a chunk's covariates comes from a running top list
  # fed a batch of orderings at a time (score_best()): at most ORDERING_CELLS
  # scores at once, as in test_orderings(), and fewer where the memory left
  # beside the rest is smaller, down to one ordering per batch.
  room <- memory_limit() - held - core_work_bytes(sizes)
  cells <- min(ORDERING_CELLS, max(1, floor(room / SUPPORT_CELL_BYTES)))
  chunk_n <- min(chunk_size, max(ncov, 1L))
  batch <- as.integer(max(1, min(nrow(perms), floor(cells / chunk_n))))
  check_fits(held + SUPPORT_CELL_BYTES * as.double(chunk_n) * batch, sizes,
             sprintf("the supports of %s covariates x %s pairs of groups", ncov, npair),
             "use a smaller `chunk_size`, or score fewer covariates per call")

  # The one random draw of the call: the key of every relabelling's stream.
  seed <- sample.int(.Machine$integer.max, 2L)
  announce_long_call("order_support()",
                     ncov * support_cost(sizes, nrow(perms), npair, R / max(ncov, 1), draws),
                     sprintf("%s, %d pairs of groups in %s covariates passing the screen, with up to %s relabellings each",
                             work_text(ncov, nrow(perms), k), npair, format_count(R),
                             format_count(draws)),
                     c(group_cuts(k, untested = FALSE), "a smaller `B`"))
  chunks <- make_chunks(ncov, chunk_size)
  shared <- list(input = input, problem = core_problem(job, verbose >= 2L), perms = perms,
                 positions = ordering_positions(perms), batch = batch, sizes = sizes,
                 pairs = pairs, labels = input$labels, seed = seed, B = draws,
                 passed = passed, skip = skip, scale = if (screened$kind == "none") 1 else max(m, 1L) / max(R, 1L),
                 level = level, nchunks = length(chunks), chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Support of %d pairs of groups for %d of %d covariates (%s): up to %s relabellings per pair, in %d chunk%s",
                    npair, R, ncov, screened$said, format(draws, big.mark = ",", scientific = FALSE),
                    length(chunks), if (length(chunks) == 1L) "" else "s"))
  }
  parts <- run_chunks(chunks, support_chunk, shared, steps = npair)

  bind <- function(what, empty) {
    do.call(rbind, c(list(empty), lapply(parts, `[[`, what)))
  }
  support <- bind("support", matrix(numeric(0), 0L, npair))
  joined <- function(what, empty) {
    out <- unlist(lapply(parts, `[[`, what), use.names = FALSE)
    if (is.null(out)) empty else out
  }
  best <- joined("best", integer(0))
  agreeing <- joined("agreeing", integer(0))
  partial <- joined("partial", character(0))
  cycle <- joined("cycle", logical(0))
  best[skip] <- NA_integer_
  agreeing[skip] <- NA_integer_
  untestable <- is.na(best) & !skip
  if (any(untestable)) {
    message_untestable(sum(untestable), ncov, "ordering and best")
  }

  labels <- input$labels
  name_of <- function(i) {
    at <- sort(unique(i[!is.na(i)]))
    ordering_names(perms[at, , drop = FALSE], labels)[match(i, at)]
  }
  out <- data.frame(ordering = name_of(agreeing), best = name_of(best),
                    stringsAsFactors = FALSE)
  pair_names <- paste0(labels[pairs[, 1L]], "<", labels[pairs[, 2L]])
  for (j in seq_len(npair)) out[[pair_names[j]]] <- support[, j]
  partial[skip] <- NA_character_
  cycle[skip] <- NA
  out$partial <- partial
  out$cycle <- cycle
  out$passed <- passed
  out$screen.q <- q_screen
  rownames(out) <- input$rownames
  attr(out, "B") <- draws
  attr(out, "level") <- level
  attr(out, "family_level") <- family_level
  attr(out, "screen") <- screened$kind
  attr(out, "orderings") <- perms
  out
}

# ---- the screen ---------------------------------------------------------------

# The screen's p-values, one per covariate (NA: not screened), from what the
# user gave as `screen`: "kruskal" (the default: the Kruskal-Wallis test of
# every covariate, kruskal_pvalues()), "none" (no screen), a tavi_tests
# result, or a numeric vector of p-values from any test, matched to the
# covariates by name when both have names. list(p, kind, said).
#
# Kruskal-Wallis is the default by measurement (tools/order-support.R,
# tools/which-method.R): on shifts, where the pair test settles relations,
# it passes many more covariates than test_orderings() (on the simulated
# genome of tools/order-support.R 396 to 438 against 132 to 158, and pairs
# settled in 319 to 360 against 89 to 114), costs one sort per covariate
# instead of a hundred scorings, and is rank-based like the pair test, so a
# covariate it passes has pairs the pair test can settle. test_orderings()
# is stronger where ranks are blind (scale alone, zero-heavy rows): bring
# its result as `screen` there.
screen_pvalues <- function(screen, input, skip) {
  ncov <- input$ncov
  if (is.character(screen)) {
    kind <- check_choice(screen, c("kruskal", "none"), "`screen`")
    if (kind == "none") {
      return(list(p = rep(NA_real_, ncov), kind = "none", said = "no screen"))
    }
    return(list(p = kruskal_pvalues(input, skip), kind = "kruskal",
                said = "Kruskal-Wallis screen"))
  }
  if (inherits(screen, "tavi_tests")) {
    p <- screen$p.value
    keys <- rownames(screen)
    if (!is.null(keys) && identical(keys, as.character(seq_along(p)))) keys <- NULL
    what <- "`screen` (a tavi_tests result)"
  } else if (is.numeric(screen) && is.null(dim(screen))) {
    p <- as.double(screen)
    keys <- names(screen)
    what <- "`screen`"
  } else {
    tavi_stop("screen", "`screen` must be \"kruskal\", \"none\", a test_orderings() result or a numeric vector of p-values, not %s",
              class(screen)[1L], arg = "`screen`")
  }
  if (!is.null(keys) && !is.null(input$rownames)) {
    at <- match(input$rownames, keys)
    if (anyDuplicated(keys) || anyNA(at) || length(keys) != ncov) {
      missing_name <- input$rownames[is.na(at)][1L]
      tavi_stop("screen", "%s has %d p-values named by covariate, but they do not name the %d covariates one each%s",
                what, length(p), ncov,
                if (!is.na(missing_name)) sprintf(" (none for \"%s\")", missing_name) else "",
                arg = "`screen`")
    }
    p <- p[at]
  } else if (length(p) != ncov) {
    tavi_stop("screen", "%s has %d p-values, but there are %d covariates", what, length(p), ncov,
              arg = "`screen`")
  }
  bad <- which(!is.na(p) & (p < 0 | p > 1))
  if (length(bad)) {
    tavi_stop("screen", "%s holds %s at covariate %d, but a p-value lies in [0, 1]", what,
              format(p[bad[1L]]), bad[1L], arg = "`screen`")
  }
  list(p = p, kind = "given", said = "screen given")
}

# The Kruskal-Wallis p-value of every covariate: the chi-squared
# approximation with the correction for ties, as stats::kruskal.test()
# computes it (its formula, in its order), from the compiled rank sums of
# the pooled sorted rows. NA for a covariate with a missing value, skipped,
# or with every value tied.
kruskal_pvalues <- function(input, skip) {
  ncov <- input$ncov
  p <- rep(NA_real_, ncov)
  if (ncov == 0L) return(p)
  n <- as.double(input$sizes)
  N <- sum(n)
  k <- length(n)
  # Pooled rows of about 2^22 values at a time.
  step <- max(1L, as.integer(floor(2^22 / N)))
  for (first in seq(1L, ncov, by = step)) {
    last <- min(ncov, first + step - 1L)
    pooled <- pool_chunk(input, first, last)
    s <- rank_sums(pooled$pooled, pooled$order, as.integer(n))
    h <- rowSums(sweep(s[, seq_len(k), drop = FALSE]^2, 2L, n, "/"))
    h <- (12 * h / (N * (N + 1)) - 3 * (N + 1)) / (1 - s[, k + 1L] / (N^3 - N))
    p[first:last] <- stats::pchisq(h, k - 1L, lower.tail = FALSE)
  }
  p[skip | !is.finite(p)] <- NA_real_
  p
}

# ---- pairs and their statistic ------------------------------------------------

# The pairs of groups a < b, one per row, in the order of their columns:
# (1, 2), (1, 3), ..., (k - 1, k).
group_pairs <- function(k) {
  at <- which(upper.tri(diag(k)), arr.ind = TRUE)
  at <- at[order(at[, 1L], at[, 2L]), , drop = FALSE]
  dimnames(at) <- NULL
  at
}

# The relabellings per pair at the family level `alpha`: enough that a pair
# whose SUPPORT_EXCEEDANCES relabellings reach the data still has a p-value
# at Holm's first step, alpha / pairs, and at most SUPPORT_MAX_DRAWS (or the
# user's B, which replaces the number).
support_draws <- function(alpha, npair, B) {
  if (!is.null(B)) return(B)
  as.integer(min(SUPPORT_MAX_DRAWS, .Machine$integer.max %/% max(npair, 1L),
                 ceiling(SUPPORT_EXCEEDANCES * npair / alpha)))
}

# The normal scores of pooled sorted rows: sorted position i of N scores
# qnorm(i / (N + 1)), and tied values share the mean of their positions'
# scores. NA throughout a row with a missing value.
normal_scores <- function(pooled) {
  n <- nrow(pooled)
  N <- ncol(pooled)
  q <- stats::qnorm(seq_len(N) / (N + 1))
  if (N == 0L) return(pooled)
  same <- function(j) {
    eq <- pooled[, j] == pooled[, j - 1L]
    !is.na(eq) & eq
  }
  # The first and last sorted position of each value's run of ties.
  first <- matrix(1L, n, N)
  last <- matrix(N, n, N)
  for (j in seq_len(N)[-1L]) first[, j] <- ifelse(same(j), first[, j - 1L], j)
  for (j in rev(seq_len(N - 1L))) last[, j] <- ifelse(same(j + 1L), last[, j + 1L], j)
  run <- c(0, cumsum(q))
  score <- ifelse(first == last, q[first], (run[last + 1L] - run[first]) / (last - first + 1L))
  dim(score) <- c(n, N)
  score[rowSums(is.na(pooled)) > 0L, ] <- NA_real_
  score
}

# Position of every group in every ordering: a nperm x k matrix.
ordering_positions <- function(perms) {
  pos <- matrix(0L, nrow(perms), ncol(perms))
  for (t in seq_len(ncol(perms))) pos[cbind(seq_len(nrow(perms)), perms[, t])] <- t
  pos
}

# Holm's adjustment within every row, over the row's non-missing p-values.
holm_rows <- function(p) {
  q <- p
  for (i in seq_len(nrow(p))) {
    ok <- !is.na(p[i, ])
    if (any(ok)) q[i, ok] <- stats::p.adjust(p[i, ok], method = "holm")
  }
  q
}

# "A<D, B<D, C<D": the settled relations of every covariate, in the pairs'
# order; "" where none is settled.
settled_text <- function(support, level, labels, pairs) {
  out <- rep("", nrow(support))
  for (j in seq_len(nrow(pairs))) {
    a <- labels[pairs[j, 1L]]
    b <- labels[pairs[j, 2L]]
    s <- support[, j]
    rel <- ifelse(!is.na(s) & s >= 1 - level, paste0(a, "<", b),
                  ifelse(!is.na(s) & s <= level, paste0(b, "<", a), ""))
    sep <- ifelse(nzchar(out) & nzchar(rel), ", ", "")
    out <- paste0(out, sep, rel)
  }
  out
}

# Whether settled relations (one row per pattern: +1 a<b, -1 b<a, 0 open,
# over the pairs) admit an order of the k groups: Kahn's peeling of groups
# with nothing settled below them.
acyclic <- function(sign, pairs, k) {
  apply(sign, 1L, function(s) {
    low <- ifelse(s > 0, pairs[, 1L], pairs[, 2L])[s != 0]
    high <- ifelse(s > 0, pairs[, 2L], pairs[, 1L])[s != 0]
    left <- seq_len(k)
    repeat {
      free <- setdiff(left, high[high %in% left & low %in% left])
      if (!length(free)) return(length(left) == 0L)
      left <- setdiff(left, free)
      if (!length(left)) return(TRUE)
    }
  })
}

# ---- the work of one chunk ----------------------------------------------------

support_chunk <- function(chunk, shared, progress) {
  if (shared$chunk_verbose) {
    message(sprintf("[info] Chunk %d of %d started: covariates %d to %d",
                    chunk$index, shared$nchunks, chunk$first, chunk$last))
  }
  n <- chunk$n
  rows <- gather_chunk(shared$input, chunk$first, chunk$last)
  # The first of the orderings tied for best, NA where every score is -Inf
  # or missing (resolve_ties()).
  best <- score_best(rows, shared$problem, shared$perms, n, top = 1L,
                     batch = shared$batch)$index[, 1L]
  pairs <- shared$pairs
  npair <- nrow(pairs)
  at <- chunk$first:chunk$last
  testing <- shared$passed[at]
  d <- matrix(NA_real_, n, npair)
  p <- matrix(NA_real_, n, npair)
  src <- chunk_source(shared$input, chunk$first, chunk$last)
  for (j in seq_len(npair)) {
    ab <- pairs[j, ]
    if (any(testing)) {
      pooled <- if (!is.null(src$ties)) {
        # The pair's ranks as the whole row ranked them (its ties broken); the
        # other groups of a list of matrices take no columns.
        cols <- if (is.null(src$cols)) {
          lapply(seq_along(src$x), function(g) {
            if (g %in% ab) seq_len(ncol(src$x[[g]])) else integer(0)
          })
        } else {
          src$cols[ab]
        }
        pool_sorted(src$x, cols, src$first, src$last, src$ties)
      } else if (is.null(src$cols)) {
        pool_sorted(src$x[ab], NULL, src$first, src$last)
      } else {
        pool_sorted(src$x, src$cols[ab], src$first, src$last)
      }
      sizes <- shared$sizes[ab]
      score <- normal_scores(pooled$pooled)
      first <- pooled$order <= sizes[1L]
      # The centred score sum of a: positive when a's values lie lower.
      centre <- sizes[1L] * rowMeans(score)
      dj <- centre - rowSums(score * first)
      dj[!testing] <- NA_real_
      d[, j] <- dj
      p[, j] <- pair_pvalues(score, sizes, dj, centre, at, j, shared)
    }
    progress()
  }
  # Holm within each covariate, on the scale of `level`: q x m / R, so that a
  # pair is settled when that is at most `level`.
  q <- holm_rows(p)
  q[] <- pmin(1, q * shared$scale)
  support <- ifelse(d > 0, pmax(0.5, 1 - q), ifelse(d < 0, pmin(0.5, q), 0.5))
  support[is.na(q)] <- NA_real_
  dim(support) <- dim(q)
  level <- shared$level
  sign <- ifelse(!is.na(support) & support >= 1 - level, 1L,
                 ifelse(!is.na(support) & support <= level, -1L, 0L))
  dim(sign) <- dim(support)
  partial <- settled_text(support, level, shared$labels, pairs)
  agreeing <- best
  cycle <- logical(n)
  some <- which(rowSums(sign != 0L) > 0L & !is.na(best))
  cyc_rows <- which(rowSums(sign != 0L) > 0L)
  if (length(cyc_rows)) {
    key <- apply(sign[cyc_rows, , drop = FALSE], 1L, paste, collapse = " ")
    patterns <- unique(key)
    pat_sign <- sign[cyc_rows[match(patterns, key)], , drop = FALSE]
    ok <- acyclic(pat_sign, pairs, length(shared$labels))
    cycle[cyc_rows] <- !ok[match(key, patterns)]
    pos <- shared$positions
    for (i in seq_along(patterns)) {
      these <- intersect(cyc_rows[key == patterns[i]], some)
      if (!ok[i] || !length(these)) next
      s <- pat_sign[i, ]
      fit <- rep(TRUE, nrow(pos))
      for (j in which(s != 0L)) {
        before <- pos[, pairs[j, 1L]] < pos[, pairs[j, 2L]]
        fit <- fit & (if (s[j] > 0L) before else !before)
      }
      fit <- which(fit)
      if (!length(fit)) {
        agreeing[these] <- NA_integer_
        next
      }
      sub <- lapply(rows, function(m) m[these, , drop = FALSE])
      found <- score_best(sub, shared$problem, shared$perms[fit, , drop = FALSE], length(these),
                          top = 1L, batch = min(shared$batch, length(fit)))$index[, 1L]
      agreeing[these] <- fit[found]
    }
  }
  agreeing[cycle] <- NA_integer_
  partial[cycle] <- NA_character_
  list(support = support, best = best, agreeing = agreeing, partial = partial, cycle = cycle)
}

# The sequential permutation p-values of pair j for the covariates `at` of a
# chunk, from the normal scores of their pooled sorted rows of the pair: `d`
# is the centred score sum of the pair's first group (NA: not tested),
# `centre` what it is centred on. A relabelling reaches the data when its
# |D*| is at least |D| up to a relative tolerance: the two sums add the same
# scores in different orders.
pair_pvalues <- function(score, sizes, d, centre, at, j, shared) {
  n <- length(d)
  B <- shared$B
  h <- SUPPORT_EXCEEDANCES
  npair <- nrow(shared$pairs)
  target <- abs(d) - SUPPORT_TOLERANCE * rowSums(abs(score))
  exceed <- integer(n)
  stop_at <- rep(NA_integer_, n)
  active <- which(!is.na(d))
  done <- 0L
  while (length(active) > 0L && done < B) {
    m <- as.integer(min(B - done, max(1L, ceiling(SUPPORT_CELLS / length(active)))))
    ids <- (done + seq_len(m) - 1L) * npair + j
    w <- score_sum_null(score[active, , drop = FALSE], sizes, shared$seed,
                        as.integer(at[active]), as.integer(ids))
    hit <- abs(centre[active] - w) >= target[active]
    hit[is.na(hit)] <- TRUE
    # The draw at which each covariate reaches h exceedances: its
    # (h - e)-th hit of this round, for e it had before.
    na <- length(active)
    at_hit <- which(t(hit), arr.ind = TRUE)
    row_of <- at_hit[, 2L]
    nth <- seq_along(row_of) - match(row_of, row_of) + 1L
    pick <- nth == h - exceed[active][row_of]
    stopped <- rep(NA_integer_, na)
    stopped[row_of[pick]] <- done + at_hit[pick, 1L]
    exceed[active] <- ifelse(is.na(stopped), exceed[active] + tabulate(row_of, na), h)
    stop_at[active] <- stopped
    done <- done + m
    active <- active[is.na(stopped)]
  }
  p <- ifelse(is.na(stop_at), (1 + exceed) / (B + 1), h / stop_at)
  p[is.na(d)] <- NA_real_
  p
}
