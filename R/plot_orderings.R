# Two panels in base graphics: how often each ordering wins, and how clearly.
# The bars lie on their side, most frequent on top, so that orderings of many
# groups keep readable names; the left margin is sized to the longest name
# (and the names shrink when even that would take most of the panel), so no
# name is cut off. Orderings beyond the first `top` are counted in words
# under the bars rather than drawn as one bar that would dwarf the others.

plot_orderings <- function(scores, top = 24L, main = NULL, ...) {
  best <- if (is.data.frame(scores)) scores else best_orderings(scores)
  if (!all(c("ordering", "margin") %in% names(best))) {
    tavi_stop("argument", "`scores` must be a score matrix or the data frame best_orderings() returns")
  }
  top <- check_whole(top, "`top`", min = 1)
  wins <- sort(table(best$ordering), decreasing = TRUE)
  total <- sum(wins)
  margin <- best$margin[is.finite(best$margin)]

  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  fin <- graphics::par("fin")
  # No more bars than the panel's height holds with names of a readable
  # size (cex 0.6 at least); the rest are counted in words.
  fit <- max(1, floor(((fin[2L] - 1.9) / (1.2 * 0.6 * graphics::par("csi")) - 0.2) / 1.2))
  top <- min(top, fit)
  others <- NULL
  if (length(wins) > top) {
    others <- c(orderings = length(wins) - top, covariates = sum(wins[-seq_len(top)]))
    wins <- wins[seq_len(top)]
  }
  if (length(wins) > 0L) {
    bottom <- if (is.null(others)) 0.8 else 1.1
    # Names as large as fits: one line per bar in the panel's height, and
    # at most half its width. barplot() would drop names that overlap, so
    # they are written here, every one of them.
    per_bar <- (fin[2L] - bottom - 0.8) / (1.2 * length(wins) + 0.2)
    cex_names <- min(if (length(wins) > 12L) 0.75 else 0.9,
                     0.95 * per_bar / graphics::par("csi"))
    long <- max(graphics::strwidth(names(wins), units = "inches", cex = cex_names))
    room <- 0.5 * fin[1L]
    if (long > room) {
      cex_names <- cex_names * room / long
      long <- room
    }
    graphics::par(mai = c(bottom, long + 0.25, 0.8, 0.2))
    shown <- rev(wins)
    mids <- graphics::barplot(shown, horiz = TRUE, col = "steelblue", border = NA,
                              axisnames = FALSE, xlab = "covariates",
                              main = if (is.null(main)) "Best ordering" else main, ...)
    graphics::mtext(names(shown), side = 2, at = mids, line = 0.3, las = 1, adj = 1,
                    cex = cex_names)
    if (!is.null(others)) {
      graphics::mtext(sprintf("not shown: %s more orderings, best for %s covariates (%.0f%%)",
                              format_count(others[["orderings"]]),
                              format_count(others[["covariates"]]),
                              100 * others[["covariates"]] / total),
                      side = 1, line = 4, cex = 0.8)
    }
  } else {
    graphics::plot.new()
    graphics::title(main = "Best ordering: no scores")
  }
  graphics::par(mai = c(0.8, 0.8, 0.8, 0.2))
  if (length(margin) > 0L) {
    graphics::hist(margin, breaks = 30, col = "grey80", border = "white",
                   xlab = "margin over the runner-up (log scale)",
                   main = "Margin of the best ordering")
  } else {
    graphics::plot.new()
    graphics::title(main = "Margin: no finite margins")
  }
  invisible(list(wins = wins, others = others, margins = margin))
}
