\name{plot_orderings}
\alias{plot_orderings}
\title{Plot how often each ordering is best, and by how much}
\description{
  Two panels in base graphics: a bar chart of how many covariates each
  ordering is best for (the most frequent on top, bars on their side so
  that the names of orderings of many groups stay readable), and a
  histogram of the margins of the best ordering over the runner-up.
}
\usage{
plot_orderings(scores, top = 24L, main = NULL, ...)
}
\arguments{
  \item{scores}{a score matrix from \code{\link{score_orderings}}, or the
    data frame from \code{\link{best_orderings}}.}
  \item{top}{the number of bars: when more orderings are best somewhere, the
    \code{top} most frequent are drawn, and the rest are counted in words
    under the bars (how many more orderings, best for how many covariates),
    rather than as one bar that would dwarf the others. The default shows all
    24 orderings of four groups where the device is tall enough: no more bars
    are drawn than the panel's height holds with names of a readable size,
    so a small device shows fewer. Every name is written: a name wider than
    half the panel is set smaller (down to 0.6) and then goes on to more
    lines after a \code{"<"}. The left margin is sized to the widest
    line, so that no name is cut off whatever the number of groups.}
  \item{main}{title of the bar chart.}
  \item{\dots}{further arguments to \code{barplot()}.}
}
\value{
  Invisibly, a list with \code{wins} (the counts drawn as bars, most
  frequent first), \code{others} (\code{NULL}, or
  \code{c(orderings = , covariates = )}: the orderings not drawn and the
  covariates they are best for), \code{untestable} (the number of
  covariates without a best ordering, every score \code{-Inf} or missing,
  which are counted under the bars in words) and \code{margins} (the finite
  margins drawn in the histogram).
}
\seealso{\code{\link{best_orderings}}}
\examples{
e <- tavi_example
scores <- score_orderings(e$data, e$lpr, e$upr, groups = e$groups)
plot_orderings(scores, top = 8)

# To a file:
file <- tempfile(fileext = ".png")
png(file, width = 900, height = 450)
plot_orderings(best_orderings(scores))
dev.off()
}
