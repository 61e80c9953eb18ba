# The glue layer: every call of compiled code in the package is made here,
# and nowhere else, so that what crosses into C++ (storage types, argument
# order, which refusals mean a bug of ours) is read in one file. No routine
# is registered (the library has no initialisation entry point): each call
# names its routine and the package.
#
# Arguments are passed as they are: the compiled side checks every one of
# them and converts nothing, so callers hand over integer indices and
# counts. A check that fails is a bug of the caller here, reported as an
# internal error (compiled_call()), except for taviccore(), whose messages
# are the user's to read.

# The low-level entry point, exactly as the compiled core takes it: no
# conversion happens here, so the arguments must already have the storage
# types documented in ?taviccore.
taviccore <- function(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose) {
  .Call("taviccore", data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose,
        PACKAGE = "Tavi")
}

# Runs `expr`, a call of one of the compiled helpers on arguments the R layer
# prepared (`what` names the helper). The helpers' argument checks raise
# messages that start with the argument's name in backticks; such a refusal
# means the R layer prepared something wrong, a bug of ours, and is reported
# as one. The core's own out-of-memory error becomes a "too_large" error with
# the same message; any other error (R's own, such as a vector that cannot be
# allocated) passes as it came.
compiled_call <- function(expr, what) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (startsWith(msg, "`")) {
      tavi_internal_error("%s() refused what the R layer passed it: %s", what, msg)
    }
    if (startsWith(msg, "Tavi could not allocate work memory")) {
      tavi_stop("too_large", msg)
    }
    stop(e)
  })
}

# The compiled constants the R layer reads rather than typing the figure
# again (src/constants.h, through tavi_constants): one of them by name. They
# are asked for once per process, on first use: the R code is evaluated
# before the library is loaded, and the library has no initialisation entry
# point.
compiled_constant <- local({
  held <- NULL
  function(name) {
    if (is.null(held)) held <<- .Call("tavi_constants", PACKAGE = "Tavi")
    held[[name]]
  }
})

# ---- data preparation (src/gather.cpp, src/relabel.cpp, src/null_max.cpp) --------
#
# These only get data ready for taviccore() and never score.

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
# identical() to the best score over `perms` of relabelling i (the row
# maxima of core_scores(), NA/NaN skipped: the tests' max_score()),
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

# ---- scores into the user's result (src/collect.cpp) ---------------------------------

# The user's scores from the core's result lists (see user_scores()), log
# zero mapped by the two products of `scale` where given, else by the
# comparison with the limit.
collect_scores <- function(pieces, scale) {
  # Called directly, not through compiled_call(): a value that comes back
  # through tryCatch() stays referenced from its frames, so the callers'
  # dim<- would copy the whole result. The collector refuses only a list
  # that is not the core's, which no caller here builds.
  .Call("tavi_collect_scores", pieces, scale, log_zero_limit(), PACKAGE = "Tavi")
}

# The scores of one chunk's prepared rows written by the engine straight into
# rows first..first + ncov - 1 of the result matrix `out` (or of a new one
# of `nrow` rows when `out` is NULL), log zero mapped as user_scores() maps
# it; returns the matrix. The compiled routine writes into `out` in place,
# so only the collector that made it may pass it (new_collector()).
score_into <- function(rows, problem, perms, ncov, out, first, nrow) {
  scale <- if (isTRUE(problem$log_zero_by_scaling)) log_zero_scale()
  # The matrix is bound here rather than handed back through compiled_call(),
  # whose frames would keep it referenced (see collect_scores()); and this is
  # the only closure `out` passes through on its way in, since one more would
  # share it and make the compiled routine copy it.
  compiled_call({
    out <- .Call("tavi_score_into", rows, problem$sizes, problem$lpr, problem$upr,
                 problem$ngroups, problem$maxsize, ncov, perms, out, as.integer(first),
                 as.integer(nrow), scale, log_zero_limit(), isTRUE(problem$strict),
                 PACKAGE = "Tavi")
    NULL
  }, "score_into")
  out
}

# The sums of core_list() under the tie rule "either", as a covariates x
# orderings matrix: the engine of tavi_score_into with strict rank counts,
# its sums left as they are (a limit of -Inf maps nothing).
strict_sums <- function(rows, problem, perms, ncov) {
  compiled_call(.Call("tavi_score_into", rows, problem$sizes, problem$lpr, problem$upr,
                      problem$ngroups, problem$maxsize, ncov, perms, NULL, 1L,
                      as.integer(ncov), NULL, -Inf, TRUE, PACKAGE = "Tavi"), "score_into")
}

# Bytes of the core's work memory for groups of these sizes (see
# core_work_bytes()).
work_bytes <- function(sizes) {
  compiled_call(.Call("tavi_work_bytes", as.double(sizes), as.integer(max(sizes)),
                      PACKAGE = "Tavi"), "tavi_work_bytes")
}

# ---- the search (src/search.cpp) -------------------------------------------------

# One compiled call over covariates from..ncov of prepared rows (see
# gather_chunk()), stopping after the covariate at which `max_nodes` nodes
# are reached, or abandoning the covariate that reaches `abandon_nodes`.
# With `threshold` (one value per covariate) it is the exceed form.
search_call <- function(rows, problem, perms, keep, tolerance = 0, threshold = NULL,
                        from = 1L, max_nodes = Inf, abandon_nodes = Inf, cap = NULL) {
  compiled_call(.Call("tavi_search", rows, problem$sizes, problem$lpr, problem$upr,
                      if (is.matrix(perms)) perms else NULL, as.integer(c(keep, cap)),
                      as.double(tolerance), threshold, as.integer(from),
                      as.double(c(max_nodes, abandon_nodes)), isTRUE(problem$strict),
                      PACKAGE = "Tavi"),
                "search")
}

# ---- interrupts (src/interrupts.cpp) ---------------------------------------------

# Blocks (TRUE) or unblocks (FALSE) SIGINT in a process with one thread;
# returns whether it was blocked before (see hold_interrupts()).
hold_sigint <- function(on) {
  .Call("tavi_hold_sigint", on, PACKAGE = "Tavi")
}
