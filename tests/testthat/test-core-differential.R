# The compiled core against the plain-R reference (helper-reference.R) on
# random awkward calls from helper-calls.R. Values must agree bit for bit
# (NA and NaN excepted, see bit_differences()), and so must the names and
# every line printed on each stream and in their interleaved order.
# tools/differential-long.R runs the same comparison on many more cases.

test_that("the core agrees with the reference on random inputs", {
  set.seed(20240611)
  for (i in seq_len(400)) {
    args <- random_awkward_call()
    d <- compare_case(args)
    expect(length(d) == 0, paste(c(
      sprintf("random case %d (seed 20240611) differs:", i), d,
      "input:", utils::capture.output(dput(args))
    ), collapse = "\n"))
  }
})

test_that("the strict rank counts agree with the reference on random inputs", {
  # The tie rule "either" counts the next group's values strictly below:
  # the same awkward calls (ties, unsorted rows, NaN, infinities), through
  # tavi_score_into.
  set.seed(20270103)
  for (i in seq_len(300)) {
    args <- random_awkward_call()
    d <- compare_case(args, strict = TRUE)
    expect(length(d) == 0, paste(c(
      sprintf("strict case %d (seed 20270103) differs:", i), d,
      "input:", utils::capture.output(dput(args))
    ), collapse = "\n"))
  }
})

test_that("heavily tied sorted rows agree with the reference (counts derived from the reverse pair)", {
  # Every ordering of the groups, so each pair is counted in both directions
  # and one direction is derived from the other; long runs of equal values
  # on both sides are the case that derivation has to get right.
  set.seed(7)
  sizes <- c(12, 9, 7)
  ncov <- 30L
  data <- lapply(sizes, function(n) {
    x <- matrix(sample(0:3, ncov * n, replace = TRUE), ncov, n)
    x[1, ] <- 2  # one covariate where every value is the same
    matrix(as.double(t(apply(x, 1, sort))), ncov, n)
  })
  cap <- max(sizes)
  lpr <- t(vapply(sizes, function(n) c(log(seq_len(n) / (n + 1)), rep(0, cap - n)), numeric(cap)))
  upr <- t(vapply(sizes, function(n) c(log((n + 1 - 0:n) / (n + 1)), rep(0, cap - n)),
                  numeric(cap + 1)))
  args <- list(data = data, sizes = sizes, lpr = lpr, upr = upr, ngroups = 3L,
               maxsize = as.integer(cap), ncov = ncov, perms = all_orderings(3), verbose = 0L)
  expect_identical(compare_case(args), character(0))
  expect_identical(compare_case(args, strict = TRUE), character(0))
})

test_that("small groups agree with the reference in every ordering over several blocks", {
  # Groups of 1..8 take the small transitions and the branch-free counts,
  # and now and then one larger group sends the transitions next to it down
  # the general path. Every ordering of the groups (plus the call's own
  # random ones, repeats included) makes neighbouring orderings share score
  # rows and counts every pair both ways; 17..40 covariates make whole and
  # partial blocks of 16.
  shape <- utils::modifyList(AWKWARD_CALLS, list(
    k = 3:4, k_prob = c(0.5, 0.5), size = 1:8, size_prob = NULL,
    big_chance = 0.3, big_size = 9:20, no_cov_chance = 0, ncov = 17:40
  ))
  set.seed(20261224)
  for (i in seq_len(60)) {
    args <- random_awkward_call(shape)
    args$perms <- rbind(all_orderings(args$ngroups), args$perms)
    d <- compare_case(args)
    expect(length(d) == 0, paste(c(
      sprintf("small-group case %d (seed 20261224) differs:", i), d,
      "input:", utils::capture.output(dput(args))
    ), collapse = "\n"))
  }
})
