#!/usr/bin/env bash
# Forces allocation failures in the middle of a taviccore call and shows that
# each ends in an R error and leaves no work memory behind.
#
# Under valgrind (leak check), with no address-space limit, since valgrind
# needs a large one of its own:
#   work   - a work-memory request no machine can meet (an interval table of
#            1.3 TB, part of the one region the call takes): the
#            package's own out-of-memory error;
#   result - R's vector heap capped with mem.maxVSize(), so that creating the
#            result vector of a later ordering fails while all work memory
#            is held: R's own "vector memory exhausted" error;
#   expand - a data matrix in R's compact (ALTREP) form whose expansion to
#            plain doubles fails under the same cap: R's error again, raised
#            while the arguments are read.
# Each must print its error and valgrind must report no definitely lost block
# allocated from the package's code (R itself may lose some; those are shown
# but do not count).
#
# Without valgrind, under `ulimit -v` in a child shell (a real address-space
# limit, not a request no machine meets):
#   ulimit-work   - an interval table of 3.2 GB under a 2 GB limit;
#   ulimit-result - result vectors beyond the same limit.
#
# Usage:  bash tools/alloc-failure.sh [library]
#   library: use the Tavi already installed there instead of building one.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavi-alloc.XXXXXX")"
trap 'rm -rf "$work"' EXIT
command -v valgrind > /dev/null || { echo "alloc-failure.sh: valgrind not found" >&2; exit 2; }

lib="${1:-}"
if [ -z "$lib" ]; then
  lib="$work/lib"
  mkdir -p "$lib" "$work/src-copy"
  tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . |
    tar -C "$work/src-copy" -xf -
  R CMD INSTALL -l "$lib" "$work/src-copy" > "$work/install.log" 2>&1 || {
    cat "$work/install.log"; echo "alloc-failure.sh: R CMD INSTALL failed" >&2; exit 1; }
fi
export TAVI_ALLOC_LIB="$lib" TAVI_ROOT="$root"

# Shared preamble: load the package from $lib and print an error as one line.
cat > "$work/common.R" <<'EOF'
library(Tavi, lib.loc = Sys.getenv("TAVI_ALLOC_LIB"))
report <- function(expr) {
  r <- tryCatch({ expr; "no error" }, error = function(e) conditionMessage(e))
  cat("CALL ENDED:", r, "\n")
}
EOF

for s in work result expand; do
  printf 'source("%s/common.R")\n' "$work" > "$work/$s.R"
done

# Argument: n. An interval table of (n + 1) x n doubles, part of the one
# region the call takes.
cat >> "$work/work.R" <<'EOF'
n <- as.numeric(commandArgs(TRUE)[1])
x <- matrix(seq_len(n) / n, 1)
report(taviccore(list(x, matrix(0.5, 1, 1), matrix(0.5, 1, 1)), c(n, 1, 1),
                 matrix(-1, 3, n), matrix(-1, 3, n + 1), 3L, as.integer(n), 1L,
                 matrix(1:3, 1), 0L))
EOF

# Arguments: the number of orderings, each with a result vector of 8 MB,
# and optionally a cap in MB on R's vector heap (mem.maxVSize()).
cat >> "$work/result.R" <<'EOF'
args <- commandArgs(TRUE)
orderings <- as.integer(args[1])
ncov <- 1000000L
x <- matrix(seq_len(ncov) / ncov, ncov, 1)
if (length(args) > 1) {
  invisible(gc())
  invisible(mem.maxVSize(as.numeric(args[2])))
}
report(taviccore(list(x, x), c(1, 1), matrix(-1, 2, 1), matrix(-1, 2, 2), 2L, 1L,
                 ncov, matrix(rep(1:2, each = orderings), orderings, 2), 0L))
EOF

