# test_orderings(): whether each covariate's best ordering means anything. The
# statistic is the best score over the orderings scored; its null
# distribution comes from relabellings of the observations across groups,
# group sizes kept. Two passes run through the chunk runner: the observed
# scores chunk by chunk, then the relabellings (and bootstrap resamples) in
# units of one chunk and a round of draws, so that the draws of one chunk can
# run in parallel too.
#
# Nothing random happens in the workers through R's generator: every random
# relabelling comes from a counter-based stream keyed by (seed, covariate,
# draw), and the shared column relabellings and resamples are drawn once in
# the calling process. So after set.seed() the result is the same, bit for
# bit, under any plan and any chunk_size; every per-covariate tally is a sum
# of whole numbers or a maximum, which no split of the work can change.

# Two values of the statistic closer than this, relative to its size, count
# as equal. Scores are sums of a few table entries, and the same entries
# summed along different chains differ in the last bits (around 1e-15
# relative); real differences between distinct values are sums of
# log-ratios of small counts, far above 1e-10 in practice. Without it, a
# relabelling that reaches the observed value exactly can fall just short of
# it, and p-values of covariates at the minimum score come out near 0.6
# instead of 1.
TIE_TOLERANCE <- 1e-10

# Ordering scores held at once by one core call (16 MB of doubles).
ORDERING_CELLS <- 2^21
# Ordering scores per unit of the second pass: big enough that a unit's
# overhead (one pooling of the chunk) vanishes, small enough to spread the
# draws of a few chunks over many workers.
UNIT_CELLS <- 2^22

