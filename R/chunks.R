# The chunk runner: covariates are cut into chunks, and a chunk is the unit of
# parallel work, of progress and of interruption. Each covariate's result
# depends on its own row alone, so neither the chunking nor the plan changes
# a bit of any result.

# Chunks of at most `chunk_size` covariates: list(index, first, last, n).
make_chunks <- function(ncov, chunk_size) {
  if (ncov == 0L) {
    return(list())
  }
  starts <- seq.int(1L, ncov, by = chunk_size)
  ends <- as.integer(pmin(starts + (chunk_size - 1), ncov))
  lapply(seq_along(starts), function(i) {
    list(index = i, first = starts[i], last = ends[i], n = ends[i] - starts[i] + 1L)
  })
}

# Runs work(chunk, shared, progress) for every chunk and returns the list of
# the results, in chunk order. `work` must be a function of this namespace
# that needs nothing but its arguments; `shared` holds what every chunk reads
# (the input, the tables). `progress` is a function to call once per step of
# work, `steps` times per chunk in all.
#
# Chunks go to future.apply when it is installed, so that the user's plan()
# decides where they run; the package never sets a plan or a future option.
# Without future.apply a plain lapply() runs them one after the other. Either
# way R regains control between chunks, which is where an interrupt lands.
run_chunks <- function(chunks, work, shared, steps = 1L) {
  if (length(chunks) == 0L) {
    return(list())
  }
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(chunks) * steps)
  } else {
    function(...) invisible(NULL)
  }
  if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(chunks, work, shared = shared, progress = progress)
  } else {
    lapply(chunks, work, shared = shared, progress = progress)
  }
}

# The rows first..last of every group, as the core reads them: double
# matrices whose rows ascend (missing values last).
gather_chunk <- function(input, first, last) {
  rows <- first:last
  lapply(seq_along(input$labels), function(g) {
    x <- if (is.null(input$cols)) input$x[[g]][rows, , drop = FALSE]
         else input$x[rows, input$cols[[g]], drop = FALSE]
    sort_rows(x)
  })
}

# Sorts every row of a numeric matrix ascending in one radix order() call on
# (row, value) keys; missing values go to the end of their row. It takes
# about a thirtieth of the time of apply(x, 1, sort) on 1e5 x 30.
sort_rows <- function(x) {
  n <- nrow(x)
  if (n == 0L || ncol(x) < 2L) {
    return(matrix(as.double(x), nrow = n, ncol = ncol(x)))
  }
  matrix(as.double(x[order(row(x), x, method = "radix")]), nrow = n, byrow = TRUE)
}
