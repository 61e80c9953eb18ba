# Two panels in base graphics: how often each ordering wins, and how clearly.

plot_orderings <- function(scores, top = 24L, main = NULL, ...) {
  best <- if (is.data.frame(scores)) scores else best_orderings(scores)
  if (!all(c("ordering", "margin") %in% names(best))) {
    tavi_stop("argument", "`scores` must be a score matrix or the data frame best_orderings() returns")
  }
  top <- check_whole(top, "`top`", min = 1)
  wins <- sort(table(best$ordering), decreasing = TRUE)
  if (length(wins) > top) {
    # The first top - 1 orderings by name, the rest as one bar.
    wins <- c(wins[seq_len(top - 1)], "(others)" = sum(wins[seq(top, length(wins))]))
  }
  margin <- best$margin[is.finite(best$margin)]

  old <- graphics::par(mfrow = c(1L, 2L), mar = c(7.5, 4.1, 3.1, 1.1))
  on.exit(graphics::par(old))
  if (length(wins) > 0L) {
    fill <- ifelse(names(wins) == "(others)", "grey70", "steelblue")
    graphics::barplot(wins, las = 2, col = fill, ylab = "covariates",
                      main = if (is.null(main)) "Best ordering" else main,
                      cex.names = if (length(wins) > 12L) 0.7 else 0.85, ...)
  } else {
    graphics::plot.new()
    graphics::title(main = "Best ordering: no scores")
  }
  if (length(margin) > 0L) {
    graphics::hist(margin, breaks = 30, col = "grey80", border = "white",
                   xlab = "margin over the runner-up (log scale)",
                   main = "Margin of the best ordering")
  } else {
    graphics::plot.new()
    graphics::title(main = "Margin: no finite margins")
  }
  invisible(list(wins = wins, margins = margin))
}
