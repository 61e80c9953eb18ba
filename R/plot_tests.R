# Two panels in base graphics for the result of test_orderings(): the
# p-value histogram (flat under the null, a spike near 0 where orderings are
# real) and the margin of the best ordering against -log10(p).

plot_tests <- function(tests, q = 0.1, main = NULL, ...) {
  if (!is.data.frame(tests) || !all(c("margin", "p.value", "q.value") %in% names(tests))) {
    tavi_stop("argument", "`tests` must be the data frame test_orderings() returns", arg = "`tests`")
  }
  if (!is.numeric(q) || length(q) != 1L || is.na(q) || q < 0 || q > 1) {
    tavi_stop("argument", "`q` must be one number from 0 to 1", arg = "`q`")
  }
  for (col in c("margin", "p.value", "q.value")) {
    if (!is.numeric(tests[[col]])) {
      tavi_stop("argument", "`tests` column %s must be numeric, not %s (as test_orderings() returns it)",
                col, class(tests[[col]])[1L], arg = "`tests`")
    }
  }
  p <- tests$p.value
  ok <- !is.na(p)
  # Two panels side by side: at R's default 480 x 480 pixels each is about
  # 3.3 inches wide, too narrow for the margin's axis label on one line with
  # R's default margins, so the margins are trimmed and a label that does
  # not fit its panel is broken onto two lines, with room made below.
  old <- graphics::par(mfrow = c(1L, 2L), mar = c(4.1, 4.1, 3.1, 1.1), mgp = c(2.4, 0.8, 0))
  on.exit(graphics::par(old))
  fits <- function(label) {
    graphics::strwidth(label, units = "inches", cex = graphics::par("cex.lab")) <=
      graphics::par("fin")[1L] - sum(graphics::par("mai")[c(2L, 4L)])
  }
  margin_label <- "margin over the runner-up (log scale)"
  if (!fits(margin_label)) {
    margin_label <- "margin over the runner-up\n(log scale)"
    graphics::par(mar = c(5.1, 4.1, 3.1, 1.1))
  }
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
                   xlab = "", ylab = "-log10(p)",
                   main = sprintf("%d with q <= %g", sum(found), q))
    graphics::title(xlab = margin_label, line = if (grepl("\n", margin_label)) 3.6 else 2.4)
  } else {
    graphics::plot.new()
    graphics::title(main = "Margin: no finite margins")
  }
  invisible(list(p.value = p[ok], found = which(found), xlab = margin_label))
}
