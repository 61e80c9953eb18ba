#!/usr/bin/env bash
# Builds Tavi with AddressSanitizer and UndefinedBehaviorSanitizer, installs it
# into a temporary library, runs the whole test suite and a batch of random
# malformed calls against that build, and fails on any failed test and on any
# sanitizer report.
#
# Usage (from anywhere):  bash tools/sanitize.sh [number of malformed calls]
#   default 2000; TAVI_SANITIZE_KEEP=1 keeps the temporary folder;
#   TAVI_ISA_CAP caps the instruction set (see below).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-2000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavi-sanitize.XXXXXX")"
if [ "${TAVI_SANITIZE_KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi
lib="$work/lib"
mkdir -p "$lib" "$work/reports"

asan="$(gcc -print-file-name=libasan.so)"
ubsan="$(gcc -print-file-name=libubsan.so)"
for f in "$asan" "$ubsan"; do
  if [ ! -e "$f" ]; then echo "sanitize.sh: $f not found (gcc sanitizer runtimes)" >&2; exit 2; fi
done

# The package's own src/Makevars stays as it is; the sanitizer flags come from
# a user Makevars file that R reads on top of its own settings. Recovery is
# off, so the first undefined-behaviour report ends the process as an
# address error does.
# TAVI_ISA_CAP (0 portable, 1 SSE2, 2 AVX; default 1) caps the kernels the
# build may choose, so that the fallbacks of the runtime dispatch are run and
# checked against the same tests as the kernel this machine prefers.
isa_cap="${TAVI_ISA_CAP:-1}"
flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -DTAVI_ISA_CAP=$isa_cap"
cat > "$work/Makevars" <<MK
CXX17FLAGS = $flags
CXXFLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK

# Build from a copy, so that no object files land in the checkout.
mkdir -p "$work/src-copy"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/src-copy" -xf -
# The load test of R CMD INSTALL runs without the preloaded runtimes and
# would fail, so it is skipped; the test run below loads the package.
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$lib" \
     "$work/src-copy" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "sanitize.sh: R CMD INSTALL of the sanitizer build failed" >&2
  exit 1
fi
grep -q -- "-fsanitize=address,undefined" "$work/install.log" || {
  cat "$work/install.log"; echo "sanitize.sh: the sanitizer flags did not reach the build" >&2
  exit 1
}

# The runtimes must come first in the process, ahead of R's own libraries.
# detect_leaks=0: R itself does not free everything at exit. Each report also
# goes to a file under reports/, which catches reports from any child R
# process a test starts. allocator_may_return_null=1: an oversized work-memory
# request must come back as a null pointer, as it does from malloc, so that
# the package's own out-of-memory error is what gets tested.
# allow_user_segv_handler=0: R installs a handler for SIGSEGV of its own; the
# sanitizer's stays in place instead, so a wild read gives a report with a
# stack trace.
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:allow_user_segv_handler=0:halt_on_error=1:log_path=$work/reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/reports/ubsan"
export TAVI_SANITIZER_LIB="$lib"
# The interrupt and worker tests are skipped on CRAN only; here they run too,
# so that the holds, the forks and the child processes they start are run
# under the sanitizers (each child loads the runtimes through LD_PRELOAD).
export NOT_CRAN=true
status=0

Rscript --vanilla -e '
  lib <- Sys.getenv("TAVI_SANITIZER_LIB")
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
  stopifnot(startsWith(normalizePath(find.package("Tavi")), normalizePath(lib)))
  res <- testthat::test_dir(file.path(commandArgs(TRUE)[1], "tests", "testthat"),
                            package = "Tavi", load_package = "installed",
                            stop_on_failure = FALSE,
                            reporter = testthat::ProgressReporter$new(show_praise = FALSE))
  df <- as.data.frame(res)
  bad <- sum(df$failed > 0 | df$error)
  cat(sprintf("sanitizer build: %d test blocks, %d failed\n", nrow(df), bad))
  quit(status = if (bad > 0) 1L else 0L)
' "$root" 2>&1 | tee "$work/tests.log"
test_status=${PIPESTATUS[0]}
[ "$test_status" -eq 0 ] || status=1

Rscript --vanilla "$root/tools/malformed-long.R" "$count" "$lib" 2>&1 | tee "$work/malformed.log"
long_status=${PIPESTATUS[0]}
[ "$long_status" -eq 0 ] || status=1

unset LD_PRELOAD
# The report files also receive the allocator's notes on requests it refused
# (the tests make such requests on purpose); only errors count.
pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
reports=0
for f in "$work"/reports/*; do
  [ -f "$f" ] || continue
  if grep -Eq "$pattern" "$f"; then
    reports=$((reports + 1))
    echo "sanitize.sh: sanitizer report in $(basename "$f"):" >&2
    cat "$f" >&2
  fi
done
if grep -Eq "$pattern" "$work/tests.log" "$work/malformed.log"; then
  echo "sanitize.sh: sanitizer report in the test output" >&2
  reports=$((reports + 1))
fi
[ "$reports" -eq 0 ] || status=1
echo "sanitize.sh: test suite exit $test_status, malformed calls exit $long_status, $reports sanitizer report(s)"
exit "$status"
