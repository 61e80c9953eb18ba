# Every plot: plot_covariate(), plot_orderings(), plot_tests(), plot_support().
# Each draws on a device (a PNG file or a null PDF device), so the drawing
# code runs to the end.

png_device <- function(env = parent.frame()) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 500)
  withr::defer(grDevices::dev.off(), envir = env)
  file
}

test_that("plot_covariate() lays the groups out in the best ordering", {
  e <- tavi_example
  png_device()
  set.seed(1)
  res <- test_orderings(e$data[1:10, ], e$lpr, e$upr, groups = e$groups, B = 49)
  drawn <- plot_covariate(e$data, "cov003", groups = e$groups, result = res)
  best <- strsplit(res["cov003", "ordering"], "<", fixed = TRUE)[[1]]
  expect_identical(drawn$groups, best)
  expect_identical(drawn$values[["A"]], unname(e$data["cov003", e$groups == "A"]))
  # By number, with a one-row result, or an ordering given directly.
  expect_identical(plot_covariate(e$data, 3, groups = e$groups, result = res["cov003", ])$groups, best)
  expect_identical(plot_covariate(e$data, 3, groups = e$groups, ordering = "D<C<B<A")$groups,
                   c("D", "C", "B", "A"))
  expect_identical(plot_covariate(e$data, 3, groups = e$groups)$groups, c("A", "B", "C", "D"))
  # An untestable covariate (no best ordering) is drawn in the groups' order.
  blank <- res
  blank[3, "ordering"] <- NA
  expect_identical(plot_covariate(e$data, 3, groups = e$groups, result = blank)$groups,
                   c("A", "B", "C", "D"))
  # Ranks of the pooled row: what the scores see.
  r <- plot_covariate(e$data, 3, groups = e$groups, ranks = TRUE)$values
  expect_identical(sort(unlist(r, use.names = FALSE)), sort(unname(rank(e$data[3, ]))))
  # The list form of data gives the same picture.
  lst <- lapply(split(seq_len(ncol(e$data)), e$groups), function(j) e$data[, j])
  expect_identical(plot_covariate(lst, "cov003", result = res)$values, drawn$values)
})

test_that("plot_covariate() labels neighbours with their support where given", {
  e <- tavi_example
  png_device()
  sup <- data.frame("A<B" = 0.99, "C<B" = 0.2, partial = "A<B", check.names = FALSE)
  drawn <- plot_covariate(e$data, 1, groups = e$groups, ordering = c("A", "B", "C", "D"),
                          support = sup)
  expect_identical(drawn$support, c("A<B" = 0.99, "B<C" = 0.8, "C<D" = NA))
  # Support of all covariates is matched by row name.
  all_rows <- data.frame("A<B" = seq(0, 1, length.out = 300), check.names = FALSE,
                         row.names = rownames(e$data))
  expect_identical(plot_covariate(e$data, "cov150", groups = e$groups,
                                  ordering = "A<B<C<D", support = all_rows)$support[[1]],
                   all_rows["cov150", 1])
})

test_that("plot_covariate() marks pairs settled either way at the support's level", {
  e <- tavi_example
  png_device()
  # A<B settled as drawn, B<C settled the other way (C<B), C<D open at 0.05
  # but settled at 0.2.
  sup <- data.frame("A<B" = 0.97, "B<C" = 0.03, "C<D" = 0.85, partial = "A<B, C<B",
                    check.names = FALSE)
  draw <- function(support) {
    plot_covariate(e$data, 1, groups = e$groups, ordering = "A<B<C<D", support = support)$settled
  }
  expect_identical(draw(sup), c("A<B" = 1L, "B<C" = -1L, "C<D" = 0L))
  attr(sup, "level") <- 0.2
  expect_identical(draw(sup), c("A<B" = 1L, "B<C" = -1L, "C<D" = 1L))
  attr(sup, "level") <- 0.01
  expect_identical(draw(sup), c("A<B" = 0L, "B<C" = 0L, "C<D" = 0L))
  # The level of order_support() itself, read from all covariates' frame.
  set.seed(1)
  res <- order_support(e$data[1:20, ], groups = e$groups, B = 99, level = 0.3, screen = "none")
  row <- unlist(res[5, 3:8])
  got <- plot_covariate(e$data, 5, groups = e$groups, ordering = "A<B<C<D", support = res)
  want <- ifelse(got$support >= 0.7, 1L, ifelse(got$support <= 0.3, -1L, 0L))
  expect_identical(got$settled, want)
  expect_identical(unname(got$support[1]), unname(row[["A<B"]]))
  # Without an ordering of its own, the picture takes the support's, which
  # agrees with the settled pairs, over another result's best.
  other <- data.frame(ordering = rep("D<C<B<A", 20), row.names = rownames(e$data)[1:20])
  shown <- plot_covariate(e$data, 5, groups = e$groups, result = other, support = res)
  expect_identical(paste(shown$groups, collapse = "<"), res$ordering[5])
  expect_identical(plot_covariate(e$data, 5, groups = e$groups, result = other)$groups,
                   c("D", "C", "B", "A"))
  attr(sup, "level") <- 0.5
  expect_error(draw(sup), "`support` has attribute \"level\" 0.5", class = "tavi_error_argument")
})

