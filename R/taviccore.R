# The low-level entry point, exactly as the compiled core takes it: no
# conversion happens here, so the arguments must already have the storage
# types documented in ?taviccore.
taviccore <- function(data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose) {
  .Call("taviccore", data, sizes, lpr, upr, ngroups, maxsize, ncov, perms, verbose,
        PACKAGE = "Tavi")
}
