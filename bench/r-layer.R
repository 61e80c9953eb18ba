# What score_orderings() costs end to end next to one taviccore() call on
# the same rows already sorted, and how it scales with workers.
#
#   R_LIBS=<lib with Tavi> Rscript bench/r-layer.R [--runs=7] [--only=seq,par,mem]
#
# seq: the five workloads side by side under a sequential plan, with future
#      and future.apply loaded when installed (as a user who has them would
#      run); medians and the ratio score_orderings / core. Target <= 1.3.
# par: 4 groups x 30 observations, 4e5 covariates, 24 orderings, with
#      w = min(8, cores - 1) workers: sequential, multicore and multisession
#      end to end, the speed-up and efficiency (speed-up / w; targets 0.6
#      and 0.45), and under multisession the time spent shipping the data
#      (the same chunks run with a work function that does nothing).
# mem: peak memory of one call on 4 x 30 x 8e5 (list input and one matrix
#      with groups), as R's gc() "max used" and as GNU time's maximum
#      resident size of a child process, next to input + result. Target
#      <= 1.6x.
#
# Needs only base R, Tavi, and future (for par). Every pair of timed
# results is checked to be identical before a figure is printed.
suppressPackageStartupMessages(library(Tavi))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
runs <- as.integer(opt("runs", "7"))
only <- strsplit(opt("only", "seq,par,mem"), ",")[[1]]

# Groups of the given sizes, unsorted, with tables as in the tests: lpr the
# log distribution function of each group, upr its log tail.
make_case <- function(sizes, ncov, seed = 1L, ties = FALSE) {
  set.seed(seed)
  k <- length(sizes)
  data <- lapply(seq_len(k), function(g) {
    x <- rnorm(ncov * sizes[g], mean = g / 4)
    matrix(if (ties) round(x) else round(x, 2), nrow = ncov)
  })
  names(data) <- LETTERS[seq_len(k)]
  list(data = data,
       lpr = lapply(sizes, function(n) log(seq_len(n) / (n + 1))),
       upr = lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1))),
       sizes = as.integer(sizes))
}

# The core's nine arguments on the rows sorted beforehand (not timed).
core_call <- function(case) {
  sizes <- case$sizes
  k <- length(sizes)
  pad <- function(tab, extra) {
    m <- matrix(NA_real_, k, max(sizes) + extra)
    for (g in seq_len(k)) m[g, seq_along(tab[[g]])] <- tab[[g]]
    m
  }
  # Every row sorted (no missing values here), as the core reads them.
  sorted <- lapply(case$data, function(m) {
    matrix(as.double(m[order(row(m), m, method = "radix")]), nrow = nrow(m), byrow = TRUE)
  })
  perms <- all_orderings(k)
  lpr <- pad(case$lpr, 0L)
  upr <- pad(case$upr, 1L)
  ncov <- nrow(case$data[[1]])
  function() taviccore(sorted, as.double(sizes), lpr, upr, k, max(sizes), ncov, perms, 0L)
}

as_scores <- function(res, ncov) {
  out <- matrix(unlist(res, use.names = FALSE), nrow = ncov)
  out[out < -1e49] <- -Inf
  out
}
bare <- function(x) {
  attributes(x) <- list(dim = dim(x))
  x
}
elapsed <- function(f) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  value <- f()
  list(time = proc.time()[["elapsed"]] - t0, value = value)
}
# Runs the functions alternately (which goes first alternates too), checks
# that each run of each gives `same(value)` identical results, and returns
# the median seconds of each.
race <- function(fns, same) {
  times <- matrix(NA_real_, runs, length(fns), dimnames = list(NULL, names(fns)))
  ref <- NULL
  for (r in seq_len(runs)) {
    order <- if (r %% 2L) seq_along(fns) else rev(seq_along(fns))
    for (i in order) {
      got <- elapsed(fns[[i]])
      v <- same[[i]](got$value)
      if (is.null(ref)) ref <- v
      if (!identical(v, ref)) stop(sprintf("%s gave a different result", names(fns)[i]))
      times[r, i] <- got$time
    }
  }
  apply(times, 2, stats::median)
}

cat(sprintf("Tavi %s, R %s, %d cores; medians of %d runs\n",
            format(packageVersion("Tavi")), getRversion(), parallel::detectCores(), runs))

if ("seq" %in% only) {
  for (p in c("future", "future.apply")) {
    if (requireNamespace(p, quietly = TRUE)) loadNamespace(p)
  }
  if (isNamespaceLoaded("future")) future::plan(future::sequential)
  workloads <- list(
    list("4 x 30, 1e5 covariates, 24 orderings", c(30, 30, 30, 30), 1e5),
    list("19/36/23/12, 12625 covariates", c(19, 36, 23, 12), 12625),
    list("3 x 200, 5000 covariates, 6 orderings", c(200, 200, 200), 5000),
    list("6 x 8, 2e4 covariates, 720 orderings", rep(8, 6), 2e4),
    list("4 x 5, 1e5 covariates, 24 orderings", rep(5, 4), 1e5)
  )
  cat("\nsequential plan; future", if (isNamespaceLoaded("future")) "loaded" else "not installed",
      "; future.apply", if (isNamespaceLoaded("future.apply")) "loaded" else "not installed", "\n")
  cat(sprintf("%-40s %10s %16s %7s\n", "workload", "core ms", "score_orderings", "ratio"))
  for (w in workloads) {
    case <- make_case(w[[2]], w[[3]])
    core <- core_call(case)
    ncov <- w[[3]]
    t <- race(list(core = core,
                   score_orderings = function() score_orderings(case$data, case$lpr, case$upr,
                                                                ties = "plain")),
              list(function(v) as_scores(v, ncov), bare))
    cat(sprintf("%-40s %10.1f %16.1f %7.2f\n", w[[1]], 1000 * t[1], 1000 * t[2], t[2] / t[1]))
  }
}

