# Internal options, for the package's own tests only: not for users, and not
# in ?tavi_options. Each lets a test show a behaviour at a small size or
# watch the code from outside, where it would otherwise have to patch the
# namespace. Unset (the default), each leaves the code exactly as it is.
#
# tavi.internal.search_piece_nodes  the nodes per compiled search call
#                                   (SEARCH_PIECE_NODES), so that a small
#                                   search is cut into many calls.
# tavi.internal.ordering_block      the rows of `orderings` read at a time
#                                   (ORDERING_BLOCK).
# tavi.internal.forbid              names of functions that stop with
#                                   "reached <name>()" when called
#                                   (forbid_point()): a refusal that must come
#                                   before some work shows that it does.
# tavi.internal.near_tie_overflow   an environment: search_top() then reports
#                                   every covariate's near ties as too many
#                                   to keep, on its first search only (`always`
#                                   FALSE) or always, and appends the room it
#                                   was given to `caps`.
# tavi.internal.batch_record        an environment: core_scores() keeps in
#                                   `most` the largest covariates x orderings
#                                   it scored in one call.
# tavi.internal.search_keep         the longest top list the search takes
#                                   (the compiled max_search_keep), so that a
#                                   small call shows what a longer list does.

internal_option <- function(name, default = NULL) {
  getOption(paste0("tavi.internal.", name), default)
}

# Stops when the test forbids reaching this function (`name`).
forbid_point <- function(name) {
  if (name %in% internal_option("forbid")) stop("reached ", name, "()", call. = FALSE)
}
