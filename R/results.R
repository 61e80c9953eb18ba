# The result of test_orderings() as users read it: still the data frame
# (every column, `$`, `[`, subset(), merge() work as before), but with a
# class whose print() is a few lines, a summary(), top_covariates() for the
# covariates at a cut-off, best first, and add_results() to put the columns
# beside a SummarizedExperiment's or ExpressionSet's own row annotation.
#
# A printed summary only makes sense for the whole result: a selection of
# rows (head(), a filter, a reordering) is a table the user asked to see, so
# `[` with rows gives the plain data frame, and only column selections keep
# the class. No marker attribute is used, since `[` keeps attributes for
# some selections and not others, and results must stay identical() to
# each other however they were computed.

as_tavi_tests <- function(x) {
  class(x) <- unique(c("tavi_tests", class(x)))
  x
}

`[.tavi_tests` <- function(x, ...) {
  out <- NextMethod()
  if (rows_selected(sys.call())) drop_tavi_class(out) else out
}

# x[i, j] (with i given) selects rows; x[i] and x[, j] select columns. The
# call itself says which (the method takes `...` so that `[.data.frame`
# sees the arguments exactly as given: with formals i and j, x[i] would
# reach it as x[i, ]).
rows_selected <- function(call) {
  args <- as.list(call)[-(1:2)]
  if (!is.null(names(args))) args <- args[names(args) != "drop"]
  length(args) >= 2L && !identical(args[[1L]], quote(expr = ))
}

drop_tavi_class <- function(x) {
  if (is.data.frame(x)) class(x) <- setdiff(class(x), c("tavi_tests", "tavi_orderings"))
  x
}

# Row order best first: smallest p-value, then the larger margin, then the
# larger score, then the original order; covariates without a p-value last.
best_first <- function(x) {
  p <- if (is.null(x$p.value)) rep(NA_real_, nrow(x)) else suppressWarnings(as.double(x$p.value))
  margin <- if (is.null(x$margin)) rep(NA_real_, nrow(x)) else as.double(x$margin)
  score <- if (is.null(x$score)) rep(NA_real_, nrow(x)) else as.double(x$score)
  order(p, -margin, -score, seq_len(nrow(x)), na.last = TRUE)
}

# The counts the print and the summary share.
tests_counts <- function(x, q_levels) {
  q <- if (is.null(x$q.value)) rep(NA_real_, nrow(x)) else suppressWarnings(as.double(x$q.value))
  p <- if (is.null(x$p.value)) rep(NA_real_, nrow(x)) else suppressWarnings(as.double(x$p.value))
  list(covariates = nrow(x), tested = sum(!is.na(p)),
       at_q = vapply(q_levels, function(l) sum(!is.na(q) & q <= l), numeric(1)))
}

tests_header <- function(x) {
  orderings <- attr(x, "orderings")
  draws <- attr(x, "relabellings")
  head <- sprintf("Tavi permutation tests: %s covariate%s", format_count(nrow(x)),
                  if (nrow(x) == 1L) "" else "s")
  nperm <- if (is.matrix(orderings)) nrow(orderings)
           else if (is.list(orderings) && is.numeric(orderings$n)) orderings$n
  if (!is.null(nperm)) {
    head <- paste0(head, sprintf(", best of %s ordering%s each", format_count(nperm),
                                 if (nperm == 1) "" else "s"))
  }
  how <- NULL
  if (!is.null(draws)) {
    how <- sprintf("%s %s per covariate", format_count(draws),
                   if (isTRUE(attr(x, "exact"))) "relabellings (all of them: exact p-values)"
                   else "random relabellings")
    if (!is.null(attr(x, "null"))) how <- sprintf("%s, null = \"%s\"", how, attr(x, "null"))
  }
  c(head, how)
}

