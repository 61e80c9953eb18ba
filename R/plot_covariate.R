# One covariate's own picture: its values by group, the groups laid out from
# left to right in an ordering (its best one, where a result says which), so
# that the reader sees what the score saw. With the pairwise support of a
# covariate (columns named "A<B" with the share for A below B, and the
# settled relations in a `partial` column), each neighbouring pair is
# labelled with its support.

plot_covariate <- function(data, covariate, groups = NULL, result = NULL, ordering = NULL,
                           support = NULL, ranks = FALSE, assay = 1L, main = NULL,
                           transform = c("none", "log1p", "log"), lpr = NULL, upr = NULL, ...) {
  if (missing(covariate)) {
    tavi_stop("argument", "`covariate` is missing: name the covariate to plot by its row name or number, as in plot_covariate(data, 1, groups = groups)", arg = "`covariate`")
  }
  dots <- list(...)
  # log = "y" as plot() takes it is the log transform here, which knows what
  # to do with zeros; plot() itself would stop on them.
  if (missing(transform) && is.character(dots$log) && grepl("y", dots$log, fixed = TRUE)) {
    transform <- "log"
  }
  dots$log <- NULL
  transform <- check_choice(transform, c("none", "log1p", "log"), "`transform`")
  input <- prepare_input(data, groups, assay, !missing(assay))
  row <- covariate_row(covariate, input)
  name <- if (!is.null(input$rownames)) input$rownames[row] else sprintf("covariate %d", row)
  ranks <- check_flag(ranks, "`ranks`")
  if (ranks && transform != "none") {
    tavi_stop("argument", "`transform` is \"%s\", but with `ranks = TRUE` the ranks are drawn: transform the values or draw the ranks, not both",
              transform, arg = "`transform`")
  }
  k <- length(input$labels)
  observed <- covariate_values(input, row)
  # Scores see only the ranks of the pooled row; with `ranks` this is that view.
  values <- if (ranks) pooled_ranks(observed) else observed
  order <- plotted_order(input, row, name, result, ordering, support, observed, lpr, upr)
  # The level order_support() settled relations at: the covariate's row
  # alone no longer carries it.
  if (!is.null(support)) check_support_frame(support, input$labels)
  level <- if (!is.null(support)) support_level(support)
  relation <- if (!is.null(support)) result_row(support, row, name, input$ncov, "`support`",
                                                             !is.null(input$rownames))
  labels <- input$labels[order$at]
  shown <- values[order$at]

  # Where each value is drawn: the transform of the values (log1p for
  # counts; log, where values at or below 0 go to a floor under the rest).
  scale <- value_scale(unlist(shown), transform)
  heights <- lapply(shown, scale$at)
  y <- unlist(heights)
  y <- y[is.finite(y)]
  if (!length(y)) {
    tavi_stop("data", "covariate \"%s\" has no finite values to plot", name, arg = "`data`")
  }
  rng <- range(y)
  pad <- if (diff(rng) > 0) diff(rng) * 0.08 else 1
  # Room on top for the group sizes (and the supports).
  ylim <- c(rng[1L] - pad, rng[2L] + pad * (if (is.null(relation)) 1.8 else 3))

  margins <- covariate_margins(labels, relation, scale)
  old <- graphics::par(mai = margins$mai)
  on.exit(graphics::par(old))
  ylab <- if (ranks) "rank in the covariate's pooled row" else scale$label
  do.call(graphics::plot, c(list(NA, xlim = c(0.5, k + 0.5), ylim = ylim, xaxt = "n", xlab = "",
                                 ylab = ylab, yaxt = if (is.null(scale$ticks)) "s" else "n",
                                 main = if (is.null(main)) name else main), dots))
  if (!is.null(scale$ticks)) {
    graphics::axis(2, at = scale$at(scale$ticks), labels = format(scale$ticks, trim = TRUE,
                                                                  scientific = FALSE))
  }
  subtitle_lines(order$how, cex = 0.85)
  graphics::boxplot(lapply(heights, function(h) h[is.finite(h)]), at = seq_len(k), add = TRUE,
                    axes = FALSE, outline = FALSE, col = "grey92", border = "grey55",
                    boxwex = 0.55)
  positions <- draw_swarms(heights, shown, scale)
  graphics::axis(1, at = seq_len(k), labels = labels, las = if (margins$upright) 2 else 1,
                 cex.axis = margins$cex_axis, tick = FALSE, line = -0.4)
  graphics::mtext(sprintf("n = %d", lengths(shown)), side = 3, at = seq_len(k), line = -1.1,
                  cex = 0.7, col = "grey35")
  for (i in seq_along(margins$note)) {
    graphics::mtext(margins$note[i], side = 1,
                    line = margins$bottom / graphics::par("csi") - 0.2 + (i - 1) * 1.1, cex = 0.8)
  }
  pairs <- if (!is.null(relation) && k > 1L) {
    draw_pair_supports(relation, labels, level, rng[2L] + pad * 1.4)
  }
  invisible(list(covariate = name, groups = labels, values = stats::setNames(shown, labels),
                 support = pairs$drawn, settled = pairs$settled,
                 subtitle = paste(order$how, collapse = ",  "), score = order$score,
                 positions = stats::setNames(positions, labels)))
}