test_that("plot_covariate() takes a one-row result only for its own covariate", {
  e <- tavi_example
  png_device()
  set.seed(1)
  res <- test_orderings(e$data[1:10, ], e$lpr, e$upr, groups = e$groups, B = 19)
  expect_error(plot_covariate(e$data, 3, groups = e$groups, result = res[7, ]),
               "`result` is the row of covariate \"cov007\", not of covariate \"cov003\"",
               fixed = TRUE, class = "tavi_error_argument")
  support <- data.frame("A<B" = 0.5, check.names = FALSE, row.names = "cov007")
  expect_error(plot_covariate(e$data, "cov003", groups = e$groups, support = support),
               "`support` is the row of covariate \"cov007\"", class = "tavi_error_argument")
  # Its own row, or a frame built by hand without row names, is taken.
  expect_identical(plot_covariate(e$data, 7, groups = e$groups, result = res[7, ])$groups,
                   strsplit(res$ordering[7], "<", fixed = TRUE)[[1]])
  unnamed <- res[7, ]
  rownames(unnamed) <- NULL
  expect_identical(plot_covariate(e$data, 3, groups = e$groups, result = unnamed)$groups,
                   strsplit(res$ordering[7], "<", fixed = TRUE)[[1]])
})

test_that("plot_covariate() refuses what it cannot draw, by name", {
  e <- tavi_example
  png_device()
  cases <- list(
    list(quote(plot_covariate(e$data, "nope", groups = e$groups)),
         "`covariate` \"nope\" is not a row name of `data`", "tavi_error_argument"),
    list(quote(plot_covariate(e$data, 301, groups = e$groups)),
         "`covariate` must be one whole number from 1 to 300", "tavi_error_argument"),
    list(quote(plot_covariate(e$data, 1, groups = e$groups, ordering = "A<B<C")),
         "`ordering` must name each of the 4 groups once (A, B, C, D), as \"A<B<C<D\" does",
         "tavi_error_orderings"),
    list(quote(plot_covariate(e$data, 1, groups = e$groups, result = data.frame(ordering = c("A<B<C<D", "A<B<D<C")))),
         "`result` has no row for covariate \"cov001\"", "tavi_error_argument")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = case[[3]],
                 label = deparse(case[[1]]))
  }
})

test_that("plot_orderings() shows the top orderings and counts the rest in words", {
  png_device()
  set.seed(4)
  k <- 6L
  g <- factor(rep(paste0("stage", 1:k), each = 3))
  x <- matrix(rnorm(400 * 18), 400)
  tab <- log_tables(rep(3, k))
  best <- top_orderings(x, tab$lpr, tab$upr, groups = g)
  drawn <- plot_orderings(best)
  wins <- sort(table(best$ordering), decreasing = TRUE)
  expect_identical(drawn$wins, wins[1:24])
  expect_identical(drawn$others, c(orderings = length(wins) - 24,
                                   covariates = sum(wins) - sum(wins[1:24])))
  expect_identical(drawn$untestable, sum(is.na(best$ordering)))
  # No more bars than the panel holds with readable names; a tall enough
  # device shows them all.
  capped <- plot_orderings(best, top = 1000)
  expect_lt(length(capped$wins), length(wins))
  expect_equal(length(capped$wins) + capped$others[["orderings"]], length(wins))
  grDevices::png(tempfile(fileext = ".png"), width = 1600, height = 3000)
  all <- plot_orderings(best, top = 1000)
  grDevices::dev.off()
  expect_null(all$others)
  expect_identical(all$wins, wins)
})

