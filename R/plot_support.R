# What order_support() settled, drawn in base graphics: for many covariates
# a heat map (a row per covariate, a column per pair of groups, the colour
# saying which way the pair leans and how strongly, settled cells marked);
# for one covariate its partial order as a diagram (groups as nodes, from
# the lowest at the bottom up, the settled relations as arrows from the
# lower group to the higher).
#
# The frame is read by its columns, not by its layout: numeric columns named
# by a pair of groups ("A<B", the support for A below B) are the supports;
# `ordering` and `partial`, where there, are used; any other column is left
# alone, so that a frame with more columns than these (or without
# `partial`) draws the same.

plot_support <- function(support, covariate = NULL, top = 50L, level = NULL, main = NULL, ...) {
  if (!is.data.frame(support)) {
    tavi_stop("argument", "`support` must be the data frame order_support() returns", arg = "`support`")
  }
  pairs <- support_pairs(support)
  if (!length(pairs$columns)) {
    tavi_stop("argument", "`support` has no columns of pair supports (numeric columns named like \"A<B\", as order_support() returns)",
              arg = "`support`")
  }
  level <- if (is.null(level)) support_level(support) else {
    if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 0.5) {
      tavi_stop("argument", "`level` must be one number above 0 and below 0.5", arg = "`level`")
    }
    level
  }
  values <- as.matrix(support[pairs$columns])
  storage.mode(values) <- "double"
  dimnames(values) <- list(if (.row_names_info(support) > 0L) rownames(support) else
    sprintf("covariate %d", seq_len(nrow(support))), pairs$columns)
  if (is.null(covariate)) {
    top <- check_whole(top, "`top`", min = 1)
    return(support_heatmap(values, level, top, main, ...))
  }
  row <- if (is.character(covariate) && length(covariate) == 1L && !is.na(covariate)) {
    at <- match(covariate, rownames(values))
    if (is.na(at)) {
      tavi_stop("argument", "`covariate` \"%s\" is not a row name of `support`", covariate,
                arg = "`covariate`")
    }
    at
  } else {
    as.integer(check_whole(covariate, "`covariate`", min = 1, max = nrow(values)))
  }
  ordering <- support[["ordering"]]
  ordering <- if (is.character(ordering) || is.factor(ordering)) as.character(ordering[row])
  support_diagram(values[row, ], rownames(values)[row], pairs, ordering, level, main, ...)
}

# The pair columns of a support frame: numeric, named "a<b" with a and b
# two different group names. The groups in the order they first appear
# (order_support() names its pairs 1<2, 1<3, ..., so that is the groups'
# own order), and for each column its two groups.
support_pairs <- function(support) {
  cols <- names(support)[vapply(support, function(v) is.numeric(v) && is.null(dim(v)), logical(1))]
  parts <- strsplit(cols, "<", fixed = TRUE)
  ok <- vapply(parts, function(p) length(p) == 2L && all(nzchar(p)) && p[1L] != p[2L], logical(1)) &
    !grepl("<$", cols)
  cols <- cols[ok]
  parts <- parts[ok]
  groups <- unique(unlist(parts))
  list(columns = cols, groups = groups,
       first = vapply(parts, `[`, "", 1L), second = vapply(parts, `[`, "", 2L))
}

# Settled as named (support at least 1 - level): 1; the other way (at most
# level): -1; open: 0; NA where the support is missing.
settled_sign <- function(s, level) {
  ifelse(s >= 1 - level, 1L, ifelse(s <= level, -1L, 0L))
}

# Blue (the pair's second group below its first) through white (0.5) to red
# (the first below the second), in 21 steps.
support_colour <- function(s) {
  palette <- grDevices::colorRampPalette(c("royalblue3", "white", "firebrick"))(21L)
  out <- palette[pmin(21L, pmax(1L, round(s * 20) + 1L))]
  out[is.na(s)] <- "grey80"
  out
}

support_heatmap <- function(values, level, top, main, ...) {
  shown <- values[seq_len(min(nrow(values), top)), , drop = FALSE]
  n <- nrow(shown)
  m <- ncol(shown)
  if (n == 0L) {
    tavi_stop("argument", "`support` has no rows to draw", arg = "`support`")
  }
  settled <- settled_sign(shown, level)
  dim(settled) <- dim(shown)
  dimnames(settled) <- dimnames(shown)
  # Room for the covariates' names on the left and the pairs' on top, as
  # wide as the longest, and a line of legend below.
  cex_rows <- if (n > 40L) 0.55 else if (n > 20L) 0.7 else 0.8
  left <- max(graphics::strwidth(rownames(shown), units = "inches", cex = cex_rows)) + 0.3
  above <- max(graphics::strwidth(colnames(shown), units = "inches", cex = 0.8)) + 0.75
  old <- graphics::par(mai = c(0.9, left, above, 0.3))
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, m + 0.5), ylim = c(n + 0.5, 0.5), xaxs = "i", yaxs = "i", ...)
  x <- rep(seq_len(m), each = n)
  y <- rep(seq_len(n), times = m)
  graphics::rect(x - 0.5, y - 0.5, x + 0.5, y + 0.5, col = support_colour(as.vector(shown)),
                 border = "white")
  at <- which(!is.na(settled) & settled != 0L)
  if (length(at)) graphics::points(x[at], y[at], pch = 19, cex = if (n > 40L) 0.4 else 0.6,
                                   col = "grey15")
  graphics::axis(2, at = seq_len(n), labels = rownames(shown), las = 1, tick = FALSE,
                 cex.axis = cex_rows, line = -0.6)
  graphics::axis(3, at = seq_len(m), labels = colnames(shown), las = 2, tick = FALSE,
                 cex.axis = 0.8, line = -0.6)
  graphics::title(main = if (is.null(main)) "Settled orders of pairs of groups" else main,
                  line = above / graphics::par("csi") - 1.6)
  legend <- sprintf("red: the pair's first group below its second; blue: above it; dot: settled at level %g",
                    level)
  graphics::mtext(legend, side = 1, line = 0.6, cex = 0.75)
  if (n < nrow(values)) {
    graphics::mtext(sprintf("the first %d of %d covariates (`top`)", n, nrow(values)), side = 1,
                    line = 1.7, cex = 0.75, col = "grey35")
  }
  invisible(list(support = shown, settled = settled))
}

