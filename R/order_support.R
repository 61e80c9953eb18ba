# order_support(): which parts of a covariate's best ordering the data
# settle. For each pair of groups a, b the statistic is the pair's own score
# difference
#
#   D_ab = S(a<b) - S(b<a),
#
# the scores of the two orderings of the two groups alone, with the same
# tables: positive when the pair's data put a first. Whether its sign means
# anything is tested against the hypothesis that a and b are exchangeable:
# the observations of a and b are pooled and dealt out again at random,
# group sizes kept, and the two-sided p-value counts how often |D*| of the
# relabelled data reaches |D_ab|. That null is exact for the pair whatever
# the other groups do, so a group far from three equal ones settles its own
# pairs and leaves the others' open. The pairs of a covariate are one family:
# Holm's adjustment over them keeps the chance of settling any pair of a
# covariate whose groups are all exchangeable at or below the level.
#
# The pair's own scores and not the best scores among the k-group orderings
# with a before b and with b after: the k-group score is a maximum over
# chains of one observation per group, so an ordering that puts one group
# wholly out of place loses only about log(n + 1), and relabelled pairs
# reach that about as often (on a group 10 SD above three equal ones, 1 %
# of 500 rows settled its pairs that way, the pair's own scores all of
# them: tools/order-support.R).
#
# Draws stop early once a pair has SUPPORT_EXCEEDANCES relabellings at least
# as extreme as the data (Besag and Clifford's sequential p-value, h / L for
# a stop after L draws, else (1 + e) / (B + 1)), which is valid as it stands
# and spends the B draws only on the pairs that need them.
#
# Nothing random happens in the workers: relabelling d of pair j is one
# vector of group numbers over the pair's pooled sorted positions, drawn in
# the calling process and the same for every covariate, and whether a pair stops is
# decided draw by draw from its own draws. So after set.seed() the result is
# the same, bit for bit, under any plan and chunk size, however the draws
# are batched.

# h of the sequential p-value: p = h / L at the stop. 10 gives p-values of
# noise pairs within about a third of their value after 10 / p draws.
SUPPORT_EXCEEDANCES <- 10L
# Relabelled rows per core call while drawing: enough to make the call's
# overhead small, few enough to stop soon after a pair is decided.
SUPPORT_ROWS <- 4096L
# Bytes a batch of ordering scores takes at its peak, per score: the core's
# pieces, their matrix and the comparisons of the fold into the top list
# (measured: 3.6 doubles a score, at 300 covariates x 6990 orderings).
SUPPORT_CELL_BYTES <- 32

# Rough seconds per covariate: its best ordering scored once, and about 60
# relabellings per pair (10 / p draws, p uniform, up to B), which is what
# most covariates of a genome take; a relabelled pair costs its relabelling
# about as much as its scoring (bench/long-call.R: 12625 covariates of 4
# groups, a tenth with a real ordering, took 1.1 times this).
support_cost <- function(sizes, nperm, npair, B) {
  score_cost(sizes, nperm) + npair * min(B, 60) * 2 * score_cost(c(1, 1) * mean(sizes), 2L)
}