test_that("plot_tests() says which column is not numeric", {
  png_device()
  e <- tavi_example
  set.seed(5)
  res <- test_orderings(e$data[1:5, ], e$lpr, e$upr, groups = e$groups, B = 19)
  res$p.value <- format(res$p.value)
  expect_error(plot_tests(res), "`tests` column p.value must be numeric, not character",
               fixed = TRUE, class = "tavi_error_argument")
})

test_that("long ordering names are wrapped after a \"<\", never cut", {
  png_device()
  name <- paste(sprintf("timepoint%02d", 1:9), collapse = "<")
  wrapped <- Tavi:::wrap_names(c(name, "A<B"), room = 2, cex = 0.8)
  expect_identical(gsub("\n", "", wrapped, fixed = TRUE), c(name, "A<B"))
  lines <- strsplit(wrapped[1], "\n", fixed = TRUE)[[1]]
  expect_gt(length(lines), 1L)
  expect_true(all(graphics::strwidth(lines, units = "inches", cex = 0.8) <= 2))
  expect_true(all(grepl("<$", lines[-length(lines)])))
})

# The calls a plot made, from the device's display list: each as the
# arguments of the graphics call named `name` (C_plotXY for points(),
# C_rect, C_arrows, C_text, C_mtext, ...).
display_calls <- function(draw) {
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  value <- draw()
  shown <- grDevices::recordPlot()[[1]]
  grDevices::dev.off()
  calls <- function(name) {
    hits <- Filter(function(e) identical(e[[2]][[1]]$name, name), shown)
    lapply(hits, function(e) e[[2]][-1])
  }
  # The observations plot_covariate() draws: its points in steelblue (the
  # boxes and the empty frame make calls of their own).
  observations <- function() Filter(function(p) identical(p[[5]], "steelblue"), calls("C_plotXY"))
  list(value = value, calls = calls, observations = observations)
}

test_that("plot_covariate() shows every tied observation, each at its own spot", {
  # 69 cells of which most share one of a few counts, as single-cell data do.
  set.seed(8)
  g <- rep(c("early", "late"), c(69, 31))
  x <- rbind(gene = c(rpois(69, 0.4), rpois(31, 4)))
  got <- display_calls(function() plot_covariate(x, "gene", groups = g))
  pts <- got$observations()
  expect_length(pts, 2L)
  for (i in 1:2) {
    xy <- pts[[i]][[1]]
    values <- unname(got$value$values[[i]])
    expect_identical(xy$y, got$value$positions[[i]]$y)
    # Every value drawn once, near its value: crowded ties stack in a small
    # block around it, well short of the next count.
    expect_length(xy$y, length(values))
    expect_true(all(abs(xy$y - values) < 0.25))
    # No two observations on one spot, and each stays in its group's column.
    expect_identical(anyDuplicated(cbind(xy$x, xy$y)), 0L)
    expect_true(all(abs(xy$x - i) <= 0.4 + 1e-12))
  }
  expect_gt(length(unique(pts[[1]][[1]]$x)), 15L)
  # A value alone in its row stays on the group's centre line; ties that fit
  # stand side by side at their value.
  expect_identical(Tavi:::swarm_layout(c(1, 5, 1, 1), 0.1, 0.5, 0.8),
                   list(x = c(-0.1, 0, 0, 0.1), y = c(1, 5, 1, 1)))
  # 30 ties where 9 fit at half a point apart: four lines, none off the column,
  # no spot taken twice.
  crowd <- Tavi:::swarm_layout(rep(2, 30), 0.1, 0.2, 0.4)
  expect_identical(sort(unique(crowd$y)), 2 + c(-1.5, -0.5, 0.5, 1.5) * 0.1)
  expect_true(all(abs(crowd$x) <= 0.2))
  expect_identical(anyDuplicated(cbind(crowd$x, crowd$y)), 0L)
})

