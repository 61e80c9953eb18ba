# The R layer's tuning constants, each with the reason for its value: sizes
# of the pieces work is cut into, how long a piece should take, limits and
# tolerances. None of them changes a result, except where its comment says
# so (TIE_TOLERANCE, SUPPORT_TOLERANCE, the draws of FALLBACK_DRAWS and the
# stops of NULL_EXCEEDANCES and SUPPORT_EXCEEDANCES, which the help pages
# document). The rules the user API follows (log zero, the tie and `na`
# rules) are written with the functions that apply them (R/intake.R).

# ---- chunks and the word before a long call (R/chunks.R, R/long_call.R) ------

# Seconds a chunk of default size should take: half a second in this
# process, as an interrupt waits for the running chunk, a second on a
# worker, where every chunk also costs this process a launch and a
# collection (see default_chunk_size()).
CHUNK_SECONDS <- c(sequential = 0.5, parallel = 1)
# Bytes of data and result a chunk holds at most: one chunk of every worker
# is in memory at once; under plans whose workers get their rows in a
# message, small chunks let the first workers start while later ones are
# still being sent (bench/README.md, "Measured reasons in code comments").
CHUNK_BYTES <- c(local = 64 * 2^20, message = 8 * 2^20)
# The least work of one core call in test_orderings()'s second pass: each
# call costs a fixed time beside its covariates (test_chunk_sizes()).
TEST_CALL_SECONDS <- 0.004
# A unit of the second pass is one future under a parallel plan, and each
# costs its worker about 0.1 s beside its work (k = 6 x 10, 1e4 covariates,
# 720 orderings, 4 multisession workers: units estimated at 1 s, really 0.4 s
# as score_cost() runs high there, gave 3.2x sequential; at 2 s, 3.5x). An
# interrupt then waits about as long for the running units.
TEST_UNIT_SECONDS <- c(sequential = 0.5, parallel = 2)
# A call estimated beyond this many seconds says so first (option
# tavi.long_call_seconds; see R/long_call.R): ten seconds is where a user
# starts to wonder whether the call hangs.
LONG_CALL_SECONDS <- 10

# ---- orderings and ties (R/orderings.R, R/top.R) --------------------------------

# 10! is already 3628800 orderings; all of 11 groups would be ten times more.
MAX_ALL_ORDERINGS_K <- 10L

# The most orderings one call names. R keeps every string in one cache
# hashed by djb2, whose low bits hardly change when labels of equal length
# are permuted (33 is 1 modulo 32), so names of permutations fall into few
# buckets of the cache's table, which grows only as its buckets fill: making
# them costs time quadratic in their number (9! names took 1.5 to 13 s
# here, a million of 10 groups 113 s, so 10! would take tens of minutes).
# Callers name only the orderings they report, and score_orderings(), which
# names every column, refuses more than this.
MAX_NAMED_ORDERINGS <- factorial(9)

# Orderings named at a time (ordering_names()): the label pointers of a
# block (two per label and ordering) are the only memory naming takes
# beside the names, 16 MB at 16 groups; blocks this large leave the loop's
# own cost unseen.
NAME_BLOCK <- 65536L

# A score closer than this to the highest, relative to its size, ties with
# it (and a null statistic this close to the observed one counts as
# reaching it). Scores are sums of a few table entries, and the same entries summed along different
# chains differ in the last bits (around 1e-15 relative); real differences
# between distinct values are sums of log-ratios of small counts, far above
# 1e-10 in practice. Every place that picks a best ordering or compares a
# statistic with its null values (best_orderings(), top_orderings(), order_support(),
# test_orderings() and its stability) reads the tolerance from here.
TIE_TOLERANCE <- 1e-10

# Rows of `orderings` read and checked at a time: the copies a block's
# checks make (about 48 bytes per entry) stay a few MB whatever the number
# of rows, at a cost per block too small to see.
ORDERING_BLOCK <- 65536

# Places of the running top list at least, when ties are settled after a
# fold (see score_best()): ties are common (of normal noise at 8 groups of
# 4, 63 % of the covariates have several orderings tied for best, 1 % more
# than 7), and a list of 8 holds all of them for nearly every covariate, so
# few need their orderings scored again.
TIE_DEPTH <- 8L

# Orderings looked at a time when the ties of a few covariates are counted
# again over every ordering (first_tied(), for a score matrix in memory or
# a covariate the search could not settle): few covariates, so a batch this
# wide stays small, and an interrupt lands between batches.
RESCAN_BATCH <- 4096L

# Bytes a batch of ordering scores takes at its peak while it is folded into
# a running top list (score_top(), fold_top()), per score: the core's list
# (8), its unlisted matrix (8), the segment of it being compared (8) and
# the comparison (4) are 28; the scores that enter the list, many on a
# covariate's first batch, add their indices, so that the peak measured at
# 300 covariates x 6990 orderings was 3.6 doubles a score (28.8 bytes).
# Rounded up to four doubles, so that the memory checks never count less
# than was measured.
FOLD_SCORE_BYTES <- 32

