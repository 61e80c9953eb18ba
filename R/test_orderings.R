# test_orderings(): whether each covariate's groups differ at all, judged by
# its best score over the orderings scored; the null distribution comes from
# relabellings of the observations across groups, group sizes kept. The
# call plans its draws (and refuses what cannot fit), then runs through the
# chunk runner the observed scores chunk by chunk, the relabellings (and
# bootstrap resamples) in units of one chunk and a round of draws, so that
# the draws of one chunk can run in parallel too, and under the pooled null
# the further relabellings of covariates in small tie classes; then it
# tallies and builds the result. One file per stage: the plan
# (R/test_plan.R), the observed pass (R/test_observe.R), the draws and the
# units that run them (R/test_draws.R, with R/draws.R shared with
# order_support()), the tally (R/test_tally.R), the result
# (R/test_result.R); from seven groups on the statistics come from the
# search (R/test_search.R).
#
# Nothing random happens in the workers through R's generator: every random
# relabelling comes from a counter-based stream keyed by (seed, covariate,
# draw), and the shared column relabellings and resamples are drawn once in
# the calling process. So after set.seed() the result is the same, bit for
# bit, under any plan and any chunk_size; every per-covariate tally is a sum
# of whole numbers or a maximum, which no split of the work can change.

test_orderings <- function(data, lpr, upr, groups = NULL, orderings = NULL, B = 99L,
                           null = c("pooled", "covariate"), fwer = FALSE, stability = 0L,
                           chunk_size = NULL, na = c("error", "pass", "na"),
                           ties = c("random", "either", "plain"), verbose = FALSE, assay = 1L) {
  na <- check_na(na)
  ties <- check_ties(ties)
  null <- check_choice(null, c("pooled", "covariate"), "`null`")
  verbose <- check_verbose(verbose)
  job <- prepare_job(data, lpr, upr, groups, orderings, na, assay, !missing(assay),
                     build_all = FALSE, ties = ties)
  B <- as.integer(check_whole(B, "`B`", min = 1, max = .Machine$integer.max))
  fwer <- check_flag(fwer, "`fwer`")
  stability <- as.integer(check_whole(stability, "`stability`", min = 0,
                                      max = .Machine$integer.max))
  if (!is.null(chunk_size)) chunk_size <- check_chunk_size(chunk_size)
  input <- job$input
  ncov <- input$ncov
  sizes <- as.integer(input$sizes)
  # From seven groups on the statistics come from the search (search.R).
  searching <- test_searches(length(sizes), job$perms)
  perms <- test_perms(job$perms, searching)
  nperm <- ordering_count(perms)
  if (nperm == 0L) {
    tavi_stop("orderings", "`orderings` has no rows: the statistic needs at least one ordering")
  }

  # Chunks of the second pass are cut by its draws (see test_chunk_sizes()),
  # which the plan knows before it knows the chunks; the further draws of
  # small tie classes cut their own (fallback_pass()).
  # The search's work is counted as the batched core's orderings it costs.
  draws <- plan_draws(sizes, list(), nperm, B, null, fwer, stability)$draws
  work <- if (searching) test_search_work(job, perms, draws, stability)
  work_nperm <- if (searching) work$nperm else nperm
  # The word before a long test: said now, or after the first pass, once
  # the tie classes are known, if their own draws make it long (long_call.R).
  long_call <- test_long_call(ncov, sizes, nperm, draws, stability,
                              plan_draws(sizes, list(), nperm, B, null, fwer, stability)$fallback,
                              work)
  said <- announce_test_call(long_call)
  sizing <- test_chunk_sizes(chunk_size, ncov, sizes, work_nperm, draws, stability)
  chunks <- make_chunks(ncov, sizing$draws)
  draw_plan <- plan_draws(sizes, chunks, work_nperm, B, null, fwer, stability)
  check_draws_fit(draw_plan, ncov, sizes)
  # The one draw from R's generator; everything random follows from it.
  seed <- stream_seed()
  relabellings <- draw_relabellings(draw_plan)
  resample <- if (stability > 0L) draw_resamples(input, stability) else NULL

  batch <- ordering_batch(nperm, min(max(sizing$observe, sizing$draws), max(ncov, 1L)))
  shared <- list(input = input, problem = core_problem(job, verbose >= 2L), perms = perms,
                 batch = batch, sizes = sizes, pooled_null = null == "pooled",
                 fwer = fwer, stability = stability, chunk_verbose = verbose >= 1L,
                 search = searching, stop_positions = draw_plan$fallback > 0L)
  if (verbose >= 1L) {
    message(sprintf("[info] Testing %d covariates over %s orderings%s: %d %s relabellings%s",
                    ncov, format_count(nperm), if (searching) " (searched)" else "", draw_plan$draws, if (draw_plan$exact) "(all)" else "random",
                    if (stability > 0L) sprintf(", %d bootstrap resamples", stability) else ""))
  }

  obs <- observe_pass(make_chunks(ncov, sizing$observe), shared, job, na)
  if (!said) announce_test_call(long_call, obs$class, observed = TRUE)
  shared$seed <- seed
  shared$relabellings <- relabellings
  shared$resample <- resample
  units <- make_units(chunks, draw_plan, obs)
  if (verbose >= 1L) {
    message(sprintf("[info] %d units of work", length(units)))
  }
  parts <- run_chunks(units, test_unit, shared)
  tally <- tally_units(parts, units, draw_plan, obs)
  tally <- fallback_pass(tally, obs, draw_plan, shared, chunk_size, verbose)
  out <- test_result(obs, tally, draw_plan, input, test_stored_perms(perms), B)
  # The container's gene annotation travels with the result, for
  # top_covariates().
  attr(out, "annotation") <- data_annotation(data)
  out
}