cat >> "$work/expand.R" <<'EOF'
source(file.path(Sys.getenv("TAVI_ROOT"), "tests", "testthat", "helper-calls.R"))
ncov <- 30000000L  # one column of 240 MB once expanded, above the 150 MB cap
x <- compact_matrix(1, ncov, ncov)
args <- list(list(x, x), c(1, 1), matrix(-1, 2, 1), matrix(-1, 2, 2), 2L, 1L, ncov,
             matrix(1:2, 1), 0L)
invisible(gc())
invisible(mem.maxVSize(150))
report(do.call(taviccore, args))
EOF

status=0

# Definitely lost records whose allocation stack passes through the package.
package_losses() {
  awk '
    /are definitely lost in loss record/ { inrec = 1; rec = $0; next }
    inrec && /^==[0-9]+== *$/ { if (rec ~ /Tavi\.so|[a-z_]+\.cpp|taviccore/) n++; inrec = 0; next }
    inrec { rec = rec "\n" $0 }
    END { print n + 0 }
  ' "$1"
}

# run_valgrind <name> <script> <expected error> [script arguments]
run_valgrind() {
  local name="$1" script="$2" expected="$3" log="$work/$1.log"
  shift 3
  R -d "valgrind --leak-check=full --show-leak-kinds=definite,possible --num-callers=30" \
    --vanilla --no-echo -f "$work/$script.R" --args "$@" > "$log" 2>&1
  local ended lost_line ours
  ended="$(grep -m1 '^CALL ENDED:' "$log" || true)"
  lost_line="$(grep -m1 'definitely lost:' "$log" | sed 's/^==[0-9]*== *//')"
  ours="$(package_losses "$log")"
  echo "[$name] ${ended:-no CALL ENDED line}"
  echo "[$name] valgrind: ${lost_line:-no leak summary}; definitely lost records from the package: $ours"
  if ! grep -qF "CALL ENDED: $expected" "$log"; then
    echo "[$name] FAIL: expected the error \"$expected\"" >&2; status=1
  fi
  if [ -z "$lost_line" ]; then
    echo "[$name] FAIL: valgrind did not report" >&2; tail -20 "$log" >&2; status=1
  elif [ "$ours" -ne 0 ]; then
    echo "[$name] FAIL: definitely lost blocks allocated by the package:" >&2
    grep -A30 'are definitely lost' "$log" >&2
    status=1
  fi
}

# run_ulimit <name> <script> <expected error> <limit in kB> [script arguments]
run_ulimit() {
  local name="$1" script="$2" expected="$3" limit_kb="$4" log="$work/$1.log"
  shift 4
  bash -c "ulimit -v $limit_kb && exec Rscript --vanilla '$work/$script.R' $*" > "$log" 2>&1
  local ended
  ended="$(grep -m1 '^CALL ENDED:' "$log" || true)"
  echo "[$name] ulimit -v $limit_kb: ${ended:-no CALL ENDED line}"
  if ! grep -qF "CALL ENDED: $expected" "$log"; then
    echo "[$name] FAIL: expected an error starting \"$expected\"" >&2; tail -20 "$log" >&2
    status=1
  fi
}

# work: 1.3 TB of interval table; result: 40 orderings under a 150 MB cap,
# reached in ordering 18 or so; ulimit-work: 3.2 GB of interval table under
# 2 GB; ulimit-result: 1000 orderings, 8 GB of results.
run_valgrind work work "Tavi could not allocate work memory for 3 groups of up to 400000 observations" 400000
run_valgrind result result "vector memory exhausted (limit reached?)" 40 150
run_valgrind expand expand "vector memory exhausted (limit reached?)"
run_ulimit ulimit-work work "Tavi could not allocate work memory for 3 groups of up to 20000 observations" 2000000 20000
run_ulimit ulimit-result result "cannot allocate vector of size 7.6 Mb" 2000000 1000

if [ "$status" -eq 0 ]; then echo "alloc-failure.sh: all failures ended in R errors, nothing of the package lost"
else echo "alloc-failure.sh: FAILED" >&2; fi
exit "$status"
