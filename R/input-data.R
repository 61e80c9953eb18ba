# Intake of the observations: what users have (a list of group matrices, one
# matrix with a grouping, a data frame, a sparse or delayed matrix, a
# SummarizedExperiment) becomes one description that every exported function
# shares:
#   x        one numeric matrix (then `cols[[g]]` are the columns of group g)
#            or a list of k numeric matrices (then `cols` is NULL)
#   cols     see above
#   labels   the group names, in group order
#   sizes    observations per group (integer)
#   ncov     covariates (rows)
#   rownames the covariates' names, or NULL; made unique here (with a
#            warning) when some are duplicated or missing, so that every
#            result can carry them as row names
#   origin   where the groups came from, as messages name it ("`groups`"
#            for a grouping of one matrix, "`data`" for a list of groups)
# The observations themselves are not copied or converted here: a chunk's rows
# are gathered, converted to double and sorted only when the chunk is scored.

prepare_data <- function(data, groups) {
  if (!is.list(data) || is.data.frame(data)) {
    data <- as_numeric_matrix(data, "`data`")
  }
  if (is.matrix(data)) {
    input <- prepare_matrix(data, groups)
    input$origin <- "`groups`"
  } else {
    if (!is.null(groups)) {
      tavi_stop("groups", "`groups` is only used when `data` is a single matrix, not a list", arg = "`groups`")
    }
    input <- prepare_list(data)
    input$origin <- "`data`"
  }
  input$rownames <- unique_rownames(input$rownames)
  input
}

# Duplicated or missing (NA) row names are made unique once, here, before
# any work: data frame results cannot hold them, and a score matrix that
# kept them would not match the data frames built from it. "NA" stands for
# a missing name before make.unique() runs.
unique_rownames <- function(rn, what = "`data`") {
  if (is.null(rn)) {
    return(NULL)
  }
  bad <- is.na(rn) | duplicated(rn)
  if (!any(bad)) {
    return(rn)
  }
  nas <- sum(is.na(rn))
  dups <- sum(duplicated(rn) & !is.na(rn))
  rn[is.na(rn)] <- "NA"
  fixed <- make.unique(rn)
  parts <- c(if (dups) sprintf("%d duplicated", dups), if (nas) sprintf("%d missing (NA)", nas))
  first <- which(bad)[1L]
  warning(warningCondition(
    sprintf("%s has %s row name%s; they are made unique with make.unique() (row %d is \"%s\")",
            what, paste(parts, collapse = " and "), if (dups + nas == 1L) "" else "s",
            first, fixed[first]),
    class = "tavi_warning_rownames"))
  fixed
}

# The groups of a plain vector in their natural order: numbers by value,
# text by sort(), and text whose every value reads as a number ("0", "24",
# "120": time points or doses written as text) by that number, so that 120
# comes after 24 rather than before it. Equal numbers written differently
# ("1" and "1.0") stay apart, in text order. A factor never comes here: its
# levels are the order.
group_order <- function(values) {
  labels <- sort(values)
  if (is.character(labels) && length(labels)) {
    num <- suppressWarnings(as.numeric(labels))
    if (!anyNA(num) && all(grepl("^[[:space:]]*[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?[[:space:]]*$", labels))) {
      labels <- labels[order(num, labels, method = "radix")]
    }
  }
  labels
}

prepare_matrix <- function(x, groups) {
  if (is.null(groups)) {
    tavi_stop("groups", "`groups` is required when `data` is a single matrix: give one group per column", arg = "`groups`")
  }
  if (is.factor(groups)) {
    labels <- levels(groups)
    if (anyNA(labels)) {
      col <- which(is.na(as.character(groups)))[1L]
      tavi_stop("groups", "`groups` has a missing value (NA) as a factor level%s: every group needs a name (give those columns one, or leave them out)",
                if (is.na(col)) "" else sprintf(", given to column %d of `data`", col), arg = "`groups`")
    }
  } else {
    if (!is.atomic(groups)) {
      tavi_stop("groups", "`groups` must be a vector or factor with one entry per column of `data`", arg = "`groups`")
    }
    labels <- group_order(unique(groups[!is.na(groups)]))
  }
  if (length(groups) != ncol(x)) {
    tavi_stop("groups", "`groups` has %d entries, but `data` has %d columns",
              length(groups), ncol(x), arg = "`groups`")
  }
  if (anyNA(groups)) {
    tavi_stop("groups", "`groups` is missing for column %d of `data`", which(is.na(groups))[1L], arg = "`groups`")
  }
  idx <- match(as.character(groups), as.character(labels))
  labels <- as.character(labels)
  if (any(labels == "")) {
    tavi_stop("groups", "`groups` names a group \"\" (column %d of `data`): every group needs a non-empty name",
              which(idx == which(labels == "")[1L])[1L], arg = "`groups`")
  }
  counts <- tabulate(idx, nbins = length(labels))
  if (any(counts == 0L)) {
    tavi_stop("groups", "group \"%s\" has no columns in `data` (drop unused factor levels with droplevels())",
              labels[which(counts == 0L)[1L]], arg = "`groups`")
  }
  if (length(labels) < 2L) {
    tavi_stop("groups", "`groups` must name at least 2 groups, but it names %d", length(labels), arg = "`groups`")
  }
  cols <- split(seq_along(idx), factor(idx, levels = seq_along(labels)))
  names(cols) <- NULL
  list(x = x, cols = cols, labels = labels, sizes = counts, ncov = nrow(x),
       rownames = rownames(x))
}

