# Runs many random malformed calls of taviccore in one process and checks that
# each ends in a result list or in one of the package's own R errors. Run it
# against the sanitizer build (tools/sanitize.sh does) so that a read or write
# outside an object becomes a report instead of passing unseen.
#
# Usage:  Rscript tools/malformed-long.R [count] [library] [seed]
#   count: number of calls (default 2000); library: where Tavi is installed
#   (default: the usual library paths); seed: random seed (default 20240).
args <- commandArgs(TRUE)
count <- if (length(args) >= 1) as.integer(args[1]) else 2000L
lib <- if (length(args) >= 2 && nzchar(args[2])) args[2] else ""
seed <- if (length(args) >= 3) as.integer(args[3]) else 20240L
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1])), ".."))
# the generators of broken calls and the runner
for (f in list.files(file.path(root, "tests", "testthat"), "^helper-.*\\.R$", full.names = TRUE))
  source(f)
library(Tavi)

set.seed(seed)
n_error <- 0L
n_list <- 0L
problems <- character()
broken_seen <- character()
# Every third call takes the engine's shortcuts wherever their
# preconditions hold, at any size (TAVI_ENGINE_PATHS=eager), every third the
# panels alone, so that the merged runs and the structured search meet
# broken calls too.
engine_paths <- c("", "eager", "exhaustive")
for (i in seq_len(count)) {
  call_args <- random_broken_call()
  broken_seen <- union(broken_seen, attr(call_args, "broken"))
  Sys.setenv(TAVI_ENGINE_PATHS = engine_paths[i %% 3 + 1])
  run <- suppressWarnings(run_core(call_args, interleave = FALSE))
  Sys.unsetenv("TAVI_ENGINE_PATHS")
  if (run$error) n_error <- n_error + 1L else n_list <- n_list + 1L
  problem <- check_outcome(call_args, run)
  if (nzchar(problem))
    problems <- c(problems, sprintf("call %d (%s): %s", i,
                                    paste(attr(call_args, "broken"), collapse = " + "),
                                    problem))
}
cat(sprintf("malformed calls: %d run (seed %d), %d R errors, %d result lists, %d of %d ways of breaking used, %d unexpected\n",
            count, seed, n_error, n_list, length(broken_seen), length(breakers),
            length(problems)))
if (length(problems)) {
  writeLines(utils::head(problems, 20))
  quit(status = 1L)
}

# ---- what the entry-point runs below share -----------------------------------
# A table of k rows for groups of `sizes`: each group's sizes[g] + extra
# entries increasing log probabilities, the rest NA.
random_table <- function(k, sizes, extra) {
  m <- matrix(NA_real_, k, max(sizes) + extra)
  for (g in seq_len(k)) m[g, seq_len(sizes[g] + extra)] <- sort(log(stats::runif(sizes[g] + extra)))
  m
}

# Whether an error of entry point `fun` is one of the package's own: a plain
# R error that names the argument it refuses. The in-place scoring takes the
# core's work memory, and says so in the core's words when a broken size
# makes it too large.
own_error <- function(value, fun) {
  msg <- conditionMessage(value)
  identical(class(value), c("simpleError", "error", "condition")) &&
    (grepl("^`[a-z_]+(\\[\\[?[0-9]+\\]?\\]?)?` ", msg) ||
       (fun == "tavi_score_into" && startsWith(msg, "Tavi could not allocate work memory")))
}