test_that("plot_covariate() draws counts on a log1p or log scale, zeros included", {
  set.seed(9)
  g <- rep(c("0", "24", "120"), c(20, 20, 20))
  x <- rbind(gene = c(rep(0, 15), 1:5, rpois(20, 5), rpois(20, 50)))
  cases <- list(
    list(args = list(transform = "log1p"), heights = log1p(x[1, ]), floored = 0L),
    list(args = list(transform = "log"), heights = NULL, floored = 15L),
    # plot()'s log = "y" is the log transform, which does not fail on zeros.
    list(args = list(log = "y"), heights = NULL, floored = 15L)
  )
  for (case in cases) {
    got <- display_calls(function() do.call(plot_covariate, c(list(x, 1, groups = g), case$args)))
    pts <- got$observations()
    ys <- unlist(lapply(pts, function(p) p[[1]]$y))
    # The groups in numeric order, every value drawn once.
    expect_identical(got$value$groups, c("0", "24", "120"))
    expect_length(ys, 60L)
    if (!is.null(case$heights)) {
      expect_equal(sort(ys), sort(unname(case$heights)))
    } else {
      # Zeros sit on one floor below the smallest positive value, as triangles.
      triangles <- Filter(function(p) identical(p[[3]], 6L) || identical(p[[3]], 6), pts)
      expect_length(unlist(lapply(triangles, function(p) p[[1]]$y)), case$floored)
      expect_lt(max(unlist(lapply(triangles, function(p) p[[1]]$y))), log(1))
      notes <- unlist(Filter(is.character, lapply(got$calls("C_mtext"), `[[`, 1)))
      expect_true(any(grepl("15 values at or below 0", notes, fixed = TRUE)))
    }
  }
  expect_error(plot_covariate(x, 1, groups = g, transform = "sqrt"), "`transform`",
               class = "tavi_error_argument")
  expect_error(plot_covariate(x, 1, groups = g, transform = "log", ranks = TRUE),
               "with `ranks = TRUE` the ranks are drawn", class = "tavi_error_argument")
})

test_that("plot_covariate()'s subtitle gives the drawn ordering's own numbers", {
  e <- tavi_example
  set.seed(1)
  res <- test_orderings(e$data[1:10, ], groups = e$groups, B = 49)
  best <- res["cov003", "ordering"]
  subtitle <- function(...) {
    got <- display_calls(function() plot_covariate(e$data, "cov003", groups = e$groups, ...))
    texts <- unlist(Filter(is.character, lapply(got$calls("C_mtext"), `[[`, 1)))
    list(value = got$value, text = paste(texts, collapse = " | "))
  }
  own <- subtitle(result = res)
  expect_match(own$text, sprintf("ordering %s (the best)", best), fixed = TRUE)
  expect_match(own$text, sprintf("p = %s", format(res["cov003", "p.value"], digits = 3)),
               fixed = TRUE)
  other <- subtitle(result = res, ordering = "D<C<B<A")
  expect_false(grepl("p = ", other$text, fixed = TRUE))
  expect_false(grepl("q = ", other$text, fixed = TRUE))
  drawn <- score_orderings(e$data["cov003", , drop = FALSE], groups = e$groups,
                           orderings = c("D", "C", "B", "A"))[1, 1]
  expect_identical(other$value$score, drawn)
  expect_match(other$text, sprintf("score = %s", format(drawn, digits = 3)), fixed = TRUE)
  expect_match(other$text, sprintf("%s below the best, %s",
                                   format(res["cov003", "score"] - drawn, digits = 3), best),
               fixed = TRUE)
  # With ties the scores depend on the call's tie draw: none is shown.
  tied <- e$data
  tied["cov003", ] <- round(tied["cov003", ])
  got <- display_calls(function() plot_covariate(tied, "cov003", groups = e$groups, result = res,
                                                 ordering = "D<C<B<A"))
  expect_identical(got$value$score, NA_real_)
  expect_match(got$value$subtitle, "not the best (", fixed = TRUE)
  expect_match(got$value$subtitle, "tied values: no score shown", fixed = TRUE)
})

test_that("plot_tests() keeps its axis labels inside a 480 x 480 device", {
  e <- tavi_example
  set.seed(5)
  res <- test_orderings(e$data[1:60, ], groups = e$groups, B = 49)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 480, height = 480)
  withr::defer(unlink(file))
  drawn <- plot_tests(res)
  # The label as drawn fits its panel, line by line.
  lines <- strsplit(drawn$xlab, "\n", fixed = TRUE)[[1]]
  room <- graphics::par("fin")[1] - sum(graphics::par("mai")[c(2, 4)])
  inside <- graphics::strwidth(lines, units = "inches") <= room
  grDevices::dev.off()
  expect_identical(paste(lines, collapse = " "), "margin over the runner-up (log scale)")
  expect_true(all(inside))
})