prepare_list <- function(data) {
  k <- length(data)
  if (k < 2L) {
    tavi_stop("data", "`data` must hold at least 2 groups, but it holds %d", k, arg = "`data`")
  }
  labels <- names(data)
  if (is.null(labels)) {
    labels <- as.character(seq_len(k))
  } else if (anyNA(labels) || any(labels == "") || anyDuplicated(labels)) {
    tavi_stop("data", "`data` must have unique, non-empty names for all its elements, or no names", arg = "`data`")
  }
  what <- sprintf("`data` element %d (\"%s\")", seq_len(k), labels)
  mats <- vector("list", k)
  rn <- NULL
  for (g in seq_len(k)) {
    m <- as_numeric_matrix(data[[g]], what[g])
    if (g == 1L) {
      ncov <- nrow(m)
    } else if (nrow(m) != ncov) {
      tavi_stop("data", "%s has %d rows, but %s has %d: every group needs one row per covariate",
                what[g], nrow(m), what[1L], ncov, arg = "`data`")
    }
    # Row names, where given, must agree: they are the covariates.
    if (!is.null(rownames(m))) {
      if (is.null(rn)) {
        rn <- rownames(m)
        rn_from <- g
      } else if (!identical(rownames(m), rn)) {
        tavi_stop("data", "%s has row names that differ from those of %s: the rows must be the same covariates",
                  what[g], what[rn_from], arg = "`data`")
      }
    }
    if (ncol(m) < 1L) {
      tavi_stop("data", "%s has no columns: every group needs at least one observation", what[g], arg = "`data`")
    }
    mats[[g]] <- m
  }
  list(x = mats, cols = NULL, labels = labels, sizes = vapply(mats, ncol, integer(1)),
       ncov = ncov, rownames = rn)
}

# The observations of group g as one matrix (all covariates); for the checks
# that look at every value, not for scoring.
group_values <- function(input, g) {
  if (is.null(input$cols)) input$x[[g]] else input$x[, input$cols[[g]], drop = FALSE]
}

# With na = "error" a missing value stops the call, naming the group and the
# first covariate row that has one. Otherwise returns the rows that get no
# ordering (NA): under na = "na" those with a missing value in any group,
# under na = "pass" those without a single observed value, which nothing in
# the data orders (the core would still rank the missing values by its NaN
# rule and give a best ordering). A row with some values keeps the core's
# rule under na = "pass", relabelled or not, so that a permutation test's
# null statistics follow the same rule as its observed one.
#
# NA_RULES are the choices of every scoring function's `na`, the first the
# default; the signatures spell them out for the help pages, and the tests
# hold each signature to this vector.
NA_RULES <- c("error", "pass", "na")

check_na <- function(na) check_choice(na, NA_RULES, "`na`")

check_missing <- function(input, na) {
  if (na == "pass") {
    return(rows_without_data(input))
  }
  if (is.null(input$cols) && !any(vapply(input$x, anyNA, logical(1)))) {
    return(integer(0))
  }
  if (!is.null(input$cols) && !anyNA(input$x)) {
    return(integer(0))
  }
  rows <- integer(0)
  for (g in seq_along(input$labels)) {
    m <- group_values(input, g)
    if (!anyNA(m)) {
      next
    }
    bad <- which(rowSums(is.na(m)) > 0L)
    if (na == "error") {
      row <- bad[1L]
      name <- if (!is.null(input$rownames)) sprintf(" (\"%s\")", input$rownames[row]) else ""
      tavi_stop("missing", "group \"%s\" has a missing value at covariate row %d%s; use na = \"pass\" or na = \"na\" to score such rows anyway",
                input$labels[g], row, name, arg = "`data`")
    }
    rows <- union(rows, bad)
  }
  sort(rows)
}

# The rows (covariates) without a single observed value.
rows_without_data <- function(input) {
  if (is.null(input$cols) && !any(vapply(input$x, anyNA, logical(1)))) {
    return(integer(0))
  }
  if (!is.null(input$cols) && !anyNA(input$x)) {
    return(integer(0))
  }
  seen <- integer(input$ncov)
  for (g in seq_along(input$labels)) {
    seen <- seen + rowSums(!is.na(group_values(input, g)))
  }
  which(seen == 0)
}