# ---- the data preparation and work-memory entry points ------------------------
# Random calls of the compiled gathering, pooling and relabelling, of the
# null statistics, of the score collector and the in-place scoring, and of the
# work-memory query, with one or two of their requirements broken. Each must
# end in one of the package's own R errors or in a well-formed result (a list
# of double matrices; a positive size). With the environment
# variable TAVI_SHOW_MESSAGES set, every error message is printed, which shows
# which checks the broken calls reach.
malformed_prepare_calls <- function(count, seed) {
  set.seed(seed + 1L)
  pick_one <- function(...) { v <- list(...); v[[sample.int(length(v), 1)]] }
  valid_chunk_call <- function(ranked = FALSE) {
    k <- sample(1:4, 1)
    nrow <- sample(0:9, 1)
    ncol <- sample(1:40, 1)
    integer <- stats::runif(1) < 0.3
    x <- matrix(sample(c(NA, NaN, 0, -0, Inf, -Inf, round(stats::rnorm(5), 1)),
                       nrow * ncol, TRUE), nrow, ncol)
    if (integer) x <- matrix(sample(c(NA, -2:2), nrow * ncol, TRUE), nrow, ncol)
    first <- sample.int(nrow + 1L, 1)
    last <- first - 1L + sample(0:(nrow - first + 1L), 1)
    frame <- NULL
    if (stats::runif(1) < 0.5) {
      cols <- lapply(seq_len(k), function(g) sample.int(ncol, sample(0:ncol, 1), TRUE))
      if (ranked) {
        # The ranking frame names each column once; the groups read columns
        # of it, repeated as a bootstrap resample repeats them.
        frame <- split(sample.int(ncol), sample.int(k, ncol, TRUE))
        frame <- lapply(seq_len(k), function(g) {
          f <- frame[[as.character(g)]]
          if (is.null(f)) integer(0) else as.integer(f)
        })
        cols <- lapply(frame, function(f) f[sample.int(length(f), length(f), TRUE)])
      }
    } else {
      x <- lapply(seq_len(k), function(g) x[, sample.int(ncol, sample(1:ncol, 1)), drop = FALSE])
      cols <- NULL
    }
    args <- list(x = x, cols = cols, first = as.integer(first), last = as.integer(last))
    if (ranked) {
      args$ties <- list(sample.int(.Machine$integer.max, 2),
                        sample.int(1e6, max(0L, last - first + 1L), TRUE), frame)
    }
    list(fun = paste0("tavi_", sample(c("gather", "pool"), 1),
                      if (ranked) "_ranked" else "_sorted"), args = args)
  }
  valid_relabel_call <- function() {
    k <- sample(1:4, 1)
    sizes <- sample(0:6, k, TRUE)
    N <- sum(sizes)
    ncov <- sample(0:9, 1)
    pooled <- t(apply(matrix(round(stats::rnorm(ncov * N), 1), ncov, N), 1, sort))
    pooled <- matrix(pooled, ncov, N)
    labels <- sample(rep(seq_len(k), sizes))
    if (stats::runif(1) < 0.5) {
      order <- if (stats::runif(1) < 0.5) NULL else
        matrix(as.integer(unlist(lapply(seq_len(ncov), function(c) sample.int(N, N)))),
               ncov, N, byrow = TRUE)
      list(fun = "tavi_relabel", args = list(pooled = pooled, sizes = sizes,
                                             labels = as.integer(labels), order = order))
    } else {
      list(fun = "tavi_relabel_random",
           args = list(pooled = pooled, sizes = sizes,
                       seed = sample.int(.Machine$integer.max, 2),
                       first_cov = pick_one(1L, sample.int(1000L, 1), .Machine$integer.max,
                                            sample.int(1000L, ncov, replace = TRUE)),
                       draw = pick_one(1L, sample.int(1000L, 1), .Machine$integer.max)))
    }
  }
  # The null statistics: relabelled at random or by a label matrix (by
  # sorted position or, with `order`, by pooled column), scored and folded.
  valid_null_call <- function() {
    k <- sample(c(1L, 2L, 2L, 3L, 3L, 4L, 4L), 1)  # one group is refused
    sizes <- sample(1:6, k, TRUE)
    N <- sum(sizes)
    ncov <- sample(0:9, 1)
    pooled <- t(apply(matrix(round(stats::rnorm(ncov * N), 1), ncov, N), 1, sort))
    pooled <- matrix(pooled, ncov, N)
    table <- function(extra) random_table(k, sizes, extra)
    perms <- matrix(as.integer(unlist(lapply(seq_len(sample(1:5, 1)), function(i) sample.int(k)))),
                    ncol = k, byrow = TRUE)
    args <- list(pooled = pooled, sizes = sizes, labels = NULL, order = NULL,
                 seed = sample.int(.Machine$integer.max, 2),
                 first_cov = pick_one(sample.int(1000L, 1), sample.int(1000L, ncov, replace = TRUE)),
                 draws = sample.int(20L, sample(0:4, 1)), lpr = table(0L), upr = table(1L),
                 perms = perms, batch = sample(1:6, 1),
                 threshold = if (stats::runif(1) < 0.5) sample(c(-Inf, -3, -1, NA), ncov, TRUE),
                 strict = stats::runif(1) < 0.5)
    if (stats::runif(1) < 0.5) {
      args$labels <- matrix(as.integer(replicate(20, sample(rep(seq_len(k), sizes)))), 20,
                            byrow = TRUE)
      args["seed"] <- list(NULL)
      args["first_cov"] <- list(NULL)
      if (stats::runif(1) < 0.5) {
        args$order <- matrix(as.integer(unlist(lapply(seq_len(ncov), function(c) sample.int(N, N)))),
                             ncov, N, byrow = TRUE)
      }
    }
    list(fun = "tavi_null_max", args = args)
  }
  # The rank sums of order_support(): of the pooled groups by their sorted
  # columns, and of a pair under random relabellings.
  valid_rank_call <- function() {
    k <- if (stats::runif(1) < 0.5) 2L else sample(1:4, 1)
    sizes <- sample(0:6, k, TRUE)
    N <- sum(sizes)
    ncov <- sample(0:9, 1)
    pooled <- t(apply(matrix(sample(c(NA, round(stats::rnorm(4), 1)), ncov * N, TRUE), ncov, N),
                      1, sort, na.last = TRUE))
    pooled <- matrix(pooled, ncov, N)
    if (stats::runif(1) < 0.5) {
      order <- matrix(as.integer(unlist(lapply(seq_len(ncov), function(c) sample.int(N, N)))),
                      ncov, N, byrow = TRUE)
      list(fun = "tavi_rank_sums", args = list(pooled = pooled, order = order, sizes = sizes))
    } else {
      list(fun = "tavi_score_sum_null",
           args = list(pooled = pooled, sizes = sizes, seed = sample.int(.Machine$integer.max, 2),
                       covariates = sample(c(1L, 1000L, .Machine$integer.max), ncov, TRUE),
                       draws = sample.int(20L, sample(0:4, 1))))
    }
  }
  valid_collect_call <- function() {
    pieces <- lapply(seq_len(sample(0:4, 1)), function(i) {
      if (stats::runif(1) < 0.1) NULL else
        sample(c(NA, NaN, 0, -1e50, -Inf, 1.5), sample(0:6, 1), TRUE)
    })
    list(fun = "tavi_collect_scores",
         args = list(pieces = pieces, scale = if (stats::runif(1) < 0.5) c(2^862, 2^-862),
                     limit = -1e49))
  }
  valid_score_into_call <- function() {
    k <- sample(2:4, 1)
    sizes <- sample(1:6, k, TRUE)
    ncov <- sample(0:9, 1)
    data <- lapply(sizes, function(n) {
      m <- matrix(round(stats::rnorm(ncov * n), 1), ncov, n)
      if (ncov > 0) m <- t(apply(m, 1, sort))
      matrix(m, ncov, n)
    })
    table <- function(extra) random_table(k, sizes, extra)
    perms <- matrix(as.integer(unlist(lapply(seq_len(sample(0:5, 1)), function(i) sample.int(k)))),
                    ncol = k, byrow = TRUE)
    first <- sample.int(4L, 1)
    rows <- first - 1L + ncov + sample(0:2, 1)
    out <- if (stats::runif(1) < 0.5) matrix(0, rows, nrow(perms))
    list(fun = "tavi_score_into",
         args = list(data = data, sizes = as.double(sizes), lpr = table(0L), upr = table(1L),
                     ngroups = k, maxsize = as.integer(max(sizes)), ncov = ncov, perms = perms,
                     out = out, first = first, nrow = as.integer(rows),
                     scale = if (stats::runif(1) < 0.5) c(2^862, 2^-862), limit = -1e49,
                     strict = stats::runif(1) < 0.5))
  }
  valid_work_call <- function() {
    sizes <- as.double(sample(c(1:9, 200, 5000), sample(2:6, 1), TRUE))
    list(fun = "tavi_work_bytes",
         args = list(sizes = sizes, maxsize = as.integer(max(sizes) + sample(0:3, 1))))
  }
  bad_int <- function(n) {
    if (!is.integer(n) || length(n) != 1L || is.na(n) || n > 1e6) n <- 0L
    bad_int_of(n)
  }
  bad_int_of <- function(n) pick_one(NULL, integer(0), NA_integer_, 0L, -1L, n + 1L, n + 5L,
                                  .Machine$integer.max, -.Machine$integer.max, as.double(n),
                                  "1", TRUE)
  broken_matrix <- function(m) {
    if (!is.matrix(m)) return(pick_one(NULL, "a", list(m)))
    pick_one(NULL, as.vector(m), array(m, c(dim(m), 1L)), as.character(m), m > 0,
             with_raw_dim(m, c(nrow(m) + 1L, ncol(m))), with_raw_dim(m, c(-1L, ncol(m))),
             with_raw_dim(m, c(NA, ncol(m))), with_raw_dim(m, as.double(dim(m))))
  }
  break_arg <- function(call) {
    a <- call$args
    name <- sample(names(a), 1)
    v <- a[[name]]
    a[name] <- list(switch(
      name,
      x = , data = if (is.list(v)) {
        if (length(v) && stats::runif(1) < 0.7) {
          g <- sample.int(length(v), 1)
          v[g] <- list(broken_matrix(v[[g]]))
          v
        } else pick_one(list(), NULL, v[-1])
      } else broken_matrix(v),
      cols = if (is.list(v) && length(v) && stats::runif(1) < 0.8) {
        g <- sample.int(length(v), 1)
        cc <- v[[g]]
        v[g] <- list(pick_one(NULL, as.double(cc), c(cc, NA), c(cc, 0L), c(cc, -3L),
                              c(cc, 1000L), c(cc, .Machine$integer.max), list(cc)))
        v
      } else pick_one(NULL, 1L, list(), c(v, list(1L))),
      ties = pick_one(NULL, list(v[[1]], v[[2]]), replace(v, 1, list(1.5)),
                      replace(v, 2, list(c(v[[2]], 1L))), replace(v, 2, list(-v[[2]])),
                      replace(v, 3, list(list(1L))), replace(v, 3, list(lapply(v[[3]], function(f) c(f, f))))),
      first = bad_int(if (length(v)) v else 0L),
      last = bad_int(if (length(v)) v else 0L),
      pooled = broken_matrix(v),
      sizes = pick_one(NULL, as.double(v), v[-1], c(v, 1L), replace(v, 1, NA),
                       replace(v, 1, -1L), replace(v, 1, .Machine$integer.max)),
      labels = if (length(v)) pick_one(NULL, as.double(v), v[-1], c(v, 1L),
                                       replace(v, sample.int(length(v), 1),
                                               pick_one(NA, 0L, -1L, 99L, 1L))) else 1L,
      order = if (is.matrix(v) && length(v)) {
        pick_one(broken_matrix(v), v[-1, , drop = FALSE],
                 replace(v, sample.int(length(v), 1),
                         pick_one(NA, 0L, -1L, ncol(v) + 1L, v[1])))
      } else pick_one(1L, matrix(1L, 1, 1), "a"),
      seed = pick_one(NULL, 1L, 1:3, c(1L, NA), c(1, 2)),
      draws = pick_one(NULL, as.double(v), c(v, NA), c(v, 0L), c(v, -1L), c(v, 1000L), "1"),
      lpr = , upr = if (is.matrix(v)) {
        pick_one(broken_matrix(v), v[-1, , drop = FALSE], v[, -1, drop = FALSE])
      } else pick_one(NULL, matrix(0, 1, 1)),
      perms = if (is.matrix(v)) {
        pick_one(broken_matrix(v), v[, -1, drop = FALSE], v[0, , drop = FALSE],
                 replace(v, 1, pick_one(NA, 0L, -1L, ncol(v) + 1L)))
      } else pick_one(NULL, matrix(1L, 1, 1)),
      batch = bad_int(1L),
      threshold = pick_one(1, "a", 1L, c(v, 0), numeric(0)),
      pieces = pick_one(NULL, 1, list("a"), list(1L), c(v, list(list(1))), c(v, list(TRUE))),
      scale = pick_one(1, c(1, 2, 3), "a", 1:2),
      limit = pick_one(NULL, c(1, 2), "a", 1L, numeric(0)),
      maxsize = , ngroups = , ncov = , nrow = bad_int(v),
      out = if (is.matrix(v)) {
        pick_one(broken_matrix(v), v[-1, , drop = FALSE], v[, -1, drop = FALSE], v > 0)
      } else pick_one(matrix(0, 1, 1), "a", 1),
      first_cov = bad_int(1L),
      draw = bad_int(1L),
      covariates = pick_one(NULL, as.double(v), v[-1], c(v, 1L), c(v, NA), c(v, 0L), "1"),
      strict = pick_one(NULL, NA, 1L, logical(0), c(TRUE, FALSE), "TRUE")
    ))
    call$args <- a
    call
  }
  well_formed <- function(call, v) {
    if (call$fun == "tavi_work_bytes") {
      return(is.double(v) && length(v) == 1L && !is.na(v) && v > 0)
    }
    if (call$fun == "tavi_collect_scores") {
      return(is.double(v) && is.null(dim(v)) &&
               length(v) == sum(lengths(call$args$pieces)))
    }
    if (call$fun == "tavi_score_into") {
      a <- call$args
      rows <- if (is.null(a$out)) a$nrow else nrow(a$out)
      return(is.double(v) && is.matrix(v) && identical(dim(v), c(rows, nrow(a$perms))))
    }
    if (call$fun %in% c("tavi_rank_sums", "tavi_score_sum_null")) {
      a <- call$args
      cols <- if (call$fun == "tavi_rank_sums") length(a$sizes) + 1L else length(a$draws)
      return(is.double(v) && is.matrix(v) && identical(dim(v), c(nrow(a$pooled), cols)))
    }
    if (call$fun == "tavi_null_max") {
      cols <- if (is.null(call$args$threshold)) length(call$args$draws) else 2L
      return(is.double(v) && is.matrix(v) &&
               identical(dim(v), c(nrow(call$args$pooled), cols)))
    }
    if (!is.list(v)) return(FALSE)
    if (call$fun %in% c("tavi_pool_sorted", "tavi_pool_ranked")) {
      return(identical(names(v), c("pooled", "order")) && is.double(v$pooled) &&
               is.integer(v$order) && identical(dim(v$pooled), dim(v$order)))
    }
    all(vapply(v, function(m) is.double(m) && is.matrix(m), logical(1)))
  }
  n_error <- 0L
  problems <- character()
  # The gathers with ties broken at random come after the others, a quarter
  # as many, so that the calls before them stay the ones they were.
  n_ranked <- count %/% 4L
  for (i in seq_len(count + n_ranked)) {
    u <- stats::runif(1)
    call <- if (i > count) valid_chunk_call(ranked = TRUE) else
      if (u < 0.3) valid_chunk_call() else if (u < 0.5) valid_relabel_call() else
      if (u < 0.65) valid_null_call() else if (u < 0.72) valid_rank_call() else
        if (u < 0.8) valid_collect_call() else
        if (u < 0.92) valid_score_into_call() else valid_work_call()
    # A second break may not apply to what the first left; it is then skipped.
    for (b in seq_len(sample(1:2, 1)))
      call <- suppressWarnings(tryCatch(break_arg(call), error = function(e) call))
    value <- tryCatch(do.call(.Call, c(list(call$fun), unname(call$args),
                                       list(PACKAGE = "Tavi"))),
                      error = function(e) e)
    if (inherits(value, "error")) {
      n_error <- n_error + 1L
      if (nzchar(Sys.getenv("TAVI_SHOW_MESSAGES"))) message(conditionMessage(value))
      ok <- own_error(value, call$fun)
      if (!ok) problems <- c(problems, sprintf("call %d (%s): unexpected error: %s", i,
                                               call$fun, conditionMessage(value)))
    } else if (!well_formed(call, value)) {
      problems <- c(problems, sprintf("call %d (%s): a malformed result", i, call$fun))
    }
  }
  cat(sprintf("malformed preparation and work-memory calls: %d run (%d of them ranked gathers), %d R errors, %d results, %d unexpected\n",
              count + n_ranked, n_ranked, n_error, count + n_ranked - n_error, length(problems)))
  if (length(problems)) {
    writeLines(utils::head(problems, 20))
    quit(status = 1L)
  }
}
malformed_prepare_calls(count, seed)

