# top_orderings(): the best orderings of each covariate, without the
# covariates x orderings matrix: among the orderings given, or among all
# orderings of up to max_search_groups() (18) groups. The intake and the chunk
# runner are those of score_orderings(); inside a chunk the orderings are
# scored a batch at a time and folded into a running top list (top.R), so
# memory stays O(covariates x top) whatever k is. From seven groups on, the
# exact search (search.R) walks the tree of ordering prefixes instead, where
# its estimate says it costs less (always, for all orderings of more than
# MAX_ALL_ORDERINGS_K (10) groups, which the batched core cannot reach).

top_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL, top = 2L,
                          batch = 256L, chunk_size = NULL,
                          na = c("error", "pass", "na"), ties = c("random", "either", "plain"),
                          verbose = FALSE, assay = 1L) {
  na <- check_na(na)
  ties <- check_ties(ties)
  verbose <- check_verbose(verbose)
  top <- check_whole(top, "`top`", min = 1)
  batch <- check_whole(batch, "`batch`", min = 1)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay),
                     build_all = FALSE, ties = ties)
  ncov <- job$input$ncov
  perms <- job$perms
  nperm <- ordering_count(perms)
  k <- length(job$input$sizes)
  mode <- search_mode(k, perms)
  if (mode == "batched" && !is.matrix(perms) && k > MAX_ALL_ORDERINGS_K) {
    refuse_all_orderings(k, MAX_ALL_ORDERINGS_K)
  }
  # Checked here, before `top` and before the search's estimate runs;
  # chunk_size_for() later keeps the checked value as it is.
  if (!is.null(chunk_size)) chunk_size <- check_chunk_size(chunk_size)
  if (top > nperm) {
    tavi_stop("too_large", "`top` is %s, but there %s only %s ordering%s to rank; ask for `top` of at most %s",
              format(top, scientific = FALSE), if (nperm == 1) "is" else "are",
              format_count(nperm),
              if (nperm == 1) "" else "s", format(nperm, scientific = FALSE))
  }
  # The runner-up is always kept: the margin needs it.
  keep <- as.integer(min(max(top, 2), nperm))
  # The search keeps its list sorted by insertion, so it takes lists up to a
  # limit of its own. Where it would run, a longer list is refused at once:
  # the batched core's fold of a list that long over millions of orderings
  # would run for hours.
  most_kept <- internal_option("search_keep", compiled_constant("max_search_keep"))
  if (mode != "batched" && keep > most_kept) {
    tavi_stop("too_large", "`top` is %s, but among %s orderings of %d groups at most %s are ranked per covariate; ask for a smaller `top`",
              format(top, scientific = FALSE), format_count(nperm), k,
              format(most_kept, scientific = FALSE, big.mark = ","))
  }
  estimate <- NULL
  if (mode == "measure" && ncov > 0L) {
    # The estimate builds the core's tables: refuse first what cannot fit.
    check_fits(top_bytes(ncov, keep, top), job$input$sizes,
               sprintf("the top %d orderings of %s covariates", keep, ncov),
               "ask for a smaller `top`, or score fewer covariates per call")
    estimate <- search_estimate(job$input, core_problem(job), perms, keep)
    mode <- if (search_pays(estimate, job$input$sizes, k, perms)) "search" else "batched"
  }
  if (mode != "batched") {
    return(search_orderings(job, perms, top, keep, chunk_size, na, verbose, estimate))
  }
  batch <- as.integer(min(batch, nperm))
  # A covariate's rows, one batch of its scores being folded, its top list.
  chunk_size <- chunk_size_for(chunk_size, ncov, score_cost(job$input$sizes, nperm),
                               8 * sum(job$input$sizes) + batch_bytes(1, batch) + 24 * keep)
  rows_per_chunk <- min(chunk_size, ncov)
  check_fits(top_bytes(ncov, keep, top) + batch_bytes(rows_per_chunk, batch),
             job$input$sizes,
             sprintf("the top %d orderings of %s covariates, scored in batches of %s covariates x %s orderings",
                     keep, ncov, rows_per_chunk, batch),
             "ask for a smaller `top`, a smaller `batch` or `chunk_size`, or score fewer covariates per call")

  announce_long_call("top_orderings()", ncov * score_cost(job$input$sizes, nperm),
                     work_text(ncov, nperm, k),
                     c(group_cuts(k, untested = FALSE), "pass `orderings` to rank fewer orderings"))
  chunks <- make_chunks(ncov, chunk_size)
  nbatches <- as.integer(ceiling(nperm / batch))
  shared <- list(input = job$input, problem = core_problem(job, verbose >= 2L),
                 perms = perms, top = keep, batch = batch, nchunks = length(chunks),
                 chunk_verbose = verbose >= 1L)
  if (verbose >= 1L) {
    message(sprintf("[info] Ranking %d covariates over %s orderings in %d chunk%s of %d batch%s",
                    ncov, format_count(nperm),
                    length(chunks), if (length(chunks) == 1L) "" else "s",
                    nbatches, if (nbatches == 1L) "" else "es"))
  }
  parts <- run_chunks(chunks, top_chunk, shared, steps = nbatches)

  top_parts_frame(parts, keep, job, na, perms, top, integer(0))
}

