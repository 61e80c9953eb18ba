// Checks and scratch shared by the relabelling entry points (relabel.cpp)
// and the null statistics (null_max.cpp). Each check raises an R error that
// names the argument and the value; the structs are plain, so an error
// raised after them strands nothing.

#ifndef TAVI_RELABEL_H
#define TAVI_RELABEL_H

#include <cstdint>

#include <R.h>
#include <Rinternals.h>

// The shape of a relabelling's input: `pooled`, a double matrix of sorted
// rows (ncov x N), and the group sizes (k counts of 0 or more adding up to
// N) that split its N columns.
struct pooled_shape {
  int ncov, N, k;
  const int* sz;
};
pooled_shape check_pooled(SEXP pooled, SEXP sizes);

// The index matrix `order` of tavi_pool_sorted() for an ncov x N `pooled`:
// each row names every pooled column once, or the groups would not get their
// sizes. Returns its data.
const int* check_order(SEXP order, int ncov, int N);

// The covariate numbers of the streams of `pooled`'s rows: one number, the
// first row's, the others following it (a chunk's rows), or one number per
// row (the rows still drawing when a covariate's relabellings stop early,
// which keep their own streams wherever they sit).
struct covariate_numbers {
  int first;
  const int* each;  // one per row, or null
  std::uint64_t of(R_xlen_t c) const {
    return static_cast<std::uint64_t>(each ? each[c] : first + c);
  }
};
covariate_numbers check_covariates(SEXP first_cov, int ncov);

// R_alloc() of `count` elements of `bytes` each, with the product checked
// (the package's out-of-memory error when it overflows).
void* alloc_scratch(std::int64_t count, std::int64_t bytes);

#endif
