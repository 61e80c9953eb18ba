# The user API over the compiled core.
#
# score_orderings() turns what a user has (a list of group matrices, or one
# matrix and a grouping) into the nine arguments of taviccore(), sorts every
# group's rows (the core's rank counts assume ascending rows), cuts the
# covariates into chunks and runs the chunks through the user's future plan.
# Each covariate's score depends on that covariate's row alone, so chunking
# and the plan never change a bit of the result.

score_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL,
                            chunk_size = 10000L, na = c("error", "pass", "na"),
                            verbose = FALSE, assay = 1L) {
  na <- match.arg(na)
  verbose <- check_verbose(verbose)
  if (inherits(data, "SummarizedExperiment")) {
    se <- se_input(data, groups, assay)
    data <- se$data
    groups <- se$groups
  } else if (!missing(assay)) {
    stop("`assay` is only used when `data` is a SummarizedExperiment", call. = FALSE)
  }
  input <- prepare_data(data, groups)
  k <- length(input$data)
  sizes <- vapply(input$data, ncol, integer(1))
  missing_rows <- check_missing(input, na)
  lpr <- prepare_table(lpr, "lpr", sizes, input$labels, extra = 0L)
  upr <- prepare_table(upr, "upr", sizes, input$labels, extra = 1L)
  perms <- prepare_orderings(orderings, input$labels)
  chunk_size <- check_chunk_size(chunk_size)

  ncov <- input$ncov
  starts <- if (ncov > 0L) seq.int(1L, ncov, by = chunk_size) else integer(0)
  ends <- as.integer(pmin(starts + (chunk_size - 1), ncov))
  chunks <- split_chunks(input$data, starts, ends)
  input$data <- NULL

  fixed <- list(sizes = as.double(sizes), lpr = lpr, upr = upr,
                ngroups = k, maxsize = max(sizes), perms = perms,
                core_verbose = as.integer(verbose >= 2L),
                nchunks = length(chunks), chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Scoring %d covariates for %d orderings in %d chunk%s",
                    ncov, nrow(perms), length(chunks),
                    if (length(chunks) == 1L) "" else "s"))
  }
  parts <- run_chunks(chunks, fixed)

  scores <- if (length(parts) == 0L) {
    matrix(numeric(0), nrow = 0L, ncol = nrow(perms))
  } else if (length(parts) == 1L) {
    parts[[1L]]
  } else {
    do.call(rbind, parts)
  }
  if (na == "na" && length(missing_rows) > 0L) {
    scores[missing_rows, ] <- NA_real_
  }
  dimnames(scores) <- list(input$rownames, ordering_names(perms, input$labels))
  attr(scores, "orderings") <- perms
  scores
}

# Chunks go to future.apply when it is installed, so that the user's plan()
# decides where they run; the package never sets a plan or a future option.
# Without future.apply a plain lapply() runs them one after the other. Either
# way R regains control between chunks, which is where an interrupt lands.
run_chunks <- function(chunks, fixed) {
  if (length(chunks) == 0L) {
    return(list())
  }
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(chunks))
  } else {
    NULL
  }
  if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(chunks, score_chunk, fixed = fixed,
                                progress = progress)
  } else {
    lapply(chunks, score_chunk, fixed = fixed, progress = progress)
  }
}

# One chunk: sort its rows, call the core once with every ordering, and bind
# the core's per-ordering vectors into a covariates x orderings matrix. Sorting
# here rather than before splitting lets parallel workers share that work.
score_chunk <- function(chunk, fixed, progress = NULL) {
  if (fixed$chunk_verbose) {
    message(sprintf("[info] Chunk %d of %d started: covariates %d to %d",
                    chunk$index, fixed$nchunks, chunk$first,
                    chunk$first + chunk$ncov - 1L))
  }
  data <- lapply(chunk$data, sort_rows)
  res <- taviccore(data, fixed$sizes, fixed$lpr, fixed$upr, fixed$ngroups,
                   fixed$maxsize, chunk$ncov, fixed$perms, fixed$core_verbose)
  out <- unlist(res, use.names = FALSE)
  if (is.null(out)) {
    out <- numeric(0)
  }
  dim(out) <- c(chunk$ncov, nrow(fixed$perms))
  if (!is.null(progress)) {
    progress()
  }
  out
}

# Sorts every row of a numeric matrix ascending in one radix order() call on
# (row, value) keys; missing values go to the end of their row. It takes
# about a thirtieth of the time of apply(x, 1, sort) on 1e5 x 30.
sort_rows <- function(x) {
  n <- nrow(x)
  if (n == 0L || ncol(x) < 2L) {
    return(matrix(as.double(x), nrow = n, ncol = ncol(x)))
  }
  matrix(x[order(row(x), x, method = "radix")], nrow = n, byrow = TRUE)
}

