# test_orderings(), the tally: the units' counts summed per covariate,
# pooled within tie classes under the pooled null.

# The per-covariate counts from the units: null statistics at or above each
# threshold (pooled within each tie class, or the covariate's own), and how
# many null statistics each p-value rests on; the largest null statistic of
# every draw (maxT); the bootstrap hits.
tally_units <- function(parts, units, draw_plan, obs) {
  ncov <- length(obs$stat)
  draws <- draw_plan$draws
  exceed <- numeric(ncov)
  valid <- numeric(ncov)
  stable <- numeric(ncov)
  stopped <- rep(FALSE, ncov)
  # Under the pooled null, the null statistics counted up to and with each
  # covariate's NULL_EXCEEDANCES-th exceedance among its own draws, where
  # the second pass reaches it (the units of a chunk come in draw order).
  stop_valid <- rep(NA_real_, ncov)
  max_null <- rep(-Inf, draws)
  pool <- vector("list", length(parts))
  for (i in seq_along(parts)) {
    u <- units[[i]]
    part <- parts[[i]]
    at <- u$first:u$last
    if (u$kind == "null") {
      if (!is.null(part$nth)) {
        need <- NULL_EXCEEDANCES - exceed[at]
        now <- which(!is.na(need) & need >= 1 & need <= part$exceed)
        stop_valid[at[now]] <- valid[at[now]] + part$nth[cbind(now, need[now])]
      }
      if (isTRUE(u$sequential)) {
        stopped[at] <- part$stopped
      }
      exceed[at] <- exceed[at] + part$exceed
      valid[at] <- valid[at] + part$valid
      if (draw_plan$fwer) {
        d <- u$from:u$to
        max_null[d] <- pmax(max_null[d], part$max_null)
      }
      if (draw_plan$null == "pooled") {
        cls <- obs$class[at]
        in_pool <- !is.na(cls)
        v <- part$pool_stats[in_pool, , drop = FALSE]
        # A missing null statistic counts as exceeding, as for one covariate;
        # a relabelling that no ordering fits (-Inf) is no draw of the
        # statistic's null given that the covariate can be tested.
        v[is.na(v)] <- Inf
        vc <- rep.int(cls[in_pool], ncol(v))
        drawn <- which(v > -Inf)
        pool[[i]] <- list(value = v[drawn], class = vc[drawn])
      }
    } else {
      stable[at] <- stable[at] + part$stable
    }
  }
  null_size <- valid
  own <- list(exceed = exceed, null_size = valid, stop_null_size = stop_valid)
  if (draw_plan$null == "pooled") {
    pooled <- pooled_exceed(pool, obs$class, obs$threshold)
    exceed <- pooled$exceed
    null_size <- pooled$null_size
  }
  null_size[obs$skip] <- NA_real_
  # The draws behind each covariate's pool: its class's covariates times the
  # relabellings of each (what the pool would hold if every draw could be
  # tested), which fallback_pass() compares with its own draws.
  pool_draws <- rep(NA_real_, ncov)
  if (draw_plan$null == "pooled") {
    cls <- obs$class
    members <- tabulate(cls[!is.na(cls)], max(c(0L, cls), na.rm = TRUE))
    pool_draws[!is.na(cls)] <- members[cls[!is.na(cls)]] * as.double(draws)
  }
  list(exceed = exceed, own = own, null_size = null_size, pool_draws = pool_draws,
       max_null = max_null, stable = stable, stopped = stopped)
}

# For each covariate of a tie class, how many pooled null statistics of its
# class are at or above its threshold, and how many the class has: one
# radix order of (class, value), thresholds before equal values.
pooled_exceed <- function(pool, class, threshold) {
  value <- unlist(lapply(pool, `[[`, "value"), use.names = FALSE)
  pclass <- unlist(lapply(pool, `[[`, "class"), use.names = FALSE)
  pool <- NULL
  ncov <- length(class)
  exceed <- rep(NA_real_, ncov)
  null_size <- rep(NA_real_, ncov)
  tested <- which(!is.na(class))
  if (length(tested) == 0L) {
    return(list(exceed = exceed, null_size = null_size))
  }
  np <- length(value)
  all_class <- c(pclass, class[tested])
  kind <- c(rep.int(1L, np), rep.int(0L, length(tested)))
  o <- order(all_class, c(value, threshold[tested]), kind, method = "radix")
  value <- pclass <- NULL
  sorted_kind <- kind[o]
  below <- cumsum(sorted_kind)
  per_class <- tabulate(all_class[kind == 1L], max(all_class))
  ends <- cumsum(per_class)
  at <- which(sorted_kind == 0L)
  who <- o[at] - np
  exceed[tested[who]] <- ends[class[tested[who]]] - below[at]
  null_size[tested] <- per_class[class[tested]]
  list(exceed = exceed, null_size = null_size)
}
