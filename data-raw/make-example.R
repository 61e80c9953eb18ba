# Builds data/tavi_example.rda, the small data set the examples, tests and
# README use. Run from the package root:  Rscript data-raw/make-example.R
#
# Four groups (A to D) of 6 to 9 observations and 300 covariates. For 240
# covariates the groups follow a random ordering, with group means rising by a
# random step along it; the other 60 are pure noise. `truth` records which.

set.seed(20240611)
sizes <- c(A = 6L, B = 8L, C = 7L, D = 9L)
labels <- names(sizes)
ncov <- 300L
nsignal <- 240L

groups <- factor(rep(labels, sizes), levels = labels)
truth <- rep("none", ncov)
data <- matrix(rnorm(ncov * sum(sizes)), nrow = ncov)
for (i in seq_len(nsignal)) {
  ord <- sample(labels)
  step <- runif(1, 0.8, 2.5)
  means <- step * (match(labels, ord) - 1)
  data[i, ] <- data[i, ] + means[as.integer(groups)]
  truth[i] <- paste(ord, collapse = "<")
}
# Shuffle the rows so signal and noise are interleaved.
perm <- sample(ncov)
data <- round(data[perm, ], 3)
truth <- truth[perm]
rownames(data) <- sprintf("cov%03d", seq_len(ncov))
colnames(data) <- paste0(groups, ave(seq_along(groups), groups, FUN = seq_along))
names(truth) <- rownames(data)

# Log-probabilities at the plotting positions s / (n + 1): `lpr` rises with
# the observation index (a log distribution function, s = 1..n) and `upr`
# falls with the count (a log survival function, j = 0..n).
lpr <- lapply(sizes, function(n) log(seq_len(n) / (n + 1)))
upr <- lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1)))

tavi_example <- list(data = data, groups = groups, lpr = lpr, upr = upr,
                     truth = truth)
save(tavi_example, file = "data/tavi_example.rda", compress = "xz", version = 2)