support_fixture <- function() {
  # cov1: A<B<C all settled (C<A given the other way round); cov2: nothing
  # settled; cov3: a cycle A<B, B<C, C<A; cov4: B alone below A and C.
  sup <- data.frame(ordering = c("A<B<C", "B<A<C", "A<B<C", "B<A<C"),
                    "A<B" = c(0.99, 0.5, 0.99, 0.02),
                    "A<C" = c(0.98, 0.6, 0.01, 0.5),
                    "B<C" = c(0.97, 0.3, 0.99, 0.99),
                    partial = c("A<B, A<C, B<C", "", "A<B, C<A, B<C", "B<A, B<C"),
                    check.names = FALSE, stringsAsFactors = FALSE,
                    row.names = paste0("cov", 1:4))
  attr(sup, "level") <- 0.05
  sup
}

test_that("plot_support() draws a covariate x pair heat map, direction by colour", {
  sup <- support_fixture()
  got <- display_calls(function() plot_support(sup))
  rects <- got$calls("C_rect")
  expect_length(rects, 1L)
  s <- as.matrix(sup[c("A<B", "A<C", "B<C")])
  # Cells column by column, coloured from blue (0) through white to red (1).
  expect_identical(rects[[1]][[5]], Tavi:::support_colour(as.vector(s)))
  expect_identical(Tavi:::support_colour(c(0, 0.5, 1, NA)),
                   c("#3A5FCD", "#FFFFFF", "#B22222", "grey80"))
  dots <- got$calls("C_plotXY")
  expect_identical(length(dots[[1]][[1]]$x), sum(s >= 0.95 | s <= 0.05))
  expect_identical(unname(got$value$settled["cov4", ]), c(-1L, 0L, 1L))
  # Names on the axes: covariates and pairs.
  labels <- unlist(lapply(got$calls("C_axis"), function(a) a[[3]]))
  expect_true(all(c(rownames(sup), colnames(s)) %in% labels))
  # `top` keeps the first rows; a frame with other columns (or none of
  # `ordering` and `partial`) draws the same cells.
  expect_identical(dim(display_calls(function() plot_support(sup, top = 2))$value$support),
                   c(2L, 3L))
  more <- cbind(sup, cycle = c(FALSE, FALSE, TRUE, FALSE), unrestricted = sup$ordering,
                n_settled = c(3, 0, 3, 2))
  attr(more, "level") <- 0.05
  expect_identical(display_calls(function() plot_support(more))$value,
                   display_calls(function() plot_support(sup[c("A<B", "A<C", "B<C")]))$value)
  expect_error(plot_support(data.frame(a = 1)), "no columns of pair supports",
               class = "tavi_error_argument")
  expect_error(plot_support(sup, level = 0.7), "`level` must be one number",
               class = "tavi_error_argument")
})

test_that("plot_support() draws one covariate's partial order as a diagram", {
  sup <- support_fixture()
  arrows_of <- function(covariate, frame = sup) {
    got <- display_calls(function() plot_support(frame, covariate))
    a <- got$calls("C_arrows")
    list(value = got$value, n = if (length(a)) length(a[[1]][[1]]) else 0L)
  }
  # A chain: levels 0, 1, 2; A<C is implied by A<B<C and not drawn.
  chain <- arrows_of("cov1")
  expect_identical(chain$value$level, c(A = 0L, B = 1L, C = 2L))
  expect_identical(chain$n, 2L)
  expect_identical(chain$value$relations$drawn, c(TRUE, FALSE, TRUE))
  expect_false(chain$value$cycle)
  # Nothing settled: every group at the bottom, no arrow.
  open <- arrows_of(2)
  expect_identical(open$value$level, c(A = 0L, B = 0L, C = 0L))
  expect_identical(open$n, 0L)
  # A cycle: levels from the best ordering, every relation drawn.
  cycle <- arrows_of("cov3")
  expect_true(cycle$value$cycle)
  expect_identical(cycle$value$level, c(A = 0L, B = 1L, C = 2L))
  expect_identical(cycle$n, 3L)
  # B below both others: one level up for A and C, side by side in the
  # best ordering's order; the support drawn is that of the direction drawn.
  v <- arrows_of("cov4")$value
  expect_identical(v$level, c(A = 1L, B = 0L, C = 1L))
  expect_lt(v$x[["A"]], v$x[["C"]])
  expect_identical(v$relations, data.frame(lower = c("B", "B"), higher = c("A", "C"),
                                           support = c(0.98, 0.99), drawn = c(TRUE, TRUE)))
  # From order_support() itself.
  e <- tavi_example
  set.seed(2)
  real <- order_support(e$data[1:40, ], groups = e$groups, B = 199)
  at <- which(!is.na(real$partial) & nzchar(real$partial))[1]
  expect_false(is.na(at))
  d <- arrows_of(at, real)$value
  settled <- strsplit(real$partial[at], ", ", fixed = TRUE)[[1]]
  expect_setequal(paste0(d$relations$lower, "<", d$relations$higher), settled)
  expect_error(plot_support(sup, "nope"), "`covariate` \"nope\" is not a row name",
               class = "tavi_error_argument")
})