split_chunks <- function(data, starts, ends) {
  whole <- length(starts) == 1L
  lapply(seq_along(starts), function(i) {
    rows <- starts[i]:ends[i]
    list(index = i, first = starts[i], ncov = length(rows),
         data = if (whole) data else lapply(data, function(x) x[rows, , drop = FALSE]))
  })
}

# ---- argument checks ---------------------------------------------------------

# Returns list(data = list of k double matrices, labels, ncov, rownames).
prepare_data <- function(data, groups) {
  if (is.data.frame(data)) {
    data <- data_frame_matrix(data, "`data`")
  }
  if (is.matrix(data)) {
    if (is.null(groups)) {
      stop("`groups` is required when `data` is a single matrix: give one group per column",
           call. = FALSE)
    }
    check_numeric_matrix(data, "`data`")
    if (is.factor(groups)) {
      labels <- levels(groups)
    } else {
      if (!is.atomic(groups) || is.null(groups)) {
        stop("`groups` must be a vector or factor with one entry per column of `data`",
             call. = FALSE)
      }
      labels <- sort(unique(groups[!is.na(groups)]))
    }
    if (length(groups) != ncol(data)) {
      stop(sprintf("`groups` has %d entries, but `data` has %d columns",
                   length(groups), ncol(data)), call. = FALSE)
    }
    if (anyNA(groups)) {
      stop(sprintf("`groups` is missing for column %d of `data`",
                   which(is.na(groups))[1L]), call. = FALSE)
    }
    idx <- match(as.character(groups), as.character(labels))
    labels <- as.character(labels)
    counts <- tabulate(idx, nbins = length(labels))
    if (any(counts == 0L)) {
      stop(sprintf("group \"%s\" has no columns in `data` (drop unused factor levels with droplevels())",
                   labels[which(counts == 0L)[1L]]), call. = FALSE)
    }
    if (length(labels) < 2L) {
      stop(sprintf("`groups` must name at least 2 groups, but it names %d",
                   length(labels)), call. = FALSE)
    }
    rn <- rownames(data)
    if (is.integer(data)) {
      storage.mode(data) <- "double"
    }
    mats <- lapply(seq_along(labels), function(g) data[, idx == g, drop = FALSE])
    return(list(data = mats, labels = labels, ncov = nrow(data), rownames = rn))
  }

  if (!is.null(groups)) {
    stop("`groups` is only used when `data` is a single matrix, not a list",
         call. = FALSE)
  }
  if (!is.list(data)) {
    stop("`data` must be a list of numeric matrices (one per group) or one numeric matrix with `groups`",
         call. = FALSE)
  }
  k <- length(data)
  if (k < 2L) {
    stop(sprintf("`data` must hold at least 2 groups, but it holds %d", k),
         call. = FALSE)
  }
  labels <- names(data)
  if (is.null(labels)) {
    labels <- as.character(seq_len(k))
  } else if (anyNA(labels) || any(labels == "") || anyDuplicated(labels)) {
    stop("`data` must have unique, non-empty names for all its elements, or no names",
         call. = FALSE)
  }
  what <- sprintf("`data` element %d (\"%s\")", seq_len(k), labels)
  mats <- vector("list", k)
  rn <- NULL
  for (g in seq_len(k)) {
    m <- data[[g]]
    if (is.data.frame(m)) {
      m <- data_frame_matrix(m, what[g])
    }
    check_numeric_matrix(m, what[g])
    if (g == 1L) {
      ncov <- nrow(m)
    } else if (nrow(m) != ncov) {
      stop(sprintf("%s has %d rows, but %s has %d: every group needs one row per covariate",
                   what[g], nrow(m), what[1L], ncov), call. = FALSE)
    }
    # Row names, where given, must agree: they are the covariates.
    if (!is.null(rownames(m))) {
      if (is.null(rn)) {
        rn <- rownames(m)
        rn_from <- g
      } else if (!identical(rownames(m), rn)) {
        stop(sprintf("%s has row names that differ from those of %s: the rows must be the same covariates",
                     what[g], what[rn_from]), call. = FALSE)
      }
    }
    if (ncol(m) < 1L) {
      stop(sprintf("%s has no columns: every group needs at least one observation",
                   what[g]), call. = FALSE)
    }
    if (is.integer(m)) {
      storage.mode(m) <- "double"
    }
    mats[[g]] <- m
  }
  list(data = mats, labels = labels, ncov = ncov, rownames = rn)
}