# The covariate's values, one double vector per group, as the data hold them.
covariate_values <- function(input, row) {
  lapply(seq_along(input$labels), function(g) {
    if (is.null(input$cols)) as.double(input$x[[g]][row, ]) else as.double(input$x[row, input$cols[[g]]])
  })
}

# The ranks of the pooled row, split back into the groups.
pooled_ranks <- function(values) {
  pooled <- rank(unlist(values), na.last = "keep")
  split(pooled, rep.int(seq_along(values), lengths(values)))
}

# The order the groups are drawn in, and what the subtitle says of it:
# list(at (group numbers in drawing order), how, score). `ordering` given is
# drawn; else order_support()'s ordering, which agrees with the pairs it
# settled (NA where they form a cycle), so that with a support it is the one
# drawn beside them; else the best ordering of `result`; else the groups in
# their own order.
plotted_order <- function(input, row, name, result, ordering, support, observed, lpr, upr) {
  named <- !is.null(input$rownames)
  found <- if (!is.null(result)) result_row(result, row, name, input$ncov, "`result`", named)
  if (is.null(ordering) && !is.null(support) && "ordering" %in% names(support)) {
    ordering <- result_row(support, row, name, input$ncov, "`support`", named)[["ordering"]]
  }
  best_given <- !is.null(found) && is.character(found[["ordering"]]) &&
    length(found[["ordering"]]) == 1L && !is.na(found[["ordering"]])
  if (is.null(ordering) && best_given) {
    ordering <- found[["ordering"]]
  }
  if (is.null(ordering) || (length(ordering) == 1L && is.na(ordering))) {
    return(list(at = seq_along(input$labels), how = "groups in their own order", score = NULL))
  }
  at <- ordering_groups(ordering, input$labels)
  how <- drawn_numbers(at, found, best_given, observed, input$labels, lpr, upr)
  score <- attr(how, "score")
  attr(how, "score") <- NULL
  list(at = at, how = how, score = score)
}

# The margins of the plot: group names below their columns, turned upright
# when they do not fit side by side, the bottom margin grown to hold the
# longest, so no label is ever cut off, and the notes under the axis (the
# settled relations, values drawn at the floor). list(mai, upright, bottom,
# cex_axis, note).
covariate_margins <- function(labels, relation, scale) {
  cex_axis <- 0.9
  fin <- graphics::par("fin")
  width_each <- (fin[1L] - 1.3) / length(labels)
  long <- max(graphics::strwidth(labels, units = "inches", cex = cex_axis))
  upright <- long > 0.9 * width_each
  bottom <- if (upright) long + 0.5 else 0.75
  partial <- if (!is.null(relation)) relation[["partial"]]
  note <- if (is.character(partial) && length(partial) == 1L && !is.na(partial) && nzchar(partial))
    paste("settled:", partial)
  if (scale$floored > 0L) {
    note <- c(note, sprintf("%d value%s at or below 0 drawn as triangles at the bottom",
                            scale$floored, if (scale$floored == 1L) "" else "s"))
  }
  list(mai = c(bottom + 0.2 * length(note), 0.9, 0.9, 0.3), upright = upright, bottom = bottom,
       cex_axis = cex_axis, note = note)
}

# Tied and near values side by side (a beeswarm of rows one point high),
# so that every observation shows; a fixed layout, so the same call draws
# the same picture and R's random numbers are left alone. Returns where
# each group's points went, one data frame (x, y) per group.
draw_swarms <- function(heights, shown, scale) {
  point <- 0.55 * graphics::par("cxy")
  positions <- vector("list", length(heights))
  for (g in seq_along(heights)) {
    h <- heights[[g]]
    spot <- swarm_layout(h, point[1L], point[2L], 0.8)
    x <- g + spot$x
    floor_at <- scale$below & !is.na(shown[[g]]) & shown[[g]] <= 0
    graphics::points(x[!floor_at], spot$y[!floor_at], pch = 20, col = "steelblue")
    if (any(floor_at)) graphics::points(x[floor_at], spot$y[floor_at], pch = 6, col = "steelblue")
    positions[[g]] <- data.frame(x = x, y = spot$y)
  }
  positions
}

