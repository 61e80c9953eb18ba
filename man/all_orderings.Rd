\name{all_orderings}
\alias{all_orderings}
\title{All orderings of k groups}
\description{
  All k! permutations of \code{1:k}, one per row, in lexicographic row order
  (1 2 3, 1 3 2, 2 1 3, \dots). This is the default set of orderings of
  \code{\link{score_orderings}}.
}
\usage{
all_orderings(k)
}
\arguments{
  \item{k}{the number of groups: one whole number from 1 to 10.}
}
\value{
  An integer matrix with \code{factorial(k)} rows and \code{k} columns. It
  is built a block of rows at a time (about 171 MB at its peak for k = 10,
  145 MB of it the result), after checking that this fits in the memory a
  call may take (option \code{tavi.max_memory}, as in
  \code{\link{score_orderings}}); otherwise an error of class
  \code{tavi_error_too_large} says so before anything is built.
}
\seealso{\code{\link{score_orderings}}}
\examples{
all_orderings(3)
nrow(all_orderings(5))
}