test_that("plot_orderings() counts the rest beside the bars and takes whole bar counts", {
  e <- small_case(ncov = 40L)
  s <- score_orderings(e$data, e$lpr, e$upr)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  withr::defer(grDevices::dev.off())
  # Covariates without a best ordering (every score -Inf) win nothing.
  ranked <- sum(!is.na(best_orderings(s)$ordering))
  expect_true(ranked < 40L)
  one <- plot_orderings(s, top = 1)
  wins <- sort(table(best_orderings(s)$ordering), decreasing = TRUE)
  expect_identical(one$wins, wins[1])
  expect_identical(one$untestable, 40L - ranked)
  expect_equal(sum(one$wins) + one$others[["covariates"]], ranked)
  two <- plot_orderings(s, top = 2)
  expect_equal(sum(two$wins) + two$others[["covariates"]], ranked)
  expect_error(plot_orderings(s, top = 2.5), "`top` must be one whole number, at least 1",
               class = "tavi_error_argument")
})

test_that("plot_tests() draws both panels and marks the covariates with q <= q", {
  e <- tavi_example
  set.seed(4)
  res <- test_orderings(e$data[1:60, ], e$lpr, e$upr, groups = e$groups, B = 19, na = "na")
  res[5, ] <- NA
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  out <- plot_tests(res, q = 0.2)
  expect_identical(out$found, which(res$q.value <= 0.2 & is.finite(res$margin)))
  expect_length(out$p.value, 59L)
  expect_error(plot_tests(best_orderings(score_orderings(e$data[1:5, ], e$lpr, e$upr,
                                                         groups = e$groups))),
               class = "tavi_error_argument")
  expect_error(plot_tests(res, q = 2), "`q`", class = "tavi_error_argument")
})

test_that("plot_orderings() on the shipped example draws the wins and margins it returns", {
  e <- tavi_example
  s <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
  b <- best_orderings(s)
  # What was drawn, from the device's display list: the bars of the first
  # panel (their heights and labels) and the histogram of the second.
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  drawn <- plot_orderings(s, top = 5)
  shown <- grDevices::recordPlot()[[1]]
  grDevices::dev.off()
  drawing <- function(name) {
    hits <- Filter(function(e) identical(e[[2]][[1]]$name, name), shown)
    lapply(hits, function(e) e[[2]][-1])
  }
  # Bars lie on their side, most frequent on top: widths are the wins in
  # reverse, and the names beside them are the orderings in that order.
  rects <- drawing("C_rect")
  expect_length(rects, 2L)
  bars <- rects[[1]]
  expect_identical(bars[[3]] - bars[[1]], as.numeric(rev(drawn$wins)))
  names_drawn <- Filter(is.character, lapply(drawing("C_mtext"), `[[`, 1))
  expect_identical(names_drawn[[1]], rev(names(drawn$wins)))
  expect_identical(sum(rects[[2]][[4]] - rects[[2]][[2]]), as.numeric(length(drawn$margins)))
  expect_equal(sum(drawn$wins) + drawn$others[["covariates"]], nrow(s))
  expect_length(drawn$wins, 5L)
  expect_identical(drawn$wins, sort(table(b$ordering), decreasing = TRUE)[1:5])
})
