# The R layer's words. Each means one thing wherever it is met, in R and in
# the compiled code (src/engine.h has the engine's own: batch, block,
# table, panel, width).
#
# covariate   a row of the data (a gene); its values in group g are the
#             group's n_g observations of it. `ncov` counts covariates.
# group       one of the k sets of observations; `sizes` are their n_g, and
#             a "group size" is never anything else.
# ordering    an arrangement of the k groups, first to last ("C<A<D<B").
#             `perms` (the core's argument name, kept across the R layer
#             for the matrix the core takes) holds orderings one per row,
#             and the core's "[info] Permutation %d started" lines count
#             orderings too: neither ever means a relabelling.
#             lex_orderings(k) stands for all k! of them without the matrix.
# lpr, upr    the two log-probability tables, one row per group. lpr[g, s]
#             (s = 1..n_g) rises with s like a log distribution function:
#             it gives the first group's term of a score and, by its
#             log-differences (the interval tables), the terms of the
#             groups in between. upr[g, j] (j = 0..n_g, n_g + 1 entries)
#             falls like a log survival function and gives the last
#             group's term. The defaults are log(s / (n_g + 1)) and
#             log((n_g + 1 - j) / (n_g + 1)) (default_tables()).
# score       the log-scale score of one ordering for one covariate; log
#             zero (an impossible ordering) is -Inf in the user API and a
#             sum below the log-zero limit (log_zero_limit(), -1e49) in the
#             core's result (R/log_zero.R).
# relabelling a reassignment of a covariate's pooled observations to the
#             groups, sizes kept: one draw of the permutation tests'
#             null. Made by the counter-based streams of src/relabel.cpp,
#             keyed by (seed, covariate, draw) (R/draws.R); "permutation
#             test" in the docs means a test by relabellings. A "null
#             statistic" is the best score of a relabelled covariate, and a
#             "null size" (`null_size`, the result's null.size) the number
#             of null statistics a p-value rests on.
# tie class   the covariates whose pooled sorted rows have the same pattern
#             of ties and missing values (tie_patterns()): the statistic
#             depends on the values only through that order, so their null
#             distributions are the same and test_orderings()'s pooled null
#             pools their null statistics.
# tie rule    how equal values are scored (`ties`): "random" ranks each row
#             with ties broken by its own stream, "plain" keeps them. Not
#             to be confused with the tie tolerance (TIE_TOLERANCE), within
#             which two scores tie for best.
# chunk       a run of consecutive covariates, the unit of parallel work, of
#             progress and of interruption (R/chunks.R); `chunk_size`
#             covariates at most. Never a set of orderings (that is a batch).
# unit        a piece of test_orderings()'s second pass: one chunk's
#             covariates and a run of its draws (relabellings or
#             resamples), one future under a parallel plan (make_units()).
# draw plan   what a test will draw and hold, decided from the arguments
#             before any work: relabellings per covariate, whether they
#             are enumerated, resamples, units (plan_draws(); for
#             order_support() support_plan()). `draw_plan` in the code.
# plan        alone, always the user's future plan (plan_workers()).
# the job     the checked and reshaped call (prepare_job()): the prepared
#             input, the tables and the orderings.
# the problem the core's fixed arguments of a job (core_problem()).
# pilot       a bounded search of a few covariates spread over the input,
#             whose nodes estimate the search's work (pilot_search()).