order_support <- function(data, lpr, upr, groups = NULL, orderings = NULL, B = 999L,
                          level = 0.05, chunk_size = NULL, na = c("error", "pass", "na"),
                          ties = c("random", "plain"), verbose = FALSE, assay = 1L) {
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
  B <- as.integer(check_whole(B, "`B`", min = 1, max = .Machine$integer.max))
  if (nrow(perms) == 0L) {
    tavi_stop("orderings", "`orderings` has no rows: the statistic needs at least one ordering", arg = "`orderings`")
  }
  ncov <- input$ncov
  sizes <- as.integer(input$sizes)
  chunk_size <- if (is.null(chunk_size)) {
    # About 60 relabellings per pair of a noise covariate (10 / p draws, p
    # uniform, up to B), which is what most covariates of a genome take. A
    # covariate holds its rows and their copies and its top list; the
    # orderings' scores come in batches bounded below.
    default_chunk_size(ncov, support_cost(sizes, nrow(perms), npair, B),
                       8 * 3 * sum(sizes) + 16 * TIE_DEPTH)
  } else {
    check_chunk_size(chunk_size)
  }
  # The result and its pieces, and the relabellings of every pair's draws.
  held <- 8 * as.double(ncov) * (4 * npair + 2) + 4 * as.double(B) * (k - 1) * sum(sizes)
  # The best ordering of a chunk's covariates comes from a running top list
  # fed a batch of orderings at a time (score_best()): at most ORDERING_CELLS
  # scores at once, as in test_orderings(), and fewer where the memory left
  # beside the rest is smaller, down to one ordering per batch.
  room <- memory_limit() - held - core_work_bytes(sizes)
  cells <- min(ORDERING_CELLS, max(1, floor(room / SUPPORT_CELL_BYTES)))
  chunk_n <- min(chunk_size, max(ncov, 1L))
  batch <- as.integer(max(1, min(nrow(perms), floor(cells / chunk_n))))
  check_fits(held + SUPPORT_CELL_BYTES * as.double(chunk_n) * batch, sizes,
             sprintf("the supports of %s covariates x %s pairs of groups, with %s relabellings per pair",
                     ncov, npair, B),
             "use a smaller `B` or `chunk_size`, or score fewer covariates per call")

  # Every random draw of the call, made here: B relabellings per pair, each
  # a random arrangement of the pair's two group numbers over the pooled
  # sorted positions.
  relabellings <- lapply(seq_len(npair), function(j) {
    start <- rep.int(1:2, sizes[pairs[j, ]])
    out <- matrix(0L, nrow = B, ncol = length(start))
    for (b in seq_len(B)) out[b, ] <- sample(start)
    out
  })
  announce_long_call("order_support()",
                     ncov * support_cost(sizes, nrow(perms), npair, B),
                     sprintf("%s, %d pairs of groups with up to %s relabellings each",
                             work_text(ncov, nrow(perms), k), npair, format_count(B)),
                     c(group_cuts(k, untested = FALSE), "a smaller `B`",
                       "the covariates test_orderings() finds, rather than all"))
  chunks <- make_chunks(ncov, chunk_size)
  skip <- seq_len(ncov) %in% job$missing_rows
  shared <- list(input = input, problem = core_problem(job, verbose >= 2L), perms = perms,
                 batch = batch, sizes = sizes, pairs = pairs,
                 pair_problems = lapply(seq_len(npair), function(j) {
                   pair_problem(job, pairs[j, ], verbose >= 2L)
                 }),
                 B = B, relabellings = relabellings, skip = skip, nchunks = length(chunks),
                 chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Support of %d pairs of groups for %d covariates: up to %d relabellings per pair, in %d chunk%s",
                    npair, ncov, B, length(chunks), if (length(chunks) == 1L) "" else "s"))
  }
  parts <- run_chunks(chunks, support_chunk, shared, steps = npair)

  bind <- function(what, empty) {
    do.call(rbind, c(list(empty), lapply(parts, `[[`, what)))
  }
  d <- bind("d", matrix(numeric(0), 0L, npair))
  p <- bind("p", matrix(numeric(0), 0L, npair))
  best <- unlist(lapply(parts, `[[`, "best"), use.names = FALSE)
  if (is.null(best)) best <- integer(0)
  best[skip] <- NA_integer_

  q <- holm_rows(p)
  support <- ifelse(d > 0, pmax(0.5, 1 - q), ifelse(d < 0, pmin(0.5, q), 0.5))
  support[is.na(q)] <- NA_real_
  dim(support) <- dim(q)
  untestable <- is.na(best)
  if (any(untestable & !skip)) {
    message_untestable(sum(untestable & !skip), ncov, "ordering, supports and partial")
  }
  support[untestable, ] <- NA_real_

  labels <- input$labels
  pair_names <- paste0(labels[pairs[, 1L]], "<", labels[pairs[, 2L]])
  names_at <- sort(unique(best[!is.na(best)]))
  out <- data.frame(ordering = ordering_names(perms[names_at, , drop = FALSE],
                                              labels)[match(best, names_at)],
                    stringsAsFactors = FALSE)
  for (j in seq_len(npair)) out[[pair_names[j]]] <- support[, j]
  out$partial <- settled_text(support, level, labels, pairs)
  out$partial[untestable] <- NA_character_
  rownames(out) <- input$rownames
  attr(out, "B") <- B
  attr(out, "level") <- level
  attr(out, "orderings") <- perms
  out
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

