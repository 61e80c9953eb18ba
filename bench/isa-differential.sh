#!/usr/bin/env bash
# Runs the differential test against builds of the package that use the SSE2
# and the portable transitions instead of the ones this machine picks, so that
# every path is checked to give the baseline's bits. Each build goes into a
# temporary library from a copy of the sources; the checkout is not touched.
#
#   bash bench/isa-differential.sh [cases]     (default 5000 per path)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cases="${1:-5000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavi-isa.XXXXXX")"
trap 'rm -rf "$work"' EXIT
status=0
for isa in 1 0; do
  name=$([ "$isa" = 1 ] && echo sse2 || echo portable)
  mkdir -p "$work/$name/lib"
  (cd "$root" && git ls-files -z | tar --null -T - -cf - ) | tar -xf - -C "$work/$name"
  rm -f "$work/$name"/src/*.o "$work/$name"/src/*.so
  printf 'PKG_CPPFLAGS += -DTAVI_ISA_CAP=%s\n' "$isa" >> "$work/$name/src/Makevars"
  R CMD INSTALL -l "$work/$name/lib" "$work/$name" > "$work/$name/install.log" 2>&1 || {
    cat "$work/$name/install.log" >&2
    exit 1
  }
  echo "== $name transitions"
  R_LIBS="$work/$name/lib" Rscript "$root/bench/differential.R" --cases="$cases" || status=1
  # The merged runs and the structured search wherever they may run, so
  # that the panels they fall back to and feed are these kernels too.
  echo "== $name transitions, shortcuts at every size"
  TAVI_ENGINE_PATHS=eager R_LIBS="$work/$name/lib" Rscript "$root/bench/differential.R" \
    --cases="$cases" || status=1
done
exit $status
