# Log tables for the tests of the user API: for a group of n observations,
# lpr = log(j / (n + 1)) for j = 1..n (a rising log distribution function)
# and upr = log((n + 1 - j) / (n + 1)) for j = 0..n, one vector per group.
# The vectors are named by `group_names` (by default the names of `sizes`).
log_tables <- function(sizes, group_names = names(sizes)) {
  lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
  upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
  names(lpr) <- names(upr) <- group_names
  list(lpr = lpr, upr = upr)
}
