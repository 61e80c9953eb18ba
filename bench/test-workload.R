# The test_orderings() workload of bench/test-orderings.R and bench/cluster.R:
# 12625 covariates of 4 groups sized 19/36/23/12 (the shape of a well-known
# leukaemia expression set; values simulated), all 24 orderings. Sourcing
# this file defines sizes, ncov, groups, x, lpr and upr, drawn after
# set.seed(2026).
set.seed(2026)
sizes <- c(ALL_B = 19L, ALL_T = 36L, AML = 23L, OTHER = 12L)
ncov <- 12625L
groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
x <- matrix(rnorm(ncov * sum(sizes)), ncov,
            dimnames = list(sprintf("probe%05d", seq_len(ncov)), NULL))
# A tenth of the covariates carry a real ordering, so the p-values are not
# all of one kind.
planted <- seq_len(ncov) %% 10 == 0
x[planted, ] <- x[planted, ] + rep(0.8 * (as.integer(groups) - 1), each = sum(planted))
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))
