#!/bin/sh
# Builds the literal baseline and the ceiling loop, each as its own shared
# object, in a scratch directory (default: a fresh temporary one), and prints
# that directory. Nothing is written inside the checkout.
#
#   sh bench/build-baseline.sh [OUTDIR]
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
cp "$here/baseline/literal.cpp" "$here/ceiling.cpp" "$out/"
cd "$out"
for name in literal ceiling; do
  R CMD SHLIB -o "tavi_$name.so" "$name.cpp" >"build-$name.log" 2>&1 || {
    cat "build-$name.log" >&2
    exit 1
  }
done
echo "$out"
