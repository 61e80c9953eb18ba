// Argument checks shared by the package's .Call routines (see checks.h).

#include "checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* describe_double(double v, char* buf, size_t len) {
  if (ISNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  std::snprintf(buf, len, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, len, "%.17g", v);
  return buf;
}

const char* describe_int(int v, char* buf, size_t len) {
  if (v == NA_INTEGER) return "NA";
  std::snprintf(buf, len, "%d", v);
  return buf;
}

void check_type(SEXP x, SEXPTYPE type, const char* name) {
  if (static_cast<SEXPTYPE>(TYPEOF(x)) != type)
    Rf_error("`%s` must be of type %s, not %s", name, Rf_type2char(type),
             Rf_type2char(TYPEOF(x)));
}

// NA is refused even for `verbose`, where it would otherwise count as
// "non-zero": an NA there is a caller's mistake, not a request for progress
// lines.
int int_scalar(SEXP x, const char* name) {
  check_type(x, INTSXP, name);
  if (XLENGTH(x) < 1) Rf_error("`%s` has no elements", name);
  const int v = INTEGER(x)[0];
  if (v == NA_INTEGER) Rf_error("`%s` is NA", name);
  return v;
}

bool flag_scalar(SEXP x, const char* name) {
  check_type(x, LGLSXP, name);
  if (XLENGTH(x) != 1)
    Rf_error("`%s` has %lld elements, but it must be TRUE or FALSE", name,
             static_cast<long long>(XLENGTH(x)));
  const int v = LOGICAL(x)[0];
  if (v == NA_LOGICAL) Rf_error("`%s` is NA, but it must be TRUE or FALSE", name);
  return v != 0;
}

// R's `dim<-` only ever makes two non-negative integer entries whose product
// is the length, but unserialize() (readRDS() of a damaged file, say) sets
// attributes without any check, and every offset computed later relies on
// that shape. INTEGER() is taken here, during the checks, so that a dimension
// vector stored in a compact (ALTREP) form is expanded before any work memory
// exists.
SEXP matrix_dim(SEXP x, const char* name) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue)
    Rf_error("`%s` must be a matrix, but it has no dimension attribute", name);
  if (TYPEOF(dim) != INTSXP)
    Rf_error("`%s` must be a matrix, but its dimension attribute is of type %s", name,
             Rf_type2char(TYPEOF(dim)));
  if (XLENGTH(dim) != 2)
    Rf_error("`%s` must be a matrix, but it has %lld dimensions", name,
             static_cast<long long>(XLENGTH(dim)));
  const int* d = INTEGER(dim);
  if (d[0] < 0 || d[1] < 0) {  // NA_INTEGER is negative too
    char b0[16], b1[16];
    Rf_error("`%s` has dimensions %s x %s, but a dimension must be a count of 0 or more",
             name, describe_int(d[0], b0, sizeof b0), describe_int(d[1], b1, sizeof b1));
  }
  const std::int64_t cells = static_cast<std::int64_t>(d[0]) * d[1];  // < 2^62
  if (cells != static_cast<std::int64_t>(XLENGTH(x)))
    Rf_error("`%s` has dimensions %d x %d, but holds %lld elements", name, d[0], d[1],
             static_cast<long long>(XLENGTH(x)));
  return dim;
}

// Reads beyond the declared columns are allowed as long as they lie inside
// the vector, because a table with the wrong row count is still read by
// offset. All terms are below 2^31, so the last offset is below 2^62 and
// exact in 64 bits.
bool reads_inside(std::int64_t row, std::int64_t ncol_read, std::int64_t nrow, R_xlen_t len) {
  if (ncol_read <= 0) return true;
  return row + (ncol_read - 1) * nrow < static_cast<std::int64_t>(len);
}

void* alloc_array(R_xlen_t n, size_t bytes) {
  if (n < 0 || (n > 0 && static_cast<uint64_t>(n) > SIZE_MAX / bytes)) return nullptr;
  return std::malloc(n > 0 ? static_cast<size_t>(n) * bytes : 1);
}

orderings_arg check_perms(SEXP perms, int k, perms_columns columns) {
  check_type(perms, INTSXP, "perms");
  SEXP dim = matrix_dim(perms, "perms");
  const R_xlen_t n = INTEGER(dim)[0];
  const int ncol = INTEGER(dim)[1];
  // Expands a compact vector now, while nothing is held. matrix_dim() has
  // made n * ncol the length, so the reads of the first k columns stay
  // inside it.
  const int* pp = INTEGER(perms);
  if (columns == PERMS_EXACTLY_K ? ncol != k : (n > 0 && ncol < k))
    Rf_error("`perms` has %d columns, but there are %d groups", ncol, k);
  for (R_xlen_t p = 0; p < n; ++p)
    for (int t = 0; t < k; ++t) {
      const int v = pp[p + static_cast<R_xlen_t>(t) * n];
      if (v == NA_INTEGER)
        Rf_error("`perms` row %lld has NA at position %d", static_cast<long long>(p + 1), t + 1);
      if (v < 1 || v > k)
        Rf_error("`perms` row %lld names group %d, but there are %d groups",
                 static_cast<long long>(p + 1), v, k);
    }
  return orderings_arg{pp, n};
}

// One table: k rows, and the largest group's maxsize + extra entries.
static const double* check_table_of(SEXP x, const char* name, int k, int maxsize, int extra) {
  const std::int64_t need = static_cast<std::int64_t>(maxsize) + extra;
  check_type(x, REALSXP, name);
  SEXP dim = matrix_dim(x, name);
  if (INTEGER(dim)[0] != k)
    Rf_error("`%s` has %d rows, but there are %d groups", name, INTEGER(dim)[0], k);
  if (INTEGER(dim)[1] < need)
    Rf_error("`%s` has %d columns, but a group has %d observations and needs %lld", name,
             INTEGER(dim)[1], maxsize, static_cast<long long>(need));
  return REAL(x);  // expands a compact vector now
}

tables_arg check_tables(SEXP lpr, SEXP upr, int k, int maxsize) {
  tables_arg t;
  t.lpr = check_table_of(lpr, "lpr", k, maxsize, 0);
  t.upr = check_table_of(upr, "upr", k, maxsize, 1);
  return t;
}