if ("par" %in% only) {
  if (!requireNamespace("future", quietly = TRUE)) stop("the parallel figures need the future package")
  w <- min(8L, parallel::detectCores() - 1L)
  case <- make_case(c(30, 30, 30, 30), 4e5)
  run <- function() score_orderings(case$data, case$lpr, case$upr, ties = "plain")
  under <- function(strategy) {
    function() {
      if (identical(strategy, "sequential")) future::plan(future::sequential)
      else future::plan(strategy, workers = w)
      run()
    }
  }
  # Workers are started outside the timing; each plan is set once, and
  # re-setting an identical plan keeps its workers.
  cat(sprintf("\n4 x 30, 4e5 covariates, 24 orderings; w = %d workers\n", w))
  res <- list()
  for (strategy in c("sequential", "multicore", "multisession")) {
    if (strategy != "sequential") {
      future::plan(strategy, workers = w)
      invisible(future::value(future::future(NULL)))
    }
    res[[strategy]] <- race(list(run), list(bare))[[1]]
    if (strategy == "multisession") {
      # Shipping: the chunks score_orderings() would make, each sent with
      # its rows to a worker that returns nothing.
      input <- Tavi:::prepare_data(case$data, NULL)
      size <- Tavi:::default_chunk_size(input$ncov, Tavi:::score_cost(input$sizes, 24L),
                                        8 * (sum(input$sizes) + 24))
      chunks <- Tavi:::make_chunks(input$ncov, size)
      ship <- race(list(function() Tavi:::run_chunks(chunks, function(chunk, shared, progress) NULL,
                                                     list(input = input))),
                   list(function(v) NULL))[[1]]
    }
    if (strategy != "sequential") future::plan(future::sequential)
  }
  t1 <- res$sequential
  cat(sprintf("  %-14s %8.3f s\n", "sequential", t1))
  for (s in c("multicore", "multisession")) {
    cat(sprintf("  %-14s %8.3f s  speed-up %.2f  efficiency %.2f\n", s, res[[s]], t1 / res[[s]],
                t1 / res[[s]] / w))
  }
  cat(sprintf("  multisession: %d chunks of %d covariates; shipping them alone takes %.3f s\n",
              length(chunks), size, ship))
}

if ("mem" %in% only) {
  cat("\npeak memory, 4 x 30, 8e5 covariates, 24 orderings (sequential plan)\n")
  child <- function(form) {
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "suppressPackageStartupMessages(library(Tavi))",
      "set.seed(1); ncov <- 8e5; n <- 30",
      "lpr <- lapply(1:4, function(g) log(seq_len(n) / (n + 1)))",
      "upr <- lapply(1:4, function(g) log((n + 1 - 0:n) / (n + 1)))",
      # Built a group at a time, so that building it never takes more than
      # the call does (the child's maximum resident size covers both).
      if (form == "matrix") c("x <- matrix(0, ncov, 4 * n); groups <- rep(LETTERS[1:4], each = n)",
                              "for (g in 1:4) x[, groups == LETTERS[g]] <- round(rnorm(ncov * n, g / 4), 2)",
                              "input <- list(x)")
      else c("data <- lapply(1:4, function(g) matrix(round(rnorm(ncov * n, g / 4), 2), ncov))",
             "names(data) <- LETTERS[1:4]", "input <- data"),
      "invisible(gc(reset = TRUE)); before <- sum(gc()[, 2])",
      if (form == "matrix") "s <- score_orderings(x, lpr, upr, groups = groups)"
      else "s <- score_orderings(data, lpr, upr)",
      "g <- gc(); peak <- sum(g[, 6])",
      "inp <- sum(vapply(input, function(m) as.numeric(object.size(m)), 0)) / 2^20",
      "res <- as.numeric(object.size(s)) / 2^20",
      "cat(sprintf('%.1f %.1f %.1f %.1f\\n', inp, res, before, peak))"), script)
    out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
                   stdout = TRUE, stderr = TRUE)
    nums <- as.numeric(strsplit(grep("^[0-9.]+ [0-9.]+ [0-9.]+ [0-9.]+$", out, value = TRUE), " ")[[1]])
    rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", out, value = TRUE))) / 1024
    c(input = nums[1], result = nums[2], before = nums[3], peak = nums[4], rss = rss)
  }
  if (file.exists("/usr/bin/time")) {
    for (form in c("list", "matrix")) {
      m <- child(form)
      cat(sprintf("  %-6s input %.0f MB + result %.0f MB = %.0f MB; gc max used %.0f MB (%.2fx), of which %.0f MB held before the call; max RSS %.0f MB (%.2fx)\n",
                  form, m[["input"]], m[["result"]], m[["input"]] + m[["result"]], m[["peak"]],
                  m[["peak"]] / (m[["input"]] + m[["result"]]), m[["before"]], m[["rss"]],
                  m[["rss"]] / (m[["input"]] + m[["result"]])))
    }
  } else {
    cat("  /usr/bin/time not found (GNU time): skipped\n")
  }
}