# The support of each neighbouring pair in the drawn order, written between
# their columns at height `y`: settled as drawn (support at least
# 1 - level) in red, settled the other way (at most level) in blue, as the
# partial order reads them. list(drawn, settled).
draw_pair_supports <- function(relation, labels, level, y) {
  drawn <- pair_support(relation, labels)
  settled <- ifelse(drawn >= 1 - level, 1L, ifelse(drawn <= level, -1L, 0L))
  for (i in seq_len(length(labels) - 1L)) {
    if (is.na(drawn[i])) next
    colour <- c("royalblue3", "grey30", "firebrick")[settled[i] + 2L]
    graphics::text(i + 0.5, y, sprintf("%s\n%.2f", names(drawn)[i], drawn[i]), cex = 0.75,
                   col = colour)
  }
  list(drawn = drawn, settled = settled)
}

# The subtitle's numbers for the drawn ordering `at`: its own. Where it is
# the best ordering of `found` (a result's row), the result's score, margin,
# p- and q-value, which belong to it; where another ordering is drawn, its
# score and how far below the best it lies, computed here with `lpr`,
# `upr` (the defaults when NULL), never the best ordering's p-value, which
# would read as the drawn one's. The score rides along as attribute "score".
drawn_numbers <- function(at, found, best_given, observed, labels, lpr, upr) {
  name <- paste(labels[at], collapse = "<")
  fmt <- function(v) format(v, digits = 3)
  if (best_given && identical(found[["ordering"]], name)) {
    out <- paste0("ordering ", name, " (the best)")
    for (col in c("score", "margin", "p.value", "q.value")) {
      v <- found[[col]]
      if (is.numeric(v) && length(v) == 1L && !is.na(v)) {
        out <- c(out, sprintf("%s = %s", switch(col, p.value = "p", q.value = "q", col), fmt(v)))
      }
    }
    score <- if (is.numeric(found[["score"]])) found[["score"]] else NA_real_
    return(structure(out, score = score))
  }
  best <- if (best_given) ordering_groups(found[["ordering"]], labels)
  values <- unlist(observed)
  if (anyDuplicated(values[!is.na(values)])) {
    # With ties the scores depend on how the call that made `result` broke
    # them (ties = "random" by default, from its own seed), which this plot
    # cannot know: no number rather than one that would not match.
    out <- c(paste0("ordering ", name), if (is.null(best)) "tied values: no score shown" else
      sprintf("not the best (%s); tied values: no score shown", found[["ordering"]]))
    return(structure(out, score = NA_real_))
  }
  scores <- one_row_scores(observed, labels, rbind(at, best), lpr, upr)
  out <- c(paste0("ordering ", name), sprintf("score = %s", fmt(scores[1L])))
  if (!is.null(best)) {
    out <- c(out, sprintf("%s below the best, %s (its p-value is the best's, not shown)",
                          fmt(scores[2L] - scores[1L]), found[["ordering"]]))
  }
  structure(out, score = scores[1L])
}

# The scores of one covariate (its values per group, without ties) for the
# orderings in the rows of `perms`, as score_orderings() gives them; NA
# where a value is missing.
one_row_scores <- function(observed, labels, perms, lpr, upr) {
  rows <- stats::setNames(lapply(observed, function(v) matrix(v, nrow = 1L)), labels)
  dimnames(perms) <- NULL
  # One row: no wait worth a word, whatever the option says.
  # Only rows without ties come here, which score alike under either tie
  # rule; "plain" draws nothing from R's generator.
  as.vector(suppressMessages(score_orderings(rows, lpr, upr, orderings = perms, na = "na",
                                             ties = "plain"),
                             classes = "tavi_message_long_call"))
}

# The subtitle over the plot, on two lines where one would not fit.
subtitle_lines <- function(parts, cex) {
  text <- paste(parts, collapse = ",  ")
  room <- graphics::par("pin")[1L]
  if (length(parts) > 1L && graphics::strwidth(text, units = "inches", cex = cex) > room) {
    half <- ceiling(length(parts) / 2)
    graphics::mtext(paste(parts[seq_len(half)], collapse = ",  "), side = 3, line = 1.1, cex = cex)
    graphics::mtext(paste(parts[-seq_len(half)], collapse = ",  "), side = 3, line = 0.2, cex = cex)
  } else {
    graphics::mtext(text, side = 3, line = 0.3, cex = cex)
  }
}