# D = S(a<b) - S(b<a) of one pair for every covariate, from the two
# groups' sorted rows and the pair's own problem, with the tolerance of that
# difference (difference_tolerance()). NaN where both orderings are
# impossible.
pair_statistic <- function(rows, problem, ncov) {
  scores <- core_scores(rows, problem, PAIR_ORDERINGS, ncov)
  ab <- scores[, 1L]
  ba <- scores[, 2L]
  list(d = ab - ba, tol = difference_tolerance(ab, ba))
}

# The two orderings of a pair: its first group first, then the other way.
PAIR_ORDERINGS <- matrix(c(1L, 2L, 2L, 1L), nrow = 2L, byrow = TRUE)

# The fixed arguments of the core calls of pair `ab` alone: the job's
# problem cut down to the two groups.
pair_problem <- function(job, ab, core_verbose) {
  sub <- job
  sub$input$sizes <- job$input$sizes[ab]
  sub$lpr <- job$lpr[ab, , drop = FALSE]
  sub$upr <- job$upr[ab, , drop = FALSE]
  core_problem(sub, core_verbose)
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
  npair <- nrow(shared$pairs)
  skip <- shared$skip[chunk$first:chunk$last]
  d <- matrix(NA_real_, n, npair)
  p <- matrix(NA_real_, n, npair)
  for (j in seq_len(npair)) {
    ab <- shared$pairs[j, ]
    problem <- shared$pair_problems[[j]]
    obs <- pair_statistic(rows[ab], problem, n)
    dj <- obs$d
    tol <- obs$tol
    dj[!is.na(dj) & abs(dj) <= tol] <- 0
    dj[skip] <- NA_real_
    d[, j] <- dj
    p[, j] <- pair_pvalues(chunk, shared, j, abs(dj) - tol, !is.na(dj))
    progress()
  }
  list(d = d, p = p, best = best)
}

# The sequential permutation p-values of pair j for the covariates of a
# chunk; `target` is |D| less its tolerance, `testable` which covariates to
# test (NA for the others).
pair_pvalues <- function(chunk, shared, j, target, testable) {
  n <- chunk$n
  B <- shared$B
  h <- SUPPORT_EXCEEDANCES
  ab <- shared$pairs[j, ]
  problem <- shared$pair_problems[[j]]
  src <- chunk_source(shared$input, chunk$first, chunk$last)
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
    pool_sorted(src$x, cols, src$first, src$last, src$ties)$pooled
  } else if (is.null(src$cols)) {
    pool_sorted(src$x[ab], NULL, src$first, src$last)$pooled
  } else {
    pool_sorted(src$x, src$cols[ab], src$first, src$last)$pooled
  }
  sizes <- shared$sizes[ab]
  exceed <- integer(n)
  stop_at <- rep(NA_integer_, n)
  active <- which(testable)
  done <- 0L
  while (length(active) > 0L && done < B) {
    m <- as.integer(min(B - done, max(1L, ceiling(SUPPORT_ROWS / length(active)))))
    # Relabelling d of the pair deals the sorted pooled positions to the two
    # groups by one vector of group numbers for every covariate, drawn in
    # the calling process: for each covariate on its own a uniform random
    # relabelling.
    rows_active <- pooled[active, , drop = FALSE]
    dealt <- lapply(done + seq_len(m), function(draw) {
      relabel(rows_active, sizes, shared$relabellings[[j]][draw, ])
    })
    # The m relabellings of the active covariates stacked, draw after draw.
    stacked <- list(do.call(rbind, lapply(dealt, `[[`, 1L)),
                    do.call(rbind, lapply(dealt, `[[`, 2L)))
    n_active <- length(active)
    dstar <- matrix(pair_statistic(stacked, problem, n_active * m)$d, n_active, m)
    # A missing statistic counts as reaching the data's: the p-value errs on
    # the safe side.
    hit <- is.na(dstar) | abs(dstar) >= target[active]
    count <- exceed[active]
    stopped <- rep(NA_integer_, n_active)
    for (i in seq_len(m)) {
      count <- count + (hit[, i] & is.na(stopped))
      now <- is.na(stopped) & count >= h
      stopped[now] <- done + i
    }
    exceed[active] <- count
    stop_at[active] <- stopped
    done <- done + m
    active <- active[is.na(stopped)]
  }
  p <- ifelse(is.na(stop_at), (1 + exceed) / (B + 1), h / stop_at)
  p[!testable] <- NA_real_
  p
}