print.tavi_tests <- function(x, n = 6L, ...) {
  if (!all(c("p.value", "q.value") %in% names(x))) {
    print(as.data.frame(x), ...)
    return(invisible(x))
  }
  n <- check_whole(n, "`n`", min = 0)
  counts <- tests_counts(x, c(0.05, 0.1))
  cat(tests_header(x), sep = "\n")
  untested <- counts$covariates - counts$tested
  cat(sprintf("q <= 0.05: %s   q <= 0.1: %s%s\n", format_count(counts$at_q[1L]),
              format_count(counts$at_q[2L]),
              if (untested > 0) sprintf("   (%s without a p-value)", format_count(untested)) else ""))
  shown <- min(n, nrow(x))
  if (shown > 0) {
    cat(sprintf("%s, best first (top_covariates() for those at a cut-off):\n",
                if (shown == nrow(x)) "All rows" else sprintf("First %d of %s", shown, format_count(nrow(x)))))
    print(as.data.frame(x)[best_first(x)[seq_len(shown)], , drop = FALSE], ...)
  }
  invisible(x)
}

as.data.frame.tavi_tests <- function(x, ...) {
  drop_tavi_class(x)
}

summary.tavi_tests <- function(object, ...) {
  # A selection of columns without the p- and q-values is a table like any
  # other, as print() shows it: counting its missing p-values would call
  # every covariate untested.
  if (!all(c("p.value", "q.value") %in% names(object))) {
    return(summary(as.data.frame(object), ...))
  }
  levels <- c(0.01, 0.05, 0.1, 0.2)
  counts <- tests_counts(object, levels)
  p <- suppressWarnings(as.double(object$p.value))
  found <- !is.na(object$q.value) & object$q.value <= 0.1
  out <- list(header = tests_header(object), covariates = counts$covariates,
              tested = counts$tested, q_levels = levels, at_q = counts$at_q,
              at_p = vapply(levels, function(l) sum(!is.na(p) & p <= l), numeric(1)),
              min_p = if (counts$tested) min(p, na.rm = TRUE) else NA_real_,
              orderings = if (!is.null(object$ordering))
                sort(table(object$ordering[found]), decreasing = TRUE) else table(character(0)))
  class(out) <- "summary.tavi_tests"
  out
}

print.summary.tavi_tests <- function(x, ...) {
  cat(x$header, sep = "\n")
  untested <- x$covariates - x$tested
  if (untested > 0) {
    cat(sprintf("%s of them without a p-value (untestable or missing values)\n", format_count(untested)))
  }
  tab <- rbind(`q <=` = x$at_q, `p <=` = x$at_p)
  colnames(tab) <- format(x$q_levels)
  cat("\nCovariates at each cut-off:\n")
  print(tab)
  if (!is.na(x$min_p)) cat(sprintf("\nSmallest p-value: %s\n", format(x$min_p, digits = 3)))
  if (length(x$orderings)) {
    shown <- x$orderings[seq_len(min(10L, length(x$orderings)))]
    cat(sprintf("\nBest orderings of the %s covariates at q <= 0.1%s:\n", format_count(sum(x$orderings)),
                if (length(x$orderings) > 10L)
                  sprintf(" (the 10 most frequent of %d)", length(x$orderings)) else ""))
    print(c(shown))
  }
  invisible(x)
}

