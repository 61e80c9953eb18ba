# A SummarizedExperiment is taken apart into what the single-matrix path
# already handles: one assay as a plain matrix (rows and their names as they
# are) and the groups, given as a vector or as the name of a colData column.
# The package is only in Suggests, so it is reached through `::` alone, and
# only once we hold one of its objects.
se_input <- function(data, groups, assay) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    tavi_stop("data", "`data` is a SummarizedExperiment, but the SummarizedExperiment package is not installed")
  }
  names_a <- SummarizedExperiment::assayNames(data)
  n_a <- length(SummarizedExperiment::assays(data))
  if (n_a == 0L) {
    tavi_stop("data", "`data` is a SummarizedExperiment without assays")
  }
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    if (!assay %in% names_a) {
      tavi_stop("argument", "`assay` \"%s\" is not an assay of `data` (its assays: %s)", assay,
                if (length(names_a)) paste(names_a, collapse = ", ") else "unnamed")
    }
    what <- sprintf("assay \"%s\" of `data`", assay)
  } else if (is.numeric(assay) && length(assay) == 1L && !is.na(assay) &&
             assay == round(assay)) {
    if (assay < 1 || assay > n_a) {
      tavi_stop("argument", "`assay` is %s, but `data` has %d assay%s", format(assay), n_a,
                if (n_a == 1L) "" else "s")
    }
    assay <- as.integer(assay)
    what <- sprintf("assay %d of `data`", assay)
  } else {
    tavi_stop("argument", "`assay` must be one assay name or one whole number")
  }
  m <- as_numeric_matrix(SummarizedExperiment::assay(data, assay, withDimnames = TRUE), what)

  if (is.null(groups)) {
    tavi_stop("groups", "`groups` is required when `data` is a SummarizedExperiment: give the name of a colData column, or one group per column")
  }
  if (is.character(groups) && length(groups) == 1L && !is.na(groups)) {
    cd <- SummarizedExperiment::colData(data)
    if (!groups %in% colnames(cd)) {
      tavi_stop("groups", "`groups` \"%s\" is not a colData column of `data` (its columns: %s)",
                groups, if (ncol(cd)) paste(colnames(cd), collapse = ", ") else "none")
    }
    groups <- cd[[groups]]
  }
  list(data = m, groups = groups)
}

# An ExpressionSet (Biobase) the same way: exprs() (or another assayData
# element, by name) is the matrix, and `groups` may name a pData column.
# Biobase too is only suggested.
eset_input <- function(data, groups, assay, assay_given) {
  if (!requireNamespace("Biobase", quietly = TRUE)) {
    tavi_stop("data", "`data` is an ExpressionSet, but the Biobase package is not installed")
  }
  what <- "exprs(`data`)"
  if (!assay_given) {
    m <- Biobase::exprs(data)
  } else {
    names_a <- Biobase::assayDataElementNames(data)
    if (!(is.character(assay) && length(assay) == 1L && !is.na(assay))) {
      tavi_stop("argument", "`assay` must be the name of an assayData element of `data` (its elements: %s)",
                paste(names_a, collapse = ", "))
    }
    if (!assay %in% names_a) {
      tavi_stop("argument", "`assay` \"%s\" is not an assayData element of `data` (its elements: %s)",
                assay, paste(names_a, collapse = ", "))
    }
    m <- Biobase::assayDataElement(data, assay)
    what <- sprintf("assayData element \"%s\" of `data`", assay)
  }
  m <- as_numeric_matrix(m, what)
  if (is.null(groups)) {
    tavi_stop("groups", "`groups` is required when `data` is an ExpressionSet: give the name of a pData column, or one group per column")
  }
  if (is.character(groups) && length(groups) == 1L && !is.na(groups)) {
    pd <- Biobase::pData(data)
    if (!groups %in% colnames(pd)) {
      tavi_stop("groups", "`groups` \"%s\" is not a pData column of `data` (its columns: %s)",
                groups, if (ncol(pd)) paste(colnames(pd), collapse = ", ") else "none")
    }
    groups <- pd[[groups]]
  }
  list(data = m, groups = groups)
}
