// Argument checks shared by the package's .Call routines. Each raises an R
// error that names the argument and the value, so every routine refuses a
// bad call in the same words, before it holds any work memory.

#ifndef TAVI_CHECKS_H
#define TAVI_CHECKS_H

#include <cstddef>
#include <cstdint>

#include <R.h>
#include <Rinternals.h>

// A double as the messages show it: the shortest of %.15g and %.17g that
// reads back as the same value, so 2.0000000000000004 is not shown as "2".
// NA, NaN and the infinities by their R names. Returns buf or a literal.
const char* describe_double(double v, char* buf, size_t len);

// An int as the messages show it; NA_INTEGER as "NA".
const char* describe_int(int v, char* buf, size_t len);

// Errors unless `x` is of type `type`.
void check_type(SEXP x, SEXPTYPE type, const char* name);

// The first element of an integer scalar argument; errors on a wrong type,
// an empty vector or NA.
int int_scalar(SEXP x, const char* name);

// A logical scalar argument: TRUE or FALSE, of length 1.
bool flag_scalar(SEXP x, const char* name);

// The dimension attribute of a matrix argument, checked to hold two
// non-negative counts whose product is the length of `x`.
SEXP matrix_dim(SEXP x, const char* name);

// Does reading element (row, 0..ncol_read-1) stay inside a column-major
// vector of `len` elements with `nrow` rows?
bool reads_inside(std::int64_t row, std::int64_t ncol_read, std::int64_t nrow, R_xlen_t len);

// The orderings of `perms`: an integer matrix whose rows name 1-based
// groups, n rows at perm[p + t * n].
struct orderings_arg {
  const int* perm;
  R_xlen_t n;
};

// The columns an entry point reads of `perms`.
enum perms_columns {
  PERMS_AT_LEAST_K,  // the first k, others ignored, none with no rows (taviccore())
  PERMS_EXACTLY_K    // exactly k (the internal entry points)
};

// Checks `perms` for k groups: its type and shape, then every group number
// it holds, row by row, NA and numbers outside 1..k named by row and
// position.
orderings_arg check_perms(SEXP perms, int k, perms_columns columns);

// The tables of the internal entry points: `lpr` and `upr`, double matrices
// with one row per group and at least maxsize and maxsize + 1 columns (the
// largest group's entries). (taviccore() checks its tables in its own way:
// it reads wrongly shaped ones by offset.)
struct tables_arg {
  const double* lpr;
  const double* upr;
};
tables_arg check_tables(SEXP lpr, SEXP upr, int k, int maxsize);

// n elements of `bytes` each from malloc, or null on overflow or failure.
// Never returns null for n == 0 on success (one byte is taken).
void* alloc_array(R_xlen_t n, size_t bytes);

#endif