# The frame of top_orderings() from its chunks' top lists (the batched
# core's or the search's), bound in chunk order; `empty` is the type of the
# ordering numbers (integer, or double past what an integer counts). Under
# na = "na" the covariates with missing values get NA.
top_parts_frame <- function(parts, keep, job, na, perms, top, empty) {
  value <- do.call(rbind, c(list(matrix(numeric(0), 0L, keep)),
                            lapply(parts, `[[`, "value")))
  index <- do.call(rbind, c(list(matrix(empty, 0L, keep)), lapply(parts, `[[`, "index")))
  n_best <- unlist(c(list(integer(0)), lapply(parts, `[[`, "n_best")), use.names = FALSE)
  if (length(job$missing_rows) > 0L) {
    value[job$missing_rows, ] <- NA_real_
    index[job$missing_rows, ] <- NA
    n_best[job$missing_rows] <- NA_integer_
  }
  top_frame(list(value = value, index = index, n_best = n_best), perms, job$input$labels,
            job$input$rownames, top)
}

# One chunk: gather and sort its rows once, then every batch of orderings.
top_chunk <- function(chunk, shared, progress) {
  say_chunk_started(chunk, shared)
  rows <- gather_chunk(shared$input, chunk$first, chunk$last)
  out <- score_best(rows, shared$problem, shared$perms, chunk$n, shared$top, shared$batch,
                    after_batch = progress)
  out[c("value", "index", "n_best")]
}

# The data frame of best_orderings(), built from the tie-resolved top list
# by the same function, so that it is identical wherever both can be
# computed; with top > 2 the whole list follows. Only the orderings that
# appear are named.
top_frame <- function(top_list, perms, labels, rownames, top) {
  index <- top_list$index
  value <- top_list$value
  seen <- sort(unique(index[!is.na(index)]))
  seen_names <- ordering_names(ordering_rows(perms, seen), labels)
  name_of <- function(j) seen_names[match(j, seen)]
  out <- best_orderings_frame(top_list, name_of, rownames)
  if (top > 2L) {
    # All the list's columns joined to the frame at once: adding them one at
    # a time copies the frame's column list each time, quadratic in `top`.
    places <- seq_len(top)
    more <- c(lapply(places, function(s) name_of(index[, s])),
              lapply(places, function(s) value[, s]))
    names(more) <- c(paste0("ordering.", places), paste0("score.", places))
    row_names <- attr(out, "row.names")
    out <- c(as.list(out), more)
    attr(out, "row.names") <- row_names
    class(out) <- "data.frame"
  }
  as_tavi_orderings(out)
}

# Bytes of the result: the chunks' top lists and their binding (a double and
# an integer per slot, twice), and the data frame (six columns, and two per
# place of the list when it is shown).
top_bytes <- function(ncov, keep, top) {
  ncov <- as.double(ncov)
  ncov * keep * 24 + ncov * 48 + if (top > 2) ncov * top * 16 else 0
}

# Bytes one batch of a chunk takes while it is folded into the top list
# (see FOLD_SCORE_BYTES).
batch_bytes <- function(nrow, batch) {
  as.double(nrow) * batch * FOLD_SCORE_BYTES
}
