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
