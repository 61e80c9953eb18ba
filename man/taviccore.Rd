\name{taviccore}
\alias{taviccore}
\title{Score orderings of groups with the compiled core (low-level entry point)}
\description{
  Calls the compiled core directly. For every ordering (a row of \code{perms})
  and every covariate it returns the largest log-scale sum over one
  observation from each group of the ordering, linked by rank counts between
  neighbouring groups.

  Nothing is converted on the way in: every argument must already have the
  storage type given below (\code{storage.mode()} shows it). The arguments are
  checked before any work starts, and a call that cannot be computed safely
  ends in an R error; see \sQuote{Checks and errors}.
}
\usage{
taviccore(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose)
}
\arguments{
  \item{data}{a list with one element per group (at least \code{ngroups}
    elements). Element \eqn{g} is the double matrix of group \eqn{g}: one row
    per covariate (\code{ncov} rows) and one column per observation (at least
    \code{sizes[g]} columns). Each row should ascend.}
  \item{sizes}{a double vector; \code{sizes[g]} is the number of observations
    of group \eqn{g}, a whole number of at least 1 and at most \code{maxsize}.}
  \item{lpr}{a double matrix with \code{ngroups} rows, row \eqn{g} for group
    \eqn{g}, with at least \code{sizes[g]} usable columns in row \eqn{g}.
    Natural-log values. Entries strictly below \eqn{-10^{49}}{-1e49}
    (\code{-Inf} included) count as \eqn{\log 0}{log 0} in one place only:
    when the interval table of log-differences is built from row \eqn{g}
    (with \eqn{k > 2}). Everywhere else \code{lpr} entries (the first group's
    term of an ordering) and \code{upr} entries are added to the sums as they
    are.}
  \item{upr}{a double matrix with \code{ngroups} rows, with at least
    \code{sizes[g] + 1} usable columns in row \eqn{g}.}
  \item{ngroups}{an integer vector; its first element is the number of groups
    \eqn{k}, at least 2.}
  \item{maxsize}{an integer vector; its first element is the largest group
    size the work rows are laid out for, at least the largest of \code{sizes}.
    Work memory: with \eqn{k > 2}, the interval table of group \eqn{g} takes
    \eqn{(n_g + 1) \times W(n_g)}{(n_g + 1) x W(n_g)} doubles, where
    \eqn{W(n)} is \eqn{n} rounded up to a multiple of 4, so
    \eqn{8 (n_g + 1) W(n_g)}{8 (n_g + 1) W(n_g)} bytes (3 groups of 20000
    observations: 9.6 GB). The work rows add memory that grows with \eqn{k}
    times \code{maxsize} (a few MiB for usual sizes).}
  \item{ncov}{an integer vector; its first element is the number of
    covariates, 0 or more: the length of every result vector.}
  \item{perms}{an integer matrix with one row per ordering and at least
    \eqn{k} columns; row \eqn{p} holds, in columns 1 to \eqn{k}, the group
    numbers (1 to \eqn{k}) of ordering \eqn{p} by position. It may have no
    rows.}
  \item{verbose}{an integer vector; a non-zero first element prints progress
    lines.}
}
\details{
  An internal compiled helper gathers, sorts and relabels data for this
  routine (the R layer and the permutation test call it); it never scores.
  One more internal helper, used by the chunk runner only, holds back SIGINT
  while a message to a parallel worker is in transit; it neither scores nor
  touches data.

  Only the first element of \code{ngroups}, \code{maxsize}, \code{ncov} and
  \code{verbose} is read. Matrices are read in R's column-major order with
  64-bit offsets, so matrices of more than \eqn{2^{31}}{2^31} elements are read
  correctly.

  \subsection{Checks and errors}{
    Every check below is made before any work memory is taken, and each
    failure is an R error (class \code{"simpleError"}) whose message names the
    argument and the offending value, for example
    \dQuote{\code{`perms` row 2 names group 5, but there are 4 groups}}. In
    the order they are made:
    \itemize{
      \item storage types: \code{data} a list; \code{sizes}, \code{lpr},
        \code{upr} double; \code{perms} integer (\code{NULL} is a wrong type
        like any other);
      \item \code{lpr}, \code{upr} and \code{perms} are matrices: a dimension
        attribute of two non-negative integer entries whose product is the
        length (an array of three dimensions is refused, and so is an object
        with a damaged attribute, such as \code{unserialize()} can return);
      \item \code{ngroups}, \code{maxsize}, \code{ncov} and \code{verbose} are
        integer vectors with at least one element whose first element is not
        \code{NA};
      \item \code{ngroups} is at least 2 and \code{ncov} is not negative;
      \item \code{data} has at least \code{ngroups} elements and \code{sizes}
        at least \code{ngroups} entries;
      \item each of the first \code{ngroups} sizes is finite, whole, at least
        1, and at most \code{maxsize};
      \item when \code{perms} has rows: it has at least \code{ngroups}
        columns, and each entry in them lies in 1 to \code{ngroups} (not
        \code{NA}). When it has no rows, nothing of it is read and its column
        count does not matter;
      \item each of the first \code{ngroups} elements of \code{data} is a
        double matrix (as above), and when \code{ncov} is positive, every
        element the call reads, covariate \eqn{c} of observation \eqn{a} at
        offset \eqn{c + a \cdot nrow}{c + a * nrow}, lies inside the matrix;
      \item every element read from \code{lpr} (columns \eqn{0, \dots,
        n_g - 1} of row \eqn{g}) and from \code{upr} (columns \eqn{0, \dots,
        n_g}) lies inside the table.
    }
    A work-memory request that cannot be met (a huge \code{maxsize}, say) is
    the error \dQuote{\code{Tavi could not allocate work memory for k groups
    of up to maxsize observations}}. An R error during the call, such as a
    result too large for memory (\dQuote{cannot allocate vector of size
    \ldots}), still releases all work memory.
  }

  \subsection{Warnings}{
    Warnings are lines on R's error stream (not R warnings, so
    \code{suppressWarnings()} does not hide them), and the call goes on:
    \itemize{
      \item \dQuote{\code{Wrong specification of lpr and upr - results will be
        wrong}}, once per call, when \code{lpr} or \code{upr} does not have
        \code{ngroups} rows; the tables are then read by offset with their own
        row counts;
      \item \dQuote{\code{Wrong data specification - results will be wrong}},
        once for every neighbouring pair of an ordering and covariate where
        either group's matrix does not have \code{ncov} rows.
    }
    Where a wrong row count also sends reads beyond the end of the object, the
    call stops with an error after printing the warning (the data warning
    then prints once).
  }

  \subsection{Progress}{
    With \code{verbose} on, \dQuote{\code{[info] Permutation p started}} is
    printed for each ordering and \dQuote{\code{[info] N covariates done so
    far}} after every 100000 covariates of an ordering (never after its last
    one).
  }
}
\value{
  A list with one double vector of length \code{ncov} per ordering, in the row
  order of \code{perms}, named \code{"result.1"}, \code{"result.2"}, \ldots.
  With no orderings it is an empty list with empty names.
}
\examples{
# Three groups of 2, 3 and 1 observations, two covariates.
data <- list(matrix(c(1, 2, 3, 4), 2),
             matrix(c(0, 1, 2, 3, 4, 5), 2),
             matrix(c(2, 2), 2))
lpr <- log(matrix(c(0.2, 0.1, 0.5, 0.4, 0.3, 0.5, 0.9, 0.6, 0.7), 3))
upr <- log(matrix(seq(0.05, 0.6, length.out = 12), 3))
perms <- rbind(1:3, c(3L, 1L, 2L))
taviccore(data, c(2, 3, 1), lpr, upr, 3L, 3L, 2L, perms, 1L)

# Storage types are not converted: a double ngroups is an error.
try(taviccore(data, c(2, 3, 1), lpr, upr, 3, 3L, 2L, perms, 0L))
}