# How values are placed on the y axis: list(at, label, ticks, below,
# floored). `at` maps values to heights; `ticks` are values to label on the
# axis where the heights are not the values. Under "log" the values at or
# below 0, which have no logarithm, sit on a floor half a decade under the
# smallest positive one (`below`, and `floored` counts them).
value_scale <- function(v, transform) {
  finite <- v[is.finite(v)]
  if (transform == "none") {
    return(list(at = identity, label = "value", ticks = NULL, below = FALSE, floored = 0L))
  }
  if (transform == "log1p") {
    if (any(finite <= -1)) {
      tavi_stop("argument", "`transform` \"log1p\" needs values above -1, but the covariate has %s",
                format(min(finite)), arg = "`transform`")
    }
    highest <- if (length(finite)) max(finite) else 1
    ticks <- c(0, as.vector(outer(c(1, 3), 10^(0:max(0, ceiling(log10(max(highest, 1))))))))
    ticks <- ticks[ticks <= max(highest, 1) * 1.05]
    if (any(finite < 0)) ticks <- c(-0.5, ticks)
    return(list(at = log1p, label = "value (log1p scale)", ticks = ticks, below = FALSE,
                floored = 0L))
  }
  positive <- finite[finite > 0]
  low <- if (length(positive)) min(positive) else 1
  high <- if (length(positive)) max(positive) else 1
  floor_at <- log(low) - 0.5 * log(10)
  at <- function(x) ifelse(is.na(x), NA_real_, ifelse(x > 0, log(pmax(x, 0)), floor_at))
  decades <- floor(log10(low)):ceiling(log10(high))
  ticks <- as.vector(outer(if (length(decades) <= 2L) c(1, 2, 5) else 1, 10^decades))
  ticks <- ticks[ticks >= low / 1.5 & ticks <= high * 1.5]
  if (!length(ticks)) ticks <- signif(c(low, high), 2)
  list(at = at, label = "value (log scale)", ticks = ticks, below = TRUE,
       floored = sum(finite <= 0))
}

# Where the points of one group go, drawn at heights `h`: list(x, y),
# offsets across and the heights drawn. The points are cut into rows `dy`
# high, and the points of a row (tied or nearly tied values) stand side by
# side `dx` apart (a point's width), centred, closer where a row holds more
# than `width` fits, down to half a point apart. A row more crowded than
# that (dozens of cells with one count) is laid out in a small block of
# lines stacked around its value, each line half a point above the other
# and shifted by half a step, so that every observation stays visible and
# no two fall on one spot.
swarm_layout <- function(h, dx, dy, width) {
  off <- numeric(length(h))
  y <- h
  ok <- which(is.finite(h))
  if (!length(ok)) {
    return(list(x = off, y = y))
  }
  o <- ok[order(h[ok], method = "radix")]
  row <- floor((h[o] - h[o[1L]]) / dy)
  per_line <- floor(width / (dx / 2)) + 1
  for (idx in split(seq_along(o), row)) {
    m <- length(idx)
    if (m < 2L) next
    lines <- ceiling(m / per_line)
    line <- rep(seq_len(lines), length.out = m)
    for (l in seq_len(lines)) {
      at <- idx[line == l]
      n <- length(at)
      step <- if (n > 1L) min(dx, width / (n - 1)) else 0
      shift <- if (lines > 1L && l %% 2L == 0L) step / 2 else 0
      across <- (seq_len(n) - (n + 1) / 2) * step
      # The stagger only where it stays inside the column.
      if (max(abs(across + shift)) <= width / 2) across <- across + shift
      off[o[at]] <- across
      y[o[at]] <- h[o[at]] + (l - (lines + 1) / 2) * dy / 2
    }
  }
  list(x = off, y = y)
}

# The level of a support frame: attr "level" as order_support() sets it,
# else that function's default.
support_level <- function(support) {
  level <- attr(support, "level", exact = TRUE)
  if (is.null(level)) {
    return(0.05)
  }
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 0.5) {
    tavi_stop("argument", "`support` has attribute \"level\" %s, but it must be one number above 0 and below 0.5",
              paste(format(level), collapse = ", "), arg = "`support`")
  }
  level
}