# A SummarizedExperiment is taken apart into what the single-matrix path
# already handles: one assay as a plain matrix (rows and their names as they
# are) and the groups, given as a vector or as the name of a colData column.
# The package is only in Suggests, so it is reached through `::` alone, and
# only once we hold one of its objects.
se_input <- function(data, groups, assay) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("`data` is a SummarizedExperiment, but the SummarizedExperiment package is not installed",
         call. = FALSE)
  }
  names_a <- SummarizedExperiment::assayNames(data)
  n_a <- length(SummarizedExperiment::assays(data))
  if (n_a == 0L) {
    stop("`data` is a SummarizedExperiment without assays", call. = FALSE)
  }
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    if (!assay %in% names_a) {
      stop(sprintf("`assay` \"%s\" is not an assay of `data` (its assays: %s)", assay,
                   if (length(names_a)) paste(names_a, collapse = ", ") else "unnamed"),
           call. = FALSE)
    }
    what <- sprintf("assay \"%s\" of `data`", assay)
  } else if (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
             assay == round(assay)) {
    if (assay < 1 || assay > n_a) {
      stop(sprintf("`assay` is %s, but `data` has %d assay%s", format(assay), n_a,
                   if (n_a == 1L) "" else "s"), call. = FALSE)
    }
    assay <- as.integer(assay)
    what <- sprintf("assay %d of `data`", assay)
  } else {
    stop("`assay` must be one assay name or one whole number", call. = FALSE)
  }
  m <- SummarizedExperiment::assay(data, assay, withDimnames = TRUE)
  # Sparse or delayed assays become the dense matrix the core reads.
  if (!is.matrix(m)) {
    m <- tryCatch(as.matrix(m), error = function(e) m)
  }
  check_numeric_matrix(m, what)

  if (is.null(groups)) {
    stop("`groups` is required when `data` is a SummarizedExperiment: give the name of a colData column, or one group per column",
         call. = FALSE)
  }
  if (is.character(groups) && length(groups) == 1L && !is.na(groups)) {
    cd <- SummarizedExperiment::colData(data)
    if (!groups %in% colnames(cd)) {
      stop(sprintf("`groups` \"%s\" is not a colData column of `data` (its columns: %s)",
                   groups, if (ncol(cd)) paste(colnames(cd), collapse = ", ") else "none"),
           call. = FALSE)
    }
    groups <- cd[[groups]]
  }
  list(data = m, groups = groups)
}

data_frame_matrix <- function(x, what) {
  if (!all(vapply(x, is.numeric, logical(1)))) {
    stop(sprintf("%s is a data frame with non-numeric columns", what), call. = FALSE)
  }
  as.matrix(x)
}

check_numeric_matrix <- function(x, what) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    got <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1L]
    stop(sprintf("%s must be a numeric matrix, not %s", what, got), call. = FALSE)
  }
  invisible(x)
}

# With na = "error" a missing value stops the call, naming the group and the
# first covariate row that has one. Otherwise returns the rows with a missing
# value in any group (for na = "na").
check_missing <- function(input, na) {
  if (na == "pass") {
    return(integer(0))
  }
  rows <- integer(0)
  for (g in seq_along(input$data)) {
    m <- input$data[[g]]
    if (!anyNA(m)) {
      next
    }
    bad <- which(rowSums(is.na(m)) > 0L)
    if (na == "error") {
      row <- bad[1L]
      name <- if (!is.null(input$rownames)) sprintf(" (\"%s\")", input$rownames[row]) else ""
      stop(sprintf("group \"%s\" has a missing value at covariate row %d%s; use na = \"pass\" or na = \"na\" to score such rows anyway",
                   input$labels[g], row, name), call. = FALSE)
    }
    rows <- union(rows, bad)
  }
  sort(rows)
}

# `lpr` needs n_g values for group g and `upr` n_g + 1 (extra = 1). A matrix
# is taken as it is, one row per group; a list of vectors is padded with NA
# into a matrix, since the core never reads past a group's own columns. Rows
# or elements named by the groups are matched by name.
prepare_table <- function(x, arg, sizes, labels, extra) {
  k <- length(sizes)
  need <- sizes + extra
  what <- sprintf("`%s`", arg)
  if (is.data.frame(x)) {
    x <- data_frame_matrix(x, what)
  }
  if (is.matrix(x)) {
    check_numeric_matrix(x, what)
    if (nrow(x) != k) {
      stop(sprintf("%s has %d rows, but there are %d groups: give one row per group",
                   what, nrow(x), k), call. = FALSE)
    }
    x <- match_names(x, rownames(x), labels, what, "row names")
    have <- rep(ncol(x), k)
    tab <- x
    storage.mode(tab) <- "double"
    dimnames(tab) <- NULL
  } else if (is.list(x)) {
    if (length(x) != k) {
      stop(sprintf("%s has %d elements, but there are %d groups: give one vector per group",
                   what, length(x), k), call. = FALSE)
    }
    x <- match_names(x, names(x), labels, what, "names")
    ok <- vapply(x, function(v) is.numeric(v) && is.null(dim(v)), logical(1))
    if (!all(ok)) {
      stop(sprintf("%s element %d must be a numeric vector", what, which(!ok)[1L]),
           call. = FALSE)
    }
    have <- lengths(x)
    width <- max(c(need, have))
    tab <- matrix(NA_real_, nrow = k, ncol = width)
    for (g in seq_len(k)) {
      tab[g, seq_len(have[g])] <- as.double(x[[g]])
    }
  } else {
    stop(sprintf("%s must be a numeric matrix with one row per group, or a list of %d numeric vectors",
                 what, k), call. = FALSE)
  }
  short <- which(have < need)
  if (length(short) > 0L) {
    g <- short[1L]
    stop(sprintf("%s has %d values for group \"%s\", but that group has %d observations and needs %d",
                 what, have[g], labels[g], sizes[g], need[g]), call. = FALSE)
  }
  for (g in seq_len(k)) {
    used <- tab[g, seq_len(need[g])]
    if (anyNA(used)) {
      stop(sprintf("%s has a missing value for group \"%s\" at position %d",
                   what, labels[g], which(is.na(used))[1L]), call. = FALSE)
    }
  }
  tab
}

