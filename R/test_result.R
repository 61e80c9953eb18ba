# test_orderings(), the result: p-values, q-values and the maxT adjustment
# from the tally, and the warning when the relabellings limit them.

test_result <- function(obs, tally, draw_plan, input, perms, B) {
  draws <- draw_plan$draws
  exact <- draw_plan$exact
  skip <- obs$skip
  null_size <- tally$null_size
  # Besag and Clifford's sequential p-value where a covariate's own draws
  # stopped at the NULL_EXCEEDANCES-th exceedance after `null_size` of them.
  p <- if (exact) tally$exceed / null_size else (1 + tally$exceed) / (null_size + 1)
  stopped <- tally$stopped & !skip
  p[stopped] <- NULL_EXCEEDANCES / null_size[stopped]
  p[skip] <- NA_real_
  index <- obs$index
  index[obs$untestable] <- NA_integer_
  names_at <- sort(unique(index[!is.na(index)]))
  ordering <- ordering_names(ordering_rows(perms, names_at), input$labels)[match(index, names_at)]
  n_best <- obs$n_best
  n_best[obs$untestable] <- NA_integer_
  q <- stats::p.adjust(p, method = "BH")
  out <- data.frame(ordering = ordering, score = obs$best,
                    margin = score_margin(obs$best, obs$second, n_best), n_best = n_best,
                    p.value = p, q.value = q, null.size = null_size,
                    stringsAsFactors = FALSE)
  if (draw_plan$fwer) {
    # As the p-values, conditional on testability: a relabelling under which
    # no tested covariate has a possible ordering (maximum -Inf) is no draw.
    # A missing maximum counts as exceeding. The adjusted p-value is never
    # below the covariate's own.
    known <- sort(tally$max_null[!is.na(tally$max_null)], method = "radix")
    counted <- sum(known > -Inf) + sum(is.na(tally$max_null))
    ge <- length(known) - findInterval(obs$threshold, known, left.open = TRUE) +
      sum(is.na(tally$max_null))
    out$fwer <- pmax(if (exact) ge / counted else (1 + ge) / (counted + 1), p)
    out$fwer[skip] <- NA_real_
  }
  if (draw_plan$stability > 0L) {
    out$stability <- tally$stable / draw_plan$stability
    out$stability[skip] <- NA_real_
  }
  rownames(out) <- input$rownames
  if (!exact) warn_resolution(p, q, null_size, draw_plan, stopped)
  attr(out, "B") <- B
  attr(out, "null") <- draw_plan$null
  attr(out, "relabellings") <- draws
  attr(out, "exact") <- exact
  attr(out, "tolerance") <- TIE_TOLERANCE
  attr(out, "stability") <- draw_plan$stability
  attr(out, "orderings") <- perms
  as_tavi_tests(out)
}

# Warns when the relabellings, not the data, keep every q-value above
# Q_RESOLUTION: more covariates sit at the smallest p-value their null
# statistics can give than chance puts there (about one in null_size + 1 under
# the null), and even their q-value is above it. A covariate whose draws
# stopped early is not at that smallest p-value, and would have reached it
# by chance as often as with all its draws (about one in draw_plan$draws + 1).
warn_resolution <- function(p, q, null_size, draw_plan, stopped) {
  tested <- which(!is.na(p))
  floor_p <- 1 / (ifelse(stopped[tested], draw_plan$draws, null_size[tested]) + 1)
  at_floor <- tested[p[tested] <= floor_p * (1 + 1e-9)]
  by_chance <- sum(floor_p)
  if (length(at_floor) <= 2 * by_chance + 1) {
    return(invisible(NULL))
  }
  best_q <- min(q[at_floor])
  if (best_q <= Q_RESOLUTION) {
    return(invisible(NULL))
  }
  warning(warningCondition(
    sprintf("the smallest q-value these relabellings can give is %s, above %s: %d of %d tested covariates have the smallest p-value their %s null statistics can give (%s). Use a larger `B`%s",
            format(signif(best_q, 3)), format(Q_RESOLUTION), length(at_floor), length(tested),
            format(min(null_size[at_floor]), big.mark = ",", scientific = FALSE),
            format(signif(min(p[at_floor]), 3)),
            if (draw_plan$null == "covariate") " or null = \"pooled\"" else ""),
    class = "tavi_warning_resolution"))
}