# `support` must hold pair supports as order_support() names them ("A<B"
# for two of the groups); a frame with none (a test_orderings() result, the
# data of another grouping) would draw every support as missing.
check_support_frame <- function(support, labels) {
  if (!is.data.frame(support)) {
    tavi_stop("argument", "`support` must be the data frame order_support() returns, or its row for this covariate", arg = "`support`")
  }
  pairs <- outer(labels, labels, paste, sep = "<")
  pairs <- pairs[row(pairs) != col(pairs)]
  have <- intersect(pairs, names(support))
  if (!length(have) || !all(vapply(support[have], is.numeric, logical(1)))) {
    tavi_stop("argument", "`support` has no pair supports for these groups (numeric columns such as \"%s\"), so it is not what order_support() returns for them%s",
              paste(labels[1L], labels[min(2L, length(labels))], sep = "<"),
              if ("p.value" %in% names(support)) "; it looks like a test_orderings() result, which goes in `result`" else "",
              arg = "`support`")
  }
  invisible(support)
}

# The row number of one covariate, given by name or number.
covariate_row <- function(covariate, input) {
  if (is.character(covariate) && length(covariate) == 1L && !is.na(covariate)) {
    row <- match(covariate, input$rownames)
    if (is.na(row)) {
      tavi_stop("argument", "`covariate` \"%s\" is not a row name of `data`", covariate, arg = "`covariate`")
    }
    return(row)
  }
  as.integer(check_whole(covariate, "`covariate`", min = 1, max = input$ncov))
}

# The row of a per-covariate data frame (a result, or support) that belongs
# to covariate `row` named `name` (`named`: whether that is the covariate's
# row name): a one-row frame is taken as it is, unless it has row names of
# its own and they name another covariate; a frame with that row name by
# name, a frame of all covariates by position.
result_row <- function(x, row, name, ncov, what, named) {
  if (!is.data.frame(x)) {
    tavi_stop("argument", "%s must be a data frame with one row per covariate, or the row of this one", what, arg = what)
  }
  if (nrow(x) == 1L) {
    # Automatic row names (a frame built by hand) say nothing; res[7, ]
    # keeps "cov007", which must not label another covariate.
    own <- .row_names_info(x) > 0L
    if (named && own && !identical(rownames(x), name)) {
      tavi_stop("argument", "%s is the row of covariate \"%s\", not of covariate \"%s\"",
                what, rownames(x), name, arg = what)
    }
    return(as.list(x))
  }
  at <- match(name, rownames(x))
  if (is.na(at) && nrow(x) == ncov) {
    at <- row
  }
  if (is.na(at)) {
    tavi_stop("argument", "%s has no row for covariate \"%s\"", what, name, arg = what)
  }
  as.list(x[at, , drop = FALSE])
}

# An ordering as group numbers: "A<B<C" (as results name them), a vector of
# group names, or a vector of group numbers.
ordering_groups <- function(ordering, labels) {
  k <- length(labels)
  if (is.factor(ordering)) ordering <- as.character(ordering)
  if (is.character(ordering) && length(ordering) == 1L && k > 1L) {
    ordering <- strsplit(ordering, "<", fixed = TRUE)[[1L]]
  }
  if (is.character(ordering)) {
    at <- match(ordering, labels)
  } else if (is.numeric(ordering)) {
    at <- ordering
  } else {
    at <- NA
  }
  if (length(at) != k || anyNA(at) || !setequal(at, seq_len(k))) {
    tavi_stop("orderings", "`ordering` must name each of the %d groups once (%s), as \"%s\" does",
              k, paste(labels, collapse = ", "), paste(labels, collapse = "<"), arg = "`ordering`")
  }
  as.integer(at)
}

# Support for each neighbouring pair of the drawn order, read from columns
# named "A<B" (the share for A below B); a pair only given the other way
# round shows that column's complement. NA where neither is given.
pair_support <- function(relation, labels) {
  k <- length(labels)
  out <- rep(NA_real_, k - 1L)
  nm <- character(k - 1L)
  for (i in seq_len(k - 1L)) {
    up <- paste0(labels[i], "<", labels[i + 1L])
    down <- paste0(labels[i + 1L], "<", labels[i])
    nm[i] <- up
    if (is.numeric(relation[[up]])) {
      out[i] <- relation[[up]]
    } else if (is.numeric(relation[[down]])) {
      out[i] <- 1 - relation[[down]]
    }
  }
  names(out) <- nm
  out
}