test_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL, B = 1000L,
                           null = c("covariate", "pooled"), fwer = FALSE, stability = 0L,
                           chunk_size = NULL, na = c("error", "pass", "na"),
                           verbose = FALSE, assay = 1L) {
  na <- check_choice(na, c("error", "pass", "na"), "`na`")
  null <- check_choice(null, c("covariate", "pooled"), "`null`")
  verbose <- check_verbose(verbose)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay))
  B <- as.integer(check_whole(B, "`B`", min = 1, max = .Machine$integer.max))
  fwer <- check_flag(fwer, "`fwer`")
  stability <- as.integer(check_whole(stability, "`stability`", min = 0,
                                      max = .Machine$integer.max))
  if (!is.null(chunk_size)) chunk_size <- check_chunk_size(chunk_size)
  input <- job$input
  ncov <- input$ncov
  perms <- job$perms
  sizes <- as.integer(input$sizes)
  if (nrow(perms) == 0L) {
    tavi_stop("orderings", "`orderings` has no rows: the statistic needs at least one ordering")
  }

  # The one draw from R's generator; everything random follows from it.
  seed <- sample.int(.Machine$integer.max, 2L)
  count <- relabelling_count(sizes)
  exact <- count <= B
  draws <- if (exact) as.integer(count) else B
  labels <- NULL
  if (exact) {
    labels <- enumerate_labels(sizes)
  } else if (fwer) {
    start <- rep.int(seq_along(sizes), sizes)
    labels <- matrix(0L, nrow = B, ncol = length(start))
    for (b in seq_len(B)) labels[b, ] <- sample(start)
  }
  resample <- if (stability > 0L) draw_resamples(input, stability) else NULL

  keep_bytes <- 8 * as.double(ncov) * (if (null == "pooled") 3 * draws else 8)
  check_fits(keep_bytes, sizes,
             sprintf("the null statistics of %s covariates x %s relabellings", ncov, draws),
             "use fewer relabellings (`B`), null = \"covariate\", or fewer covariates per call")

  sizing <- test_chunk_sizes(chunk_size, ncov, sizes, nrow(perms), draws, stability)
  chunks <- make_chunks(ncov, sizing$draws)
  batch <- as.integer(max(1, min(nrow(perms), floor(ORDERING_CELLS / min(max(sizing$observe, sizing$draws), max(ncov, 1L))))))
  shared <- list(input = input, problem = core_problem(job, verbose >= 2L), perms = perms,
                 batch = batch, sizes = sizes, pooled_null = null == "pooled",
                 chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Testing %d covariates over %d orderings: %d %s relabellings%s",
                    ncov, nrow(perms), draws, if (exact) "(all)" else "random",
                    if (stability > 0L) sprintf(", %d bootstrap resamples", stability) else ""))
  }

  # Pass 1: the observed statistic, best ordering and margin.
  observed <- run_chunks(make_chunks(ncov, sizing$observe), observe_chunk, shared)
  best <- unlist(lapply(observed, `[[`, "best"), use.names = FALSE)
  second <- unlist(lapply(observed, `[[`, "second"), use.names = FALSE)
  index <- unlist(lapply(observed, `[[`, "index"), use.names = FALSE)
  if (is.null(best)) best <- second <- numeric(0)
  if (is.null(index)) index <- integer(0)
  missing_rows <- if (na == "na") job$missing_rows else integer(0)
  best[missing_rows] <- NA_real_
  index[missing_rows] <- NA_integer_
  if (null == "pooled") {
    tied <- sum(unlist(lapply(observed, `[[`, "tied"), use.names = FALSE))
    if (tied > 0L) {
      warning(warningCondition(
        sprintf("%d of %d covariates have tied values, so their null distributions differ from the tie-free one the pooled null assumes: their p-values are approximate; null = \"covariate\" is exact for every covariate",
                tied, ncov),
        class = "tavi_warning_ties"))
    }
  }

  # Pass 2: relabellings and resamples.
  shared$threshold <- best - TIE_TOLERANCE * pmax(1, abs(best))
  shared$best_index <- index
  shared$seed <- seed
  shared$labels <- labels
  shared$by_column <- fwer
  shared$fwer <- fwer
  shared$skip <- seq_len(ncov) %in% missing_rows
  shared$resample <- resample
  units <- make_units(chunks, draws, stability, nrow(perms))
  if (verbose >= 1L) {
    message(sprintf("[info] %d units of work", length(units)))
  }
  parts <- run_chunks(units, test_unit, shared)

  exceed <- numeric(ncov)
  stable <- numeric(ncov)
  max_null <- rep(-Inf, draws)
  pool <- vector("list", length(parts))
  for (i in seq_along(parts)) {
    u <- units[[i]]
    part <- parts[[i]]
    at <- u$first:u$last
    if (u$kind == "null") {
      exceed[at] <- exceed[at] + part$exceed
      if (fwer) {
        d <- u$from:u$to
        max_null[d] <- pmax(max_null[d], part$max_null)
      }
      if (null == "pooled") pool[[i]] <- part$null
    } else {
      stable[at] <- stable[at] + part$stable
    }
  }

  threshold <- shared$threshold
  if (null == "pooled") {
    pool <- sort(as.double(unlist(pool, use.names = FALSE)), method = "radix")
    ge <- length(pool) - findInterval(threshold, pool, left.open = TRUE)
    # NaN null statistics (only with na = "pass") count as exceeding.
    ge <- ge + (draws * (ncov - length(missing_rows)) - length(pool))
    size <- draws * (ncov - length(missing_rows))
    p <- if (exact) ge / size else (1 + ge) / (size + 1)
  } else {
    p <- if (exact) exceed / draws else (1 + exceed) / (draws + 1)
  }
  p[is.na(best)] <- NA_real_

  margin <- ifelse(!is.na(second) & best == second, 0, best - second)
  margin[missing_rows] <- NA_real_
  names_at <- sort(unique(index[!is.na(index)]))
  ordering <- ordering_names(perms[names_at, , drop = FALSE], input$labels)[match(index, names_at)]
  out <- data.frame(ordering = ordering, score = best, margin = margin, p.value = p,
                    q.value = stats::p.adjust(p, method = "BH"), stringsAsFactors = FALSE)
  if (fwer) {
    known <- sort(max_null[!is.na(max_null)], method = "radix")
    ge <- length(known) - findInterval(threshold, known, left.open = TRUE) +
      sum(is.na(max_null))
    out$fwer <- if (exact) ge / draws else (1 + ge) / (draws + 1)
    out$fwer[is.na(best)] <- NA_real_
  }
  if (stability > 0L) {
    out$stability <- stable / stability
    out$stability[is.na(best)] <- NA_real_
  }
  rownames(out) <- input$rownames
  attr(out, "B") <- B
  attr(out, "null") <- null
  attr(out, "relabellings") <- draws
  attr(out, "exact") <- exact
  attr(out, "tolerance") <- TIE_TOLERANCE
  attr(out, "stability") <- stability
  attr(out, "orderings") <- perms
  as_tavi_tests(out)
}

