# default_tables(): the tables a call uses when `lpr` or `upr` is left out.
# For a group of n observations, lpr is the log distribution function at the
# plotting positions s / (n + 1) and upr the matching log survival function
# at the counts 0..n, so that neither ever reaches log(0). (The score itself
# still can: with few observations per group many rows have no finite
# ordering, see tools/untestable-share.R.) The sizes are known only once the
# data are read, so prepare_job() builds them from the prepared input with
# table_defaults(); the exported builder is for users who want to see, keep
# or change them.

default_tables <- function(sizes, groups = NULL) {
  if (!missing(sizes) && !is.null(groups)) {
    tavi_stop("argument", "give either `sizes` or `groups`, not both", arg = "`sizes`")
  }
  if (!is.null(groups)) {
    # The groups the scoring functions take from this vector, in their
    # order, and refused where they refuse it: the intake's own rule, on a
    # matrix of no covariates with one column per entry.
    input <- prepare_matrix(matrix(0, 0L, length(groups)), groups)
    sizes <- stats::setNames(input$sizes, input$labels)
  } else {
    if (missing(sizes) || !is.numeric(sizes) || length(sizes) < 1L || anyNA(sizes) ||
        any(!is.finite(sizes)) || any(sizes != round(sizes)) || any(sizes < 1) ||
        any(sizes > .Machine$integer.max)) {
      tavi_stop("argument", "`sizes` must be whole numbers from 1 to %s, one per group (or give `groups`)",
                format(.Machine$integer.max, big.mark = ","), arg = "`sizes`")
    }
  }
  table_defaults(sizes, names(sizes))
}

# The two tables for groups of these sizes, as lists named by `labels`
# (unnamed when `labels` is NULL): the form prepare_table() takes.
table_defaults <- function(sizes, labels = NULL) {
  # Both tables, and the two temporaries of one group's entries while they
  # are made, counted before any is.
  cells <- sum(as.double(sizes) + 1)
  check_bytes(8 * (2 * cells + 2 * (max(as.double(sizes)) + 1)),
              sprintf("the default tables for %s observations in %d group%s", format_count(sum(as.double(sizes))),
                      length(sizes), if (length(sizes) == 1L) "" else "s"),
              "use fewer observations per group")
  n <- as.integer(sizes)
  lpr <- lapply(n, function(m) log(seq_len(m) / (m + 1)))
  upr <- lapply(n, function(m) log((m + 1 - 0:m) / (m + 1)))
  names(lpr) <- names(upr) <- labels
  list(lpr = lpr, upr = upr)
}
