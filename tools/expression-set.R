# A simulated expression set of the shape of a well-known leukaemia study:
# 12625 probes, four B-cell stages of 19/36/23/12 samples. No real data set
# can be fetched where the package is built, so the values are simulated to
# look like log2 intensities of a microarray after normalisation:
#
# - probe means spread over 3 to 13 (log2 scale), probe SDs log-normal
#   around 0.3, correlated samples within a probe (a sample effect);
# - 12 % of the probes differ between stages: stage effects drawn per probe
#   (most small, a few large), in any pattern, not only along the stages;
# - low probes are cut at a detection limit (value 4): 6 % of the probes
#   have many samples at the limit, which gives them tied values in many
#   tie patterns, as real data processed with a floor have.
#
# expression_set(seed, shuffle = FALSE) returns list(x, groups, truth);
# with `shuffle` the stage labels are permuted, so no probe differs.
expression_set <- function(seed = 2026L, shuffle = FALSE) {
  set.seed(seed)
  sizes <- c(B1 = 19L, B2 = 36L, B3 = 23L, B4 = 12L)
  ncov <- 12625L
  n <- sum(sizes)
  groups <- factor(rep(names(sizes), sizes), levels = names(sizes))
  mean_g <- runif(ncov, 5, 13)
  low <- seq_len(ncov) %% 16 == 3
  mean_g[low] <- runif(sum(low), 2.5, 4.5)
  sd_g <- exp(rnorm(ncov, log(0.3), 0.5))
  x <- mean_g + sd_g * matrix(rnorm(ncov * n), ncov) +
    0.1 * rep(rnorm(n), each = ncov)
  truth <- seq_len(ncov) %% 25 %in% c(1, 7, 13)
  effect <- matrix(rnorm(sum(truth) * 4, sd = 0.5), ncol = 4) *
    rexp(sum(truth), 1)
  x[truth, ] <- x[truth, ] + sd_g[truth] * effect[, as.integer(groups)]
  x <- pmax(x, 4)
  if (shuffle) groups <- groups[sample.int(n)]
  dimnames(x) <- list(sprintf("probe%05d", seq_len(ncov)), NULL)
  list(x = x, groups = groups, truth = truth, sizes = sizes)
}
