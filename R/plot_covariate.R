# One covariate's own picture: its values by group, the groups laid out from
# left to right in an ordering (its best one, where a result says which), so
# that the reader sees what the score saw. With the pairwise support of a
# covariate (columns named "A<B" with the share for A below B, and the
# settled relations in a `partial` column), each neighbouring pair is
# labelled with its support.

plot_covariate <- function(data, covariate, groups = NULL, result = NULL, ordering = NULL,
                           support = NULL, ranks = FALSE, assay = 1L, main = NULL, ...) {
  if (missing(covariate)) {
    tavi_stop("argument", "`covariate` is missing: name the covariate to plot by its row name or number, as in plot_covariate(data, 1, groups = groups)", arg = "`covariate`")
  }
  input <- prepare_input(data, groups, assay, !missing(assay))
  row <- covariate_row(covariate, input)
  name <- if (!is.null(input$rownames)) input$rownames[row] else sprintf("covariate %d", row)
  ranks <- check_flag(ranks, "`ranks`")
  k <- length(input$labels)
  values <- lapply(seq_len(k), function(g) {
    if (is.null(input$cols)) as.double(input$x[[g]][row, ]) else as.double(input$x[row, input$cols[[g]]])
  })
  if (ranks) {
    # Scores see only the ranks of the pooled row; this is that view.
    pooled <- rank(unlist(values), na.last = "keep")
    values <- split(pooled, rep.int(seq_len(k), lengths(values)))
  }

  found <- if (!is.null(result)) result_row(result, row, name, input$ncov, "`result`",
                                                       !is.null(input$rownames))
  # order_support()'s ordering agrees with the pairs it settled (NA where they
  # form a cycle), so with a support it is the one drawn beside them.
  if (is.null(ordering) && !is.null(support) && "ordering" %in% names(support)) {
    ordering <- result_row(support, row, name, input$ncov, "`support`",
                           !is.null(input$rownames))[["ordering"]]
  }
  if (is.null(ordering) && !is.null(found) && !is.null(found[["ordering"]])) {
    ordering <- found[["ordering"]]
  }
  how <- NULL
  if (is.null(ordering) || (length(ordering) == 1L && is.na(ordering))) {
    at <- seq_len(k)
    how <- "groups in their own order"
  } else {
    at <- ordering_groups(ordering, input$labels)
    how <- paste0("ordering ", paste(input$labels[at], collapse = "<"))
  }
  if (!is.null(found)) {
    for (col in c("p.value", "q.value")) {
      v <- found[[col]]
      if (is.numeric(v) && length(v) == 1L && !is.na(v)) {
        how <- c(how, sprintf("%s = %s", substr(col, 1L, 1L), format(v, digits = 2)))
      }
    }
  }
  # The level order_support() settled relations at: the covariate's row
  # alone no longer carries it.
  if (!is.null(support)) check_support_frame(support, input$labels)
  level <- if (!is.null(support)) support_level(support)
  relation <- if (!is.null(support)) result_row(support, row, name, input$ncov, "`support`",
                                                             !is.null(input$rownames))
  labels <- input$labels[at]
  shown <- values[at]

  y <- unlist(shown)
  y <- y[is.finite(y)]
  if (!length(y)) {
    tavi_stop("data", "covariate \"%s\" has no finite values to plot", name, arg = "`data`")
  }
  rng <- range(y)
  pad <- if (diff(rng) > 0) diff(rng) * 0.08 else 1
  ylim <- c(rng[1L] - pad, rng[2L] + pad * (if (is.null(relation)) 1 else 2.5))

  # Group names below their columns, turned upright when they do not fit
  # side by side; the bottom margin grows to hold the longest, so no label
  # is ever cut off.
  cex_axis <- 0.9
  fin <- graphics::par("fin")
  width_each <- (fin[1L] - 1.3) / k
  long <- max(graphics::strwidth(labels, units = "inches", cex = cex_axis))
  upright <- long > 0.9 * width_each
  bottom <- if (upright) long + 0.5 else 0.75
  partial <- if (!is.null(relation)) relation[["partial"]]
  note <- if (is.character(partial) && length(partial) == 1L && !is.na(partial) && nzchar(partial))
    paste("settled:", partial)
  old <- graphics::par(mai = c(bottom + if (is.null(note)) 0 else 0.2, 0.9, 0.9, 0.3))
  on.exit(graphics::par(old))
  graphics::plot(NA, xlim = c(0.5, k + 0.5), ylim = ylim, xaxt = "n", xlab = "",
                 ylab = if (ranks) "rank in the covariate's pooled row" else "value",
                 main = if (is.null(main)) name else main, ...)
  graphics::mtext(paste(how, collapse = ",  "), side = 3, line = 0.3, cex = 0.85)
  graphics::boxplot(shown, at = seq_len(k), add = TRUE, axes = FALSE, outline = FALSE,
                    col = "grey92", border = "grey55", boxwex = 0.55)
  for (g in seq_len(k)) {
    v <- shown[[g]]
    # A fixed spread rather than random jitter: the same picture every
    # time, and R's random numbers left alone.
    spread <- ((seq_along(v) - 1L) %% 5L - 2L) * 0.07
    graphics::points(g + spread, v, pch = 20, col = "steelblue")
  }
  graphics::axis(1, at = seq_len(k), labels = labels, las = if (upright) 2 else 1,
                 cex.axis = cex_axis, tick = FALSE, line = -0.4)
  graphics::mtext(sprintf("n = %d", lengths(shown)), side = 3, at = seq_len(k), line = -1.1,
                  cex = 0.7, col = "grey35")
  if (!is.null(note)) {
    graphics::mtext(note, side = 1, line = bottom / graphics::par("csi") - 0.2, cex = 0.8)
  }
  drawn <- NULL
  settled <- NULL
  if (!is.null(relation) && k > 1L) {
    drawn <- pair_support(relation, labels)
    # Settled as drawn (support at least 1 - level) in red, settled the
    # other way (at most level) in blue, as the partial order reads them.
    settled <- ifelse(drawn >= 1 - level, 1L, ifelse(drawn <= level, -1L, 0L))
    top <- rng[2L] + pad * 1.4
    for (i in seq_len(k - 1L)) {
      if (is.na(drawn[i])) next
      colour <- c("royalblue3", "grey30", "firebrick")[settled[i] + 2L]
      graphics::text(i + 0.5, top, sprintf("%s\n%.2f", names(drawn)[i], drawn[i]), cex = 0.75,
                     col = colour)
    }
  }
  invisible(list(covariate = name, groups = labels, values = stats::setNames(shown, labels),
                 support = drawn, settled = settled))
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
