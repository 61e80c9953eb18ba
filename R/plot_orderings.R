# Two panels in base graphics: how often each ordering wins, and how clearly.
# The bars lie on their side, most frequent on top, so that orderings of many
# groups keep readable names: every name is written (barplot() would drop
# names that overlap), at a readable size, wrapped after a "<" onto more lines
# where it is wider than half the panel, with the left margin sized to the
# widest line, so no name is cut off. No more bars are drawn than the
# panel's height holds at that size; orderings beyond them (or beyond
# `top`) are counted in words under the bars rather than drawn as one bar
# that would dwarf the others.

plot_orderings <- function(scores, top = 24L, main = NULL, ...) {
  best <- if (is.data.frame(scores)) scores else best_orderings(scores)
  if (!all(c("ordering", "margin") %in% names(best))) {
    tavi_stop("argument", "`scores` must be a score matrix or the data frame best_orderings() returns")
  }
  top <- check_whole(top, "`top`", min = 1)
  wins <- sort(table(best$ordering), decreasing = TRUE)
  # Covariates without a best ordering (every score -Inf or missing) win
  # nothing; they are counted in words.
  untestable <- sum(is.na(best$ordering))
  total <- sum(wins) + untestable
  margin <- best$margin[is.finite(best$margin)]

  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  fin <- graphics::par("fin")
  csi <- graphics::par("csi")
  cex_names <- 0.8
  room <- 0.5 * fin[1L]
  top <- min(top, length(wins))
  candidates <- names(wins)[seq_len(top)]
  # Smaller type first (down to 0.6), and only then a name on more lines.
  widest <- max(0, graphics::strwidth(candidates, units = "inches", cex = cex_names))
  if (widest > room) {
    cex_names <- max(0.6, cex_names * room / widest)
  }
  labels <- wrap_names(candidates, room, cex_names)
  # A group name wider than the room by itself: smaller type still (not
  # below 0.5).
  widest <- max(0, graphics::strwidth(labels, units = "inches", cex = cex_names))
  if (widest > room) {
    cex_names <- max(0.5, cex_names * room / widest)
    labels <- wrap_names(candidates, room, cex_names)
  }
  lines <- max(1L, lengths(strsplit(labels, "\n", fixed = TRUE)))
  # Bars are 1 unit high with 0.2 between them: a bar's pitch must hold its
  # name's lines. Type may shrink to 0.6 to hold more bars; beyond that,
  # fewer bars are drawn.
  height <- fin[2L] - 1.9
  needed <- 1.2 * height / (1.2 * top + 0.2) / (lines * csi * 1.1)
  cex_names <- max(min(0.6, cex_names), min(cex_names, needed))
  pitch <- lines * cex_names * csi * 1.1
  fit <- max(1, floor((1.2 * height / pitch - 0.2) / 1.2))
  top <- min(top, fit)
  others <- NULL
  if (length(wins) > top) {
    others <- c(orderings = length(wins) - top, covariates = sum(wins[-seq_len(top)]))
  }
  wins <- wins[seq_len(top)]
  labels <- labels[seq_len(top)]
  if (length(wins) > 0L) {
    bottom <- 0.8 + 0.3 * (!is.null(others)) + 0.2 * (untestable > 0L)
    long <- max(graphics::strwidth(labels, units = "inches", cex = cex_names))
    graphics::par(mai = c(bottom, long + 0.25, 0.8, 0.2))
    shown <- rev(wins)
    mids <- graphics::barplot(shown, horiz = TRUE, col = "steelblue", border = NA,
                              axisnames = FALSE, xlab = "covariates",
                              main = if (is.null(main)) "Best ordering" else main, ...)
    graphics::mtext(rev(labels), side = 2, at = mids, line = 0.3, las = 1, adj = 1,
                    padj = 0.5, cex = cex_names)
    if (!is.null(others)) {
      graphics::mtext(sprintf("not shown: %s more orderings, best for %s covariates (%.0f%%)",
                              format_count(others[["orderings"]]),
                              format_count(others[["covariates"]]),
                              100 * others[["covariates"]] / total),
                      side = 1, line = 4, cex = 0.8)
    }
    if (untestable > 0L) {
      graphics::mtext(sprintf("%s covariates (%.0f%%) have no best ordering",
                              format_count(untestable), 100 * untestable / total),
                      side = 1, line = if (is.null(others)) 4 else 5, cex = 0.8)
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
  invisible(list(wins = wins, others = others, untestable = untestable, margins = margin))
}

# Ordering names wrapped after a "<" so that no line is wider than `room`
# inches (a single group name wider than that keeps its own line).
wrap_names <- function(names, room, cex) {
  if (!length(names)) {
    return(character(0))
  }
  vapply(names, function(name) {
    parts <- strsplit(name, "<", fixed = TRUE)[[1L]]
    if (length(parts) < 2L) return(name)
    parts[-length(parts)] <- paste0(parts[-length(parts)], "<")
    out <- character(0)
    line <- ""
    for (p in parts) {
      try_line <- paste0(line, p)
      if (nzchar(line) && graphics::strwidth(try_line, units = "inches", cex = cex) > room) {
        out <- c(out, line)
        line <- p
      } else {
        line <- try_line
      }
    }
    paste(c(out, line), collapse = "\n")
  }, character(1), USE.NAMES = FALSE)
}
