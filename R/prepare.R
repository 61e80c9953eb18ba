# Internal wrappers of the compiled data preparation (src/gather.cpp,
# src/relabel.cpp). They only get data ready for taviccore() and never
# score. Arguments are passed as they are: the compiled side checks every
# one of them and converts nothing, so callers hand over integer indices and
# counts. A check that fails is a bug of the caller here, reported as an
# internal error (compiled_call()).

# The chunk first:last of every group, each row sorted ascending, as a list
# of double matrices: identical() to each group's slice m = x[first:last,
# cols[[g]], drop = FALSE], integer data turned into double, with its rows
# sorted by one radix order(row(m), m) (the reference of test-prepare.R). `x` is one matrix and
# `cols` a list of column indices per group, or `x` is a list of group
# matrices and `cols` NULL (all columns) or such a list.
#
# With `ties` (list(seed, rows, cols), see chunk_source()) every row is first
# replaced by its ranks with ties broken at random (src/gather.cpp), over the
# groups' own columns `ties$cols` of the same `x`.
gather_sorted <- function(x, cols, first, last, ties = NULL) {
  if (!is.null(ties)) {
    return(compiled_call(.Call("tavi_gather_ranked", x, cols, first, last, ties, PACKAGE = "Tavi"), "gather_sorted"))
  }
  compiled_call(.Call("tavi_gather_sorted", x, cols, first, last, PACKAGE = "Tavi"), "gather_sorted")
}

# The chunk first:last of all groups side by side, every row sorted:
# list(pooled, order), where order[c, j] is the pooled column that sorted
# position j of covariate c came from.
# `ties` as for gather_sorted().
pool_sorted <- function(x, cols, first, last, ties = NULL) {
  if (!is.null(ties)) {
    return(compiled_call(.Call("tavi_pool_ranked", x, cols, first, last, ties, PACKAGE = "Tavi"), "pool_sorted"))
  }
  compiled_call(.Call("tavi_pool_sorted", x, cols, first, last, PACKAGE = "Tavi"), "pool_sorted")
}

# The group matrices of one relabelling of the pooled sorted rows. Without
# `order`, group_of[j] is the group of sorted position j for every covariate;
# with it, group_of[i] is the group of pooled column i.
relabel <- function(pooled, sizes, group_of, order = NULL) {
  compiled_call(.Call("tavi_relabel", pooled, sizes, group_of, order, PACKAGE = "Tavi"), "relabel")
}

# The group matrices of a uniformly random relabelling of every covariate,
# each drawn from the stream of (seed, first_cov + c - 1, draw): the same
# covariate and draw give the same relabelling in any chunk and process.
relabel_random <- function(pooled, sizes, seed, first_cov, draw) {
  compiled_call(.Call("tavi_relabel_random", pooled, sizes, seed, first_cov, draw, PACKAGE = "Tavi"), "relabel_random")
}

# The null statistics of the draws `draws` (see tavi_null_max() in
# src/null_max.cpp): an ncov x length(draws) matrix whose column i is
# identical() to max_score(<relabelling i>, problem, perms, ncov, batch),
# the relabelling given as to relabel_random() (relabellings NULL: seed,
# first_cov and the draw numbers) or as to relabel() (relabellings[draws[i], ],
# order). With `threshold` (one per covariate) only their tallies: an ncov x 2
# matrix of rowSums(is.na(t) | t >= threshold) and rowSums(is.na(t) | t > -Inf)
# for that matrix t.
null_max <- function(pooled, sizes, relabellings, order, seed, first_cov, draws, problem, perms,
                     batch, threshold = NULL) {
  compiled_call(.Call("tavi_null_max", pooled, sizes, relabellings, order, seed, first_cov, draws,
                      problem$lpr, problem$upr, perms, batch, threshold,
                      isTRUE(problem$strict), PACKAGE = "Tavi"),
                "null_max")
}

# The rank sums of the groups of the pooled sorted rows of pool_sorted()
# (with its `order`): an ncov x (k + 1) matrix, column g the sum of group g's
# midranks, the last column sum(t^3 - t) over the runs of ties; NA rows where
# a value is missing.
rank_sums <- function(pooled, order, sizes) {
  compiled_call(.Call("tavi_rank_sums", pooled, order, sizes, PACKAGE = "Tavi"), "rank_sums")
}

# The first group's score sum under random relabellings of two groups: for
# covariate c of `pooled` (one score per sorted position) and every draw of
# `draws`, from the stream of (seed, covariates[c], draw): an ncov x
# length(draws) matrix.
score_sum_null <- function(pooled, sizes, seed, covariates, draws) {
  compiled_call(.Call("tavi_score_sum_null", pooled, sizes, seed, covariates, draws, PACKAGE = "Tavi"),
                "score_sum_null")
}