# One covariate's partial order. Each settled pair is a relation "lower <
# higher"; a group's level is the length of the longest chain of relations
# below it, so the lowest groups sit at the bottom. Only the relations that
# no chain through a third group implies are drawn (the diagram of the
# order), which are all of them where the relations hold a cycle (pairwise
# tests can settle A<B, B<C and C<A); there the levels are the positions in
# the covariate's best ordering, and the plot says so.
support_diagram <- function(s, name, pairs, ordering, level, main, ...) {
  groups <- pairs$groups
  k <- length(groups)
  sign <- settled_sign(s, level)
  keep <- !is.na(sign) & sign != 0L
  lower <- ifelse(sign > 0L, pairs$first, pairs$second)[keep]
  higher <- ifelse(sign > 0L, pairs$second, pairs$first)[keep]
  strength <- ifelse(sign > 0L, s, 1 - s)[keep]
  below <- matrix(FALSE, k, k, dimnames = list(groups, groups))
  below[cbind(match(lower, groups), match(higher, groups))] <- TRUE
  # Transitive closure, Warshall's way.
  closure <- below
  for (j in seq_len(k)) closure <- closure | outer(closure[, j], closure[j, ], `&`)
  cycle <- any(diag(closure))
  position <- if (is.character(ordering) && length(ordering) == 1L && !is.na(ordering)) {
    match(groups, strsplit(ordering, "<", fixed = TRUE)[[1L]])
  } else {
    rep(NA_integer_, k)
  }
  if (anyNA(position)) position <- seq_len(k)
  if (cycle) {
    depth <- position - 1L
    drawn <- rep(TRUE, length(lower))
  } else {
    depth <- integer(k)
    for (step in seq_len(k)) {
      for (e in seq_along(lower)) {
        a <- match(lower[e], groups)
        b <- match(higher[e], groups)
        depth[b] <- max(depth[b], depth[a] + 1L)
      }
    }
    # A relation is implied when some group lies strictly between.
    drawn <- vapply(seq_along(lower), function(e) {
      a <- match(lower[e], groups)
      b <- match(higher[e], groups)
      !any(closure[a, ] & closure[, b])
    }, logical(1))
  }
  names(depth) <- groups
  # Within a level the groups stand in the order of the best ordering.
  x <- numeric(k)
  for (d in unique(depth)) {
    at <- which(depth == d)
    at <- at[order(position[at])]
    x[at] <- seq_along(at) - (length(at) + 1) / 2
  }
  y <- depth
  width <- max(1, max(abs(x))) + 0.8
  old <- graphics::par(mai = c(0.8, 0.3, 0.9, 0.3))
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = c(-width, width), ylim = c(-0.6, max(y) + 0.6), ...)
  graphics::title(main = if (is.null(main)) name else main)
  subtitle <- if (!any(keep)) sprintf("no pair settled at level %g", level) else
    sprintf("settled at level %g: %d relation%s, lower groups below; arrows point up the order",
            level, sum(keep), if (sum(keep) == 1L) "" else "s")
  graphics::mtext(subtitle, side = 3, line = 0.3, cex = 0.8)
  if (cycle) {
    graphics::mtext("the settled relations hold a cycle: levels from the best ordering, every relation drawn",
                    side = 1, line = 0.5, cex = 0.75, col = "firebrick")
  } else if (any(!drawn)) {
    graphics::mtext(sprintf("%d relation%s implied by the others not drawn", sum(!drawn),
                            if (sum(!drawn) == 1L) "" else "s"),
                    side = 1, line = 0.5, cex = 0.75, col = "grey35")
  }
  from <- match(lower[drawn], groups)
  to <- match(higher[drawn], groups)
  if (length(from)) {
    # Arrows stop short of the names they join.
    dx <- x[to] - x[from]
    dy <- y[to] - y[from]
    len <- sqrt(dx^2 + dy^2)
    len[len == 0] <- 1
    gap <- 0.22
    graphics::arrows(x[from] + dx / len * gap, y[from] + dy / len * gap,
                     x[to] - dx / len * gap, y[to] - dy / len * gap, length = 0.1,
                     col = "grey25", lwd = 1.5)
  }
  graphics::points(x, y, pch = 21, cex = 5.5, bg = "grey95", col = "grey40")
  graphics::text(x, y, groups, cex = 0.9)
  edges <- data.frame(lower = unname(lower), higher = unname(higher), support = unname(strength),
                      drawn = drawn, stringsAsFactors = FALSE)
  invisible(list(covariate = name, groups = groups, level = depth, x = stats::setNames(x, groups),
                 relations = edges, cycle = cycle))
}
