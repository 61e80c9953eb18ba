# plot_covariate(), plot_orderings() at many groups, plot_tests() refusals.
# Each draws into a PNG file, so the drawing code runs to the end.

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
  lpr <- lapply(rep(3, k), function(n) log(seq_len(n) / (n + 1)))
  upr <- lapply(rep(3, k), function(n) log(1 - (0:n) / (n + 1)))
  best <- top_orderings(x, lpr, upr, groups = g)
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