# The covariates at a cut-off, best first: what limma users know as
# topTable(). Not top_orderings(), which gives the best orderings of every
# covariate.
top_covariates <- function(tests, q = 0.05, p = NULL, n = Inf, annotation = NULL,
                           prefix = "tavi.") {
  from_object <- inherits(tests, c("SummarizedExperiment", "ExpressionSet"))
  if (from_object) {
    # An object that add_results() wrote into: its results are the columns
    # with the prefix, its annotation the others.
    if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix) || !nzchar(prefix)) {
      tavi_stop("argument", "`prefix` must be one non-empty string", arg = "`prefix`")
    }
    rows <- row_table(tests)
    ours <- startsWith(names(rows), prefix)
    if (!all(paste0(prefix, c("p.value", "q.value")) %in% names(rows))) {
      tavi_stop("argument", "`tests` is a %s without columns %sp.value and %sq.value in its row annotation: give the result of test_orderings(), or the object after add_results()",
                class(tests)[1L], prefix, prefix, arg = "`tests`")
    }
    if (is.null(annotation)) annotation <- rows[!ours]
    tests <- rows[ours]
    names(tests) <- substring(names(tests), nchar(prefix) + 1L)
  }
  if (!is.data.frame(tests) || !all(c("p.value", "q.value") %in% names(tests))) {
    tavi_stop("argument", "`tests` must be the data frame test_orderings() returns (with columns p.value and q.value)", arg = "`tests`")
  }
  if (!is.numeric(tests$p.value) || !is.numeric(tests$q.value)) {
    tavi_stop("argument", "`tests` columns p.value and q.value must be numeric, not %s and %s",
              class(tests$p.value)[1L], class(tests$q.value)[1L], arg = "`tests`")
  }
  check_cutoff <- function(v, what) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v > 1) {
      tavi_stop("argument", "%s must be one number from 0 to 1", what, arg = what)
    }
    v
  }
  if (is.null(p)) {
    cut <- check_cutoff(q, "`q`")
    keep <- !is.na(tests$q.value) & tests$q.value <= cut
  } else {
    cut <- check_cutoff(p, "`p`")
    keep <- !is.na(tests$p.value) & tests$p.value <= cut
  }
  if (!identical(n, Inf)) n <- check_whole(n, "`n`", min = 0)
  if (is.null(annotation)) annotation <- attr(tests, "annotation", exact = TRUE)
  out <- as.data.frame.tavi_tests(tests)
  attributes(out)[c("B", "null", "relabellings", "exact", "tolerance", "stability", "orderings",
                    "annotation")] <- NULL
  if (!is.null(annotation)) out <- with_annotation(out, annotation)
  at <- best_first(out)
  at <- at[keep[at]]
  out[at[seq_len(min(n, length(at)))], , drop = FALSE]
}

# The row annotation of a container as a plain data frame: rowData() of a
# SummarizedExperiment, fData() of an ExpressionSet, with the rows' names.
row_table <- function(object) {
  if (inherits(object, "SummarizedExperiment")) {
    rd <- SummarizedExperiment::rowData(object)
    out <- as.data.frame(lapply(stats::setNames(seq_len(ncol(rd)), colnames(rd)),
                                function(j) rd[[j]]),
                         stringsAsFactors = FALSE, optional = TRUE)
    if (!ncol(rd)) out <- data.frame(row.names = seq_len(nrow(object)))
    rn <- rownames(object)
  } else {
    out <- Biobase::fData(object)
    rn <- Biobase::featureNames(object)
  }
  if (!is.null(rn)) rownames(out) <- suppressWarnings(unique_rownames(rn))
  out
}

# The annotation test_orderings() keeps beside its result when the data came
# in a container: the columns of its row annotation that are plain vectors
# (gene symbols, biotypes, positions), so that top_covariates() can show
# them; list columns and ranges are left out. NULL when there is none.
data_annotation <- function(data) {
  if (!inherits(data, c("SummarizedExperiment", "ExpressionSet"))) {
    return(NULL)
  }
  rows <- row_table(data)
  plain <- vapply(rows, function(v) is.atomic(v) && is.null(dim(v)), logical(1))
  if (!any(plain)) {
    return(NULL)
  }
  rows[plain]
}

# `tests` with the annotation's columns in front, as topTable() shows a
# gene's annotation before its statistics. The annotation is a data frame,
# or a container whose row annotation is read; its rows are matched to the
# covariates by row name where both have names, else by position.
with_annotation <- function(tests, annotation) {
  if (inherits(annotation, c("SummarizedExperiment", "ExpressionSet"))) {
    annotation <- row_table(annotation)
  }
  if (!is.data.frame(annotation)) {
    tavi_stop("argument", "`annotation` must be a data frame with one row per covariate, a SummarizedExperiment or an ExpressionSet, not %s",
              class(annotation)[1L], arg = "`annotation`")
  }
  at <- seq_len(nrow(tests))
  named <- .row_names_info(annotation) > 0L && !is.null(rownames(tests))
  if (named) {
    at <- match(rownames(tests), rownames(annotation))
    if (anyNA(at)) {
      tavi_stop("argument", "`annotation` has no row for covariate \"%s\"",
                rownames(tests)[which(is.na(at))[1L]], arg = "`annotation`")
    }
  } else if (nrow(annotation) != nrow(tests)) {
    tavi_stop("argument", "`annotation` has %d rows and no row names, but there are %d covariates",
              nrow(annotation), nrow(tests), arg = "`annotation`")
  }
  extra <- annotation[at, setdiff(names(annotation), names(tests)), drop = FALSE]
  if (!ncol(extra)) {
    return(tests)
  }
  out <- cbind(extra, tests)
  rownames(out) <- rownames(tests)
  out
}

