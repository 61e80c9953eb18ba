# Two panels in base graphics for the result of test_orderings(): the
# p-value histogram (flat under the null, a spike near 0 where orderings are
# real) and the margin of the best ordering against -log10(p).

plot_tests <- function(tests, q = 0.1, main = NULL, ...) {
  if (!is.data.frame(tests) || !all(c("margin", "p.value", "q.value") %in% names(tests))) {
    tavi_stop("argument", "`tests` must be the data frame test_orderings() returns")
  }
  if (!is.numeric(q) || length(q) != 1L || is.na(q) || q < 0 || q > 1) {
    tavi_stop("argument", "`q` must be one number from 0 to 1")
  }
  for (col in c("margin", "p.value", "q.value")) {
    if (!is.numeric(tests[[col]])) {
      tavi_stop("argument", "`tests` column %s must be numeric, not %s (as test_orderings() returns it)",
                col, class(tests[[col]])[1L])
    }
  }
  p <- tests$p.value
  ok <- !is.na(p)
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  if (any(ok)) {
    graphics::hist(p[ok], breaks = seq(0, 1, by = 0.05), col = "grey80", border = "white",
                   xlab = "p-value", main = if (is.null(main)) "p-values" else main, ...)
    # What a flat (null) histogram would hold per bar.
    graphics::abline(h = sum(ok) / 20, lty = 2, col = "grey40")
  } else {
    graphics::plot.new()
    graphics::title(main = "p-values: none")
  }
  show <- ok & is.finite(tests$margin)
  found <- show & !is.na(tests$q.value) & tests$q.value <= q
  if (any(show)) {
    graphics::plot(tests$margin[show], -log10(p[show]), pch = 20,
                   col = ifelse(found[show], "firebrick", "grey50"),
                   xlab = "margin over the runner-up (log scale)", ylab = "-log10(p)",
                   main = sprintf("%d with q <= %g", sum(found), q))
  } else {
    graphics::plot.new()
    graphics::title(main = "Margin: no finite margins")
  }
  invisible(list(p.value = p[ok], found = which(found)))
}
