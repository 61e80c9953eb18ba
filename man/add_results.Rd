\name{add_results}
\alias{add_results}
\title{Put results beside a SummarizedExperiment's or ExpressionSet's rows}
\description{
  Adds the columns of a per-covariate result (from
  \code{\link{test_orderings}}, \code{\link{top_orderings}} or
  \code{\link{best_orderings}}) to the row annotation of the object the data
  came from: \code{rowData()} of a \code{SummarizedExperiment},
  \code{fData()} of an \code{ExpressionSet}, each column named with
  \code{prefix} in front.
}
\usage{
add_results(object, results, prefix = "tavi.")
}
\arguments{
  \item{object}{a \code{SummarizedExperiment} (or a class built on it) or
    an \code{ExpressionSet}.}
  \item{results}{a data frame with one row per row of \code{object}, in its
    order, as the functions above return it for that object.}
  \item{prefix}{put in front of each column name (\code{""} for none).
    Columns of the same name already there are replaced.}
}
\details{
  The rows must match: the same number, and, when \code{object} has row
  names, the same names (after the intake has made duplicated or missing
  names unique, as it does for every result). Pass the whole result, not a
  subset or a reordering.
}
\value{\code{object} with the columns added.}
\seealso{\code{\link{test_orderings}}, \code{\link{score_orderings}}}
\examples{
\dontrun{
# (not run here only because loading SummarizedExperiment takes seconds)
e <- tavi_example
se <- SummarizedExperiment::SummarizedExperiment(
  assays = list(values = e$data), colData = data.frame(stage = e$groups))
res <- test_orderings(se, e$lpr, e$upr, groups = "stage")
se <- add_results(se, res)
SummarizedExperiment::rowData(se)
}
}