match_names <- function(x, nms, labels, what, kind) {
  if (is.null(nms)) {
    return(x)
  }
  if (!setequal(nms, labels) || anyDuplicated(nms)) {
    stop(sprintf("%s has %s (%s) that are not the group names (%s)",
                 what, kind, paste(nms, collapse = ", "),
                 paste(labels, collapse = ", ")), call. = FALSE)
  }
  idx <- match(labels, nms)
  if (is.matrix(x)) x[idx, , drop = FALSE] else x[idx]
}

# Orderings as an integer matrix of 1-based group numbers, one row per
# ordering; each row must be a permutation of the groups. Group names are
# translated; a plain vector is one ordering.
prepare_orderings <- function(orderings, labels) {
  k <- length(labels)
  if (is.null(orderings)) {
    return(all_orderings(k))
  }
  if (is.data.frame(orderings)) {
    orderings <- as.matrix(orderings)
  }
  if (is.null(dim(orderings))) {
    orderings <- matrix(orderings, nrow = 1L)
  }
  if (!is.matrix(orderings) || ncol(orderings) != k) {
    stop(sprintf("`orderings` must have %d columns, one per group, but it has %d",
                 k, NCOL(orderings)), call. = FALSE)
  }
  if (is.character(orderings) || is.factor(orderings)) {
    idx <- match(orderings, labels)
    bad <- which(is.na(idx))
    if (length(bad) > 0L) {
      stop(sprintf("`orderings` names group \"%s\", which is not one of %s",
                   orderings[bad[1L]], paste(labels, collapse = ", ")), call. = FALSE)
    }
    perms <- matrix(idx, nrow = nrow(orderings))
  } else if (is.numeric(orderings)) {
    if (any(!is.finite(orderings)) || any(orderings != round(orderings))) {
      stop("`orderings` must hold whole group numbers without missing values",
           call. = FALSE)
    }
    out <- orderings < 1 | orderings > k
    if (any(out)) {
      stop(sprintf("`orderings` holds group number %s, but there are %d groups",
                   format(orderings[which(out)[1L]]), k), call. = FALSE)
    }
    perms <- matrix(as.integer(orderings), nrow = nrow(orderings))
  } else {
    stop("`orderings` must be a matrix of group numbers or group names", call. = FALSE)
  }
  if (nrow(perms) > 0L) {
    sorted <- matrix(perms[order(row(perms), perms)], ncol = k, byrow = TRUE)
    ok <- rowSums(sorted == rep(seq_len(k), each = nrow(perms))) == k
    if (!all(ok)) {
      r <- which(!ok)[1L]
      stop(sprintf("`orderings` row %d (%s) is not a permutation of the %d groups",
                   r, paste(perms[r, ], collapse = " "), k), call. = FALSE)
    }
  }
  dimnames(perms) <- NULL
  perms
}

check_chunk_size <- function(chunk_size) {
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L || is.na(chunk_size) ||
      chunk_size < 1 || chunk_size != round(chunk_size)) {
    stop("`chunk_size` must be one whole number, at least 1", call. = FALSE)
  }
  # A chunk never needs more rows than an integer can count.
  as.integer(min(chunk_size, .Machine$integer.max))
}

check_verbose <- function(verbose) {
  if (length(verbose) != 1L || is.na(verbose) ||
      !(is.logical(verbose) || (is.numeric(verbose) && verbose %in% 0:2))) {
    stop("`verbose` must be TRUE, FALSE, 0, 1 or 2", call. = FALSE)
  }
  as.integer(verbose)
}