# ---- tables (R/input-tables.R) --------------------------------------------------

# Rounding in a sum of probabilities can leave log(1) a few ulps above 0;
# anything further above is not a log-probability.
LOG_ONE_ROUNDING <- 1e-12

# ---- the search (R/search.R) ----------------------------------------------------

# From this many groups on top_orderings() searches all orderings (below
# it the batched core is as fast or faster: see bench/README.md).
SEARCH_MIN_GROUPS <- 7L


# A given set of orderings is searched through a trie of its rows when it
# is large enough for the tree to pay and small enough for the trie (about
# 24 bytes per row and group) to be cheap; otherwise the batched core
# scores it.
SEARCH_MIN_ROWS <- 1000
SEARCH_MAX_ROWS <- 2^18

# Work per compiled call: about a tenth of a second, so that an interrupt
# waits no longer than that.
SEARCH_PIECE_NODES <- 2^22

# The up-front estimate: the search of this many covariates, spread over the
# input, visiting at most this many nodes.
SEARCH_PILOT_COVARIATES <- 32L
SEARCH_PILOT_NODES <- 2^24

# A search estimated to take longer than this (sequential) is refused,
# unless option tavi.max_search_seconds says otherwise.
SEARCH_MAX_SECONDS <- 24 * 3600

# The factor by which the room for near ties grows each time a covariate is
# searched again (up to the compiled code's most, max_near_ties).
SEARCH_NEAR_TIES_GROWTH <- 16

# Bytes per near tie of such a search: three doubles of scratch and two of
# result.
SEARCH_NEAR_TIE_BYTES <- 40

# ---- test_orderings() (R/test_orderings.R) --------------------------------------

# Ordering scores held at once by one core call (16 MB of doubles).
ORDERING_CELLS <- 2^21

# Null statistics per unit of the second pass at most (under the pooled
# null a unit returns them all: 32 MB).
UNIT_CELLS <- 2^22

# Under the pooled null a tie class whose pool would rest on fewer
# relabellings than this (its covariates times B) is too small to pool
# usefully: its covariates fall back to their own relabellings, this many of
# them, so that each can still reach p = 1 / (FALLBACK_DRAWS + 1) where all
# its relabellings can be tested, small enough for BH at 0.05 once 1 % of
# 10^4 covariates are found.
FALLBACK_DRAWS <- 1999L
# Their further draws come from the streams of covariate numbers from here
# on, which no data set reaches, so that they share no stream with the
# second pass and do not depend on how many covariates there are.
FALLBACK_KEY <- 1073741824L

# Under the covariate null without maxT, and in the fallback of small tie
# classes, a covariate's relabellings stop once this many of its null
# statistics reach its own (Besag and Clifford's sequential p-value, h / L
# after L draws, else (1 + e) / (L + 1) after all of them; see
# test_result()). 10, the rule of order_support(), leaves p-values below
# 10 / B on all B draws, and stops noise covariates after a few dozen
# draws with their p-values within about a third of the full draw's.
NULL_EXCEEDANCES <- 10L

# Null statistics per round of a stopping unit: enough to make the round's
# call small beside its work, few enough to stop soon after a covariate is
# decided.
NULL_ROUND_CELLS <- 4096L

# Above this smallest q-value the relabellings limit the discoveries at the
# usual FDR levels, and the call says so.
Q_RESOLUTION <- 0.05

# Null statistics held at once by one unit (8 MB of doubles).
NULL_SLAB_CELLS <- 2^20

# The tied orderings of the data's best and a resample's that the stability
# reads (stability_unit()): the first this many of each, from the top lists
# of both paths, the batched core's and the search's. Beyond that many ties
# the count covers those listed; 24 holds every ordering of 4 groups.
STABILITY_TIES <- 24L

# ---- order_support() (R/order_support.R) ----------------------------------------

# h of the sequential p-value: p = h / L at the stop. 10 gives p-values of
# noise pairs within about a third of their value after 10 / p draws.
SUPPORT_EXCEEDANCES <- 10L

# Relative tolerance of |D*| >= |D|, on the sum of the row's absolute
# scores: sums of the same scores in another order differ by far less.
SUPPORT_TOLERANCE <- 1e-10

# Relabelled score sums per compiled call while drawing: enough to make the
# call's overhead small, few enough to stop soon after a pair is decided.
SUPPORT_CELLS <- 65536L

# The most relabellings per pair the adaptive number takes: a pair of
# 10^6 draws costs about 0.1 s, and the level a call needs more than that
# for is below 10 / 10^7 per pair.
SUPPORT_MAX_DRAWS <- 1e7

# Seconds one relabelled score sum takes (measured: about 50 ns for a pair
# of 19 and 36), for the default chunk size.
SUPPORT_DRAW_SECONDS <- 5e-8
