# The prepared input's rows (see prepare_data()): where a chunk's rows are
# read from, gathered and sorted for the core or pooled for relabelling, and
# the input cut down to a chunk's rows for a worker or to a subset of the
# covariates.

# `shared` with its input cut down to one chunk's rows.
slice_shared <- function(shared, chunk) {
  if (!is.null(shared$input)) {
    shared$input <- slice_input(shared$input, chunk$first, chunk$last)
  }
  shared
}

# The prepared input (see prepare_data()) cut down to some of its covariates,
# without names, in one of two ways that differ in how the rows are then
# numbered:
#
# - slice_input(input, first, last): the rows first..last, which keep their
#   covariate numbers (those of the whole input, through `offset`); what a
#   worker that cannot read this process's memory needs for one chunk, read
#   through chunk_source() as if the input were whole.
# - subset_input(input, rows): the covariates `rows`, renumbered
#   1..length(rows), a new input of its own (test_orderings()'s fallback
#   pass); their ties are still broken as in the whole input, by their own
#   numbers (`key_rows`).
slice_input <- function(input, first, last) {
  src <- chunk_source(input, first, last)
  input <- take_rows(input, src$first:src$last)
  input$offset <- as.integer(first - 1L)
  if (!is.null(input$key_rows)) input$key_rows <- input$key_rows[first:last]
  input
}

subset_input <- function(input, rows) {
  input <- take_rows(input, rows)
  input$ncov <- length(rows)
  input$offset <- NULL
  input$key_rows <- if (is.null(input$key_rows)) as.integer(rows) else input$key_rows[rows]
  input
}

# Rows `rows` of the input's matrices (as they are held), names dropped.
take_rows <- function(input, rows) {
  cut <- function(m) {
    m <- m[rows, , drop = FALSE]
    dimnames(m) <- NULL
    m
  }
  input$x <- if (is.null(input$cols)) lapply(input$x, cut) else cut(input$x)
  input$rownames <- NULL
  input
}

# Where the rows first..last (covariate numbers of the whole input) lie in
# `input$x`, which holds only one piece's rows under a plan whose workers get
# their data in a message (every parallel plan but multicore; see
# slice_input()): list(x, cols, first, last), ready for the compiled helpers
# that take (x, cols, first, last), gather_sorted() and pool_sorted().
#
# With ties broken at random (input$tie_seed, see tie_seed()), `ties` is what
# the compiled gather needs for that (gather_sorted()): the seed, each row's
# covariate number, which keys its tie-breaking (input$key_rows where the
# input is a subset of the analysis' covariates), and the groups' own
# columns, over which each row is ranked.
chunk_source <- function(input, first, last) {
  offset <- if (is.null(input$offset)) 0L else input$offset
  at <- as.integer(first - offset):as.integer(last - offset)
  ties <- if (!is.null(input$tie_seed) && last >= first) {
    rows <- if (is.null(input$key_rows)) as.integer(first:last) else input$key_rows[at]
    list(input$tie_seed, rows, input$cols)
  }
  list(x = input$x, cols = input$cols, first = as.integer(first - offset),
       last = as.integer(last - offset), ties = ties)
}

# The rows first..last (covariate numbers of the whole input) of every
# group, as the core reads them: double matrices whose rows ascend (missing
# values last). The compiled gather gives the same bits as one radix
# order(row(m), m) of each group's slice m (tests/testthat/test-prepare.R).
gather_chunk <- function(input, first, last) {
  src <- chunk_source(input, first, last)
  gather_sorted(src$x, src$cols, src$first, src$last, src$ties)
}

# The same rows with every group's columns given by `cols` (one vector of
# column indices per group, in the frame of `input$cols`) instead of the
# groups' own: a bootstrap resample of test_orderings().
gather_chunk_columns <- function(input, cols, first, last) {
  src <- chunk_source(input, first, last)
  gather_sorted(src$x, cols, src$first, src$last, src$ties)
}

# The rows first..last with all groups side by side, each row sorted, and
# where each sorted value came from: list(pooled, order) of pool_sorted(),
# which relabel() and relabel_random() deal out to the groups.
pool_chunk <- function(input, first, last) {
  src <- chunk_source(input, first, last)
  pool_sorted(src$x, src$cols, src$first, src$last, src$ties)
}