# The columns of a result beside the row annotation of the object the data
# came from: rowData() of a SummarizedExperiment, fData() of an ExpressionSet.
add_results <- function(object, results, prefix = "tavi.") {
  if (!is.data.frame(results)) {
    tavi_stop("argument", "`results` must be a data frame with one row per covariate, such as test_orderings() returns", arg = "`results`")
  }
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix)) {
    tavi_stop("argument", "`prefix` must be one string", arg = "`prefix`")
  }
  is_se <- inherits(object, "SummarizedExperiment")
  is_es <- inherits(object, "ExpressionSet")
  if (!is_se && !is_es) {
    tavi_stop("argument", "`object` must be a SummarizedExperiment or an ExpressionSet, not %s",
              class(object)[1L], arg = "`object`")
  }
  rn <- if (is_se) rownames(object) else Biobase::featureNames(object)
  if (nrow(object) != nrow(results)) {
    tavi_stop("argument", "`object` has %d rows, but `results` has %d: give the results of all its rows, in its order",
              nrow(object), nrow(results), arg = "`object`")
  }
  # The intake made duplicated or missing names unique; compare with that.
  if (!is.null(rn)) {
    rn <- suppressWarnings(unique_rownames(rn))
    if (!identical(rn, rownames(results))) {
      tavi_stop("argument", "`results` has row names that differ from those of `object`: give the results of all its rows, in its order", arg = "`results`")
    }
  }
  cols <- as.data.frame.tavi_tests(results)
  names(cols) <- paste0(prefix, names(cols))
  if (is_se) {
    rd <- SummarizedExperiment::rowData(object)
    for (nm in names(cols)) rd[[nm]] <- cols[[nm]]
    SummarizedExperiment::rowData(object) <- rd
  } else {
    fd <- Biobase::fData(object)
    for (nm in names(cols)) fd[[nm]] <- cols[[nm]]
    Biobase::fData(object) <- fd
  }
  object
}

# The best orderings of every covariate (best_orderings(), top_orderings()):
# the same kind of data frame, in the order of the data, printed as a few
# lines too. Nothing is tested here, so nothing is sorted "best first".
as_tavi_orderings <- function(x) {
  class(x) <- unique(c("tavi_orderings", class(x)))
  x
}

`[.tavi_orderings` <- function(x, ...) {
  out <- NextMethod()
  if (rows_selected(sys.call())) drop_tavi_class(out) else out
}

print.tavi_orderings <- function(x, n = 6L, ...) {
  if (is.null(x$ordering)) {
    print(as.data.frame(x), ...)
    return(invisible(x))
  }
  n <- check_whole(n, "`n`", min = 0)
  cat(sprintf("Best orderings of %s covariate%s\n", format_count(nrow(x)),
              if (nrow(x) == 1L) "" else "s"))
  wins <- sort(table(x$ordering), decreasing = TRUE)
  if (length(wins)) {
    shown <- wins[seq_len(min(3L, length(wins)))]
    cat(sprintf("Most often best: %s (%s ordering%s best somewhere)\n",
                paste(names(shown), shown, collapse = ", "), format_count(length(wins)),
                if (length(wins) == 1L) " is" else "s are"))
  }
  if (!is.null(x$margin)) {
    m <- x$margin[!is.na(x$margin)]
    if (length(m)) {
      cat(sprintf("Margin over the runner-up: median %s; %s covariate%s with margin 0 (a tie)\n",
                  format(stats::median(m), digits = 3), format_count(sum(m == 0)),
                  if (sum(m == 0) == 1L) "" else "s"))
    }
  }
  shown <- min(n, nrow(x))
  if (shown > 0) {
    cat(sprintf("%s, in the order of the data (test_orderings() says in which the groups differ, order_support() which of their relations the data settle):\n",
                if (shown == nrow(x)) "All rows" else sprintf("First %d", shown)))
    print(as.data.frame(x)[seq_len(shown), , drop = FALSE], ...)
  }
  invisible(x)
}

as.data.frame.tavi_orderings <- function(x, ...) {
  drop_tavi_class(x)
}
