# test_orderings(), pass 1: the observed statistic of every covariate, its
# best ordering, margin and ties, and under the pooled null its tie class.

# The statistic, best ordering, margin and ties of every covariate, which
# covariates take part in the null (not missing under na = "na", and
# testable: some ordering scores above -Inf), and under the pooled null the
# tie class of each.
observe_pass <- function(chunks, shared, job, na) {
  ncov <- job$input$ncov
  observed <- run_chunks(chunks, observe_chunk, shared)
  gather <- function(name, empty) {
    out <- unlist(lapply(observed, `[[`, name), use.names = FALSE)
    if (is.null(out)) empty else out
  }
  obs <- list(stat = gather("stat", numeric(0)), best = gather("best", numeric(0)),
              second = gather("second", numeric(0)), index = gather("index", integer(0)),
              n_best = gather("n_best", integer(0)))
  missing_rows <- job$missing_rows
  for (name in c("stat", "best", "second")) obs[[name]][missing_rows] <- NA_real_
  obs$index[missing_rows] <- NA_integer_
  obs$n_best[missing_rows] <- NA_integer_
  is_missing <- seq_len(ncov) %in% missing_rows
  obs$missing <- is_missing
  obs$untestable <- !is_missing & (is.na(obs$stat) | obs$stat == -Inf)
  obs$skip <- is_missing | obs$untestable
  obs$threshold <- tie_floor(obs$stat)
  if (shared$pooled_null) {
    pattern <- gather("pattern", character(0))
    pattern[obs$skip] <- NA_character_
    obs$class <- match(pattern, unique(pattern[!obs$skip]))
  }
  if (any(obs$untestable)) {
    message_untestable(sum(obs$untestable), ncov,
                       paste0("ordering, p.value, q.value", if (shared$fwer) ", fwer",
                              if (shared$stability > 0L) ", stability"),
                       paste0(", and they take no part in the q-values",
                              if (shared$fwer) " (their relabellings still count in the maxT null)"))
  }
  obs
}

observe_chunk <- function(chunk, shared, progress) {
  input <- shared$input
  rows <- gather_chunk(input, chunk$first, chunk$last)
  found <- test_best(rows, shared, chunk$n)
  out <- list(stat = found$max, best = found$value[, 1L],
              second = if (ncol(found$value) > 1L) found$value[, 2L] else rep(NA_real_, chunk$n),
              index = found$index[, 1L], n_best = found$n_best)
  if (shared$pooled_null) {
    out$pattern <- tie_patterns(pool_chunk(input, chunk$first, chunk$last)$pooled)
  }
  progress()
  out
}

# The tie pattern of each pooled sorted row, as one string: per position
# "<" (above the value before it, or the first), "=" (equal to it) or "."
# (missing; missing values sort last). The statistic depends on the values
# only through their order, ties included, so covariates with the same
# pattern have the same null distribution, and pooling their null statistics
# is exact.
tie_patterns <- function(pooled) {
  n <- nrow(pooled)
  N <- ncol(pooled)
  if (n == 0L || N == 0L) {
    return(rep("", n))
  }
  code <- matrix("<", n, N)
  code[is.na(pooled[, 1L]), 1L] <- "."
  if (N > 1L) {
    same <- pooled[, -1L, drop = FALSE] == pooled[, -N, drop = FALSE]
    rest <- matrix("<", n, N - 1L)
    rest[which(same)] <- "="
    rest[is.na(same)] <- "."
    code[, -1L] <- rest
  }
  do.call(paste0, lapply(seq_len(N), function(j) code[, j]))
}