# ---- what the draws are -------------------------------------------------------

# The number of distinct relabellings, N! / (n_1! ... n_k!), as a double
# (Inf when it is beyond any B).
relabelling_count <- function(sizes) {
  lcount <- lfactorial(sum(sizes)) - sum(lfactorial(sizes))
  if (lcount > log(.Machine$integer.max) + 1) Inf else round(exp(lcount))
}

# Every relabelling once: the distinct arrangements of the multiset of group
# labels, one per row (label j is the group of position j).
enumerate_labels <- function(sizes) {
  k <- length(sizes)
  lab <- matrix(0L, nrow = 1L, ncol = 0L)
  left <- matrix(as.integer(sizes), nrow = 1L)
  for (pos in seq_len(sum(sizes))) {
    parts <- lapply(seq_len(k), function(g) {
      ok <- which(left[, g] > 0L)
      l <- left[ok, , drop = FALSE]
      l[, g] <- l[, g] - 1L
      list(lab = cbind(lab[ok, , drop = FALSE], g), left = l)
    })
    lab <- do.call(rbind, lapply(parts, `[[`, "lab"))
    left <- do.call(rbind, lapply(parts, `[[`, "left"))
  }
  dimnames(lab) <- NULL
  storage.mode(lab) <- "integer"
  lab
}

# S bootstrap resamples of the columns within each group, the same for every
# covariate: resample s of group g is the column indices res[[s]][[g]], in
# the frame gather_sorted() reads (columns of the one matrix, or of the
# group's own matrix).
draw_resamples <- function(input, S) {
  cols <- if (is.null(input$cols)) lapply(input$sizes, seq_len) else input$cols
  lapply(seq_len(S), function(s) {
    lapply(cols, function(cg) cg[sample.int(length(cg), length(cg), replace = TRUE)])
  })
}

# The units of the second pass: per chunk, rounds of draws (kind "null") and
# rounds of resamples (kind "stability").
make_units <- function(chunks, draws, stability, nperm) {
  units <- list()
  for (ch in chunks) {
    per <- max(1, floor(UNIT_CELLS / (as.double(ch$n) * nperm)))
    add <- function(kind, total) {
      if (total == 0L) return(list())
      from <- seq.int(1, total, by = per)
      lapply(from, function(f) {
        c(ch, list(kind = kind, from = as.integer(f), to = as.integer(min(total, f + per - 1))))
      })
    }
    units <- c(units, add("null", draws), add("stability", stability))
  }
  for (i in seq_along(units)) units[[i]]$index <- i
  units
}

# ---- the work of one chunk or unit --------------------------------------------

# The rows first..last (covariate numbers of the whole input) pooled and
# sorted, and gathered from other columns than the groups' own. An input cut
# down to a chunk's rows for a worker says by `offset` where its rows start,
# as for gather_chunk().
pool_chunk <- function(input, first, last) {
  offset <- if (is.null(input$offset)) 0L else input$offset
  pool_sorted(input$x, input$cols, as.integer(first - offset), as.integer(last - offset))
}

gather_chunk_columns <- function(input, cols, first, last) {
  offset <- if (is.null(input$offset)) 0L else input$offset
  gather_sorted(input$x, cols, as.integer(first - offset), as.integer(last - offset))
}