# ---- the search entry point ---------------------------------------------------
# Random calls of the compiled search (tavi_search) built from valid core
# calls, with one or two arguments broken; half the calls are left valid, with
# awkward tables. Each must end in one of the package's own R errors or in a
# well-formed result list.
malformed_search_calls <- function(count, seed) {
  set.seed(seed + 2L)
  pick_one <- function(...) { v <- list(...); v[[sample.int(length(v), 1)]] }
  valid_search_call <- function() {
    a <- random_call()
    k <- a$ngroups
    if (stats::runif(1) < 0.3) a$lpr[sample.int(length(a$lpr), 1)] <- pick_one(NaN, -Inf, -1e50, 0.5)
    if (stats::runif(1) < 0.3) a$upr[sample.int(length(a$upr), 1)] <- pick_one(NaN, -Inf, -1e50, 0)
    perms <- if (stats::runif(1) < 0.5) NULL else
      matrix(sample.int(k, sample(0:6, 1) * k, TRUE), ncol = k)
    list(data = a$data, sizes = a$sizes, lpr = a$lpr, upr = a$upr, perms = perms,
         keep = if (stats::runif(1) < 0.2) c(sample(1:4, 1), sample(1:200, 1)) else sample(1:4, 1),
         tolerance = pick_one(0, 1e-9),
         threshold = if (stats::runif(1) < 0.3) stats::rnorm(a$ncov) else NULL,
         from = sample.int(a$ncov + 1L, 1), max_nodes = pick_one(c(Inf, Inf), c(3, Inf), c(5, 2)),
         strict = stats::runif(1) < 0.5)
  }
  bad_matrix <- function(m) {
    pick_one(NULL, as.vector(m), array(m, c(dim(m), 1L)), as.character(m),
             m[, -1, drop = FALSE], m[-1, , drop = FALSE],
             with_raw_dim(m, c(nrow(m) + 1L, ncol(m))), with_raw_dim(m, c(-1L, ncol(m))),
             with_raw_dim(m, c(NA, ncol(m))), with_raw_dim(m, as.double(dim(m))))
  }
  break_arg <- function(a) {
    name <- sample(names(a), 1)
    v <- a[[name]]
    a[name] <- list(switch(
      name,
      data = if (length(v) && stats::runif(1) < 0.7) {
        g <- sample.int(length(v), 1)
        v[g] <- list(bad_matrix(v[[g]]))
        v
      } else pick_one(list(), NULL, v[-1], c(v, v[1])),
      sizes = pick_one(NULL, as.integer(v), v[-1], c(v, 1), replace(v, 1, NA),
                       replace(v, 1, 0), replace(v, 1, 2.5), replace(v, 1, 1e9),
                       replace(v, 1, v[1] + 1)),
      lpr = bad_matrix(v),
      upr = bad_matrix(v),
      perms = if (is.matrix(v) && length(v)) {
        pick_one(bad_matrix(v), replace(v, 1, NA), replace(v, 1, 0L),
                 replace(v, 1, ncol(v) + 1L), v[, -1, drop = FALSE])
      } else pick_one(1L, matrix(1L, 1, 1), "a", matrix(0.5, 1, 1)),
      keep = pick_one(NULL, 0L, -1L, NA_integer_, 2.0, 2000000L, integer(0),
                      c(2L, 0L), c(2L, NA), c(2L, 20000000L), c(2, 10)),
      tolerance = pick_one(NULL, NaN, -1, 1, c(0, 0), 1L, Inf),
      threshold = pick_one(1, numeric(0), 1L, c(v, 0), "a"),
      from = pick_one(NULL, 0L, -1L, NA_integer_, 1e6L, 1.0, .Machine$integer.max),
      max_nodes = pick_one(NULL, 1, c(0, 1), c(NaN, 1), c(1, -1), 1L),
      strict = pick_one(NULL, NA, 1L, logical(0), c(TRUE, FALSE), "TRUE")
    ))
    a
  }
  well_formed <- function(a, v) {
    if (!is.list(v) || !is.integer(v$done) || !is.double(v$nodes)) return(FALSE)
    if (!is.null(a$threshold)) return(is.logical(v$reached))
    is.matrix(v$value) && is.matrix(v$index) && ncol(v$value) == a$keep[1L]
  }
  n_error <- 0L
  problems <- character()
  for (i in seq_len(count)) {
    a <- valid_search_call()
    if (stats::runif(1) < 0.5)
      for (b in seq_len(sample(1:2, 1))) a <- suppressWarnings(tryCatch(break_arg(a), error = function(e) a))
    value <- tryCatch(do.call(.Call, c(list("tavi_search"), unname(a), list(PACKAGE = "Tavi"))),
                      error = function(e) e)
    if (inherits(value, "error")) {
      n_error <- n_error + 1L
      if (nzchar(Sys.getenv("TAVI_SHOW_MESSAGES"))) message(conditionMessage(value))
      ok <- own_error(value, "tavi_search")
      if (!ok) problems <- c(problems, sprintf("search call %d: unexpected error: %s", i,
                                               conditionMessage(value)))
    } else if (!well_formed(a, value)) {
      problems <- c(problems, sprintf("search call %d: a malformed result", i))
    }
  }
  cat(sprintf("malformed search calls: %d run, %d R errors, %d results, %d unexpected\n",
              count, n_error, count - n_error, length(problems)))
  if (length(problems)) {
    writeLines(utils::head(problems, 20))
    quit(status = 1L)
  }
}
malformed_search_calls(count, seed)