# The best score over the orderings of prepared rows, NA/NaN skipped (NA
# where every ordering is missing): the row maxima of core_scores(), log zero
# as -Inf. Only the value is needed here, so neither the top list nor the
# score matrix is built: one pmax() over the core's result vectors, and the
# log-zero rule applied to the maxima alone, which gives the same values
# because the rule never reorders two scores. Per relabelling this saves
# about a tenth of the core's own time.
max_score <- function(rows, problem, perms, ncov, batch) {
  best <- NULL
  nperm <- nrow(perms)
  start <- 1L
  while (start <= nperm) {
    end <- min(nperm, start + batch - 1L)
    res <- taviccore(rows, problem$sizes, problem$lpr, problem$upr, problem$ngroups,
                     problem$maxsize, ncov, perms[start:end, , drop = FALSE],
                     problem$core_verbose)
    names(res) <- NULL
    if (!is.null(best)) res <- c(res, list(best))
    best <- do.call(pmax, c(res, list(na.rm = TRUE)))
    start <- end + 1L
  }
  best[which(best < LOG_ZERO_LIMIT)] <- -Inf
  best
}

observe_chunk <- function(chunk, shared, progress) {
  input <- shared$input
  rows <- gather_chunk(input, chunk$first, chunk$last)
  top <- score_top(rows, shared$problem, shared$perms, chunk$n,
                   top = min(2L, nrow(shared$perms)), batch = shared$batch)
  out <- list(best = top$value[, 1L],
              second = if (ncol(top$value) > 1L) top$value[, 2L] else rep(NA_real_, chunk$n),
              index = top$index[, 1L])
  if (shared$pooled_null) {
    pooled <- pool_chunk(input, chunk$first, chunk$last)$pooled
    n <- ncol(pooled)
    out$tied <- if (n < 2L) 0L
                else sum(rowSums(pooled[, -1L, drop = FALSE] == pooled[, -n, drop = FALSE],
                                 na.rm = TRUE) > 0)
  }
  progress()
  out
}

test_unit <- function(unit, shared, progress) {
  if (shared$chunk_verbose) {
    message(sprintf("[info] Unit %d: covariates %d to %d, %s %d to %d", unit$index,
                    unit$first, unit$last,
                    if (unit$kind == "null") "relabellings" else "resamples",
                    unit$from, unit$to))
  }
  out <- if (unit$kind == "null") null_unit(unit, shared) else stability_unit(unit, shared)
  progress()
  out
}

null_unit <- function(unit, shared) {
  input <- shared$input
  at <- unit$first:unit$last
  threshold <- shared$threshold[at]
  keep <- !shared$skip[at]
  pooled <- pool_chunk(input, unit$first, unit$last)
  draws <- unit$from:unit$to
  exceed <- numeric(unit$n)
  max_null <- if (shared$fwer) rep(-Inf, length(draws)) else NULL
  null <- if (shared$pooled_null) matrix(NA_real_, sum(keep), length(draws)) else NULL
  for (i in seq_along(draws)) {
    d <- draws[i]
    rows <- if (is.null(shared$labels)) {
      relabel_random(pooled$pooled, shared$sizes, shared$seed, unit$first, d)
    } else if (shared$by_column) {
      relabel(pooled$pooled, shared$sizes, shared$labels[d, ], pooled$order)
    } else {
      relabel(pooled$pooled, shared$sizes, shared$labels[d, ])
    }
    t <- max_score(rows, shared$problem, shared$perms, unit$n, shared$batch)
    # A missing null statistic (NaN data under na = "pass") counts as
    # exceeding: the p-value errs on the safe side.
    exceed <- exceed + (is.na(t) | t >= threshold)
    if (!is.null(max_null)) {
      tk <- t[keep]
      max_null[i] <- if (anyNA(tk)) NA_real_ else if (length(tk)) max(tk) else -Inf
    }
    if (!is.null(null)) null[, i] <- t[keep]
  }
  if (!is.null(null)) null <- null[!is.na(null)]
  list(exceed = exceed, max_null = max_null, null = null)
}

stability_unit <- function(unit, shared) {
  input <- shared$input
  best <- shared$best_index[unit$first:unit$last]
  stable <- numeric(unit$n)
  for (s in unit$from:unit$to) {
    rows <- gather_chunk_columns(input, shared$resample[[s]], unit$first, unit$last)
    top <- score_top(rows, shared$problem, shared$perms, unit$n, top = 1L,
                     batch = shared$batch)
    stable <- stable + (!is.na(top$index[, 1L]) & top$index[, 1L] == best)
  }
  stable[is.na(best)] <- NA_real_
  list(stable = stable)
}
