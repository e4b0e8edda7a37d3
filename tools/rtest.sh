#!/usr/bin/env bash
# The quick R test loop: installs a plain build of the package into
# BUILD/rtest-lib (built from a copy in BUILD/rtest-src, so no object file
# lands in the work tree) and runs the R tests against it, all of them or
# the files whose names match FILTER (a regular expression, as testthat's
# filter). Closes with a plain "N passed, N failed" line.
# Usage: tools/rtest.sh BUILD [FILTER]  (run from the package root)
set -euo pipefail

root=$(pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
filter=${2:-}
lib="$build/rtest-lib"
src="$build/rtest-src"
rm -rf "$lib" "$src"
mkdir -p "$lib" "$src"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
find "$src/src" \( -name '*.o' -o -name '*.so' \) -delete

. "$root/tools/jobs.sh"
R CMD INSTALL --no-test-load --no-docs --no-multiarch --library="$lib" "$src" \
    > "$build/rtest-install.log" 2>&1 || { cat "$build/rtest-install.log"; exit 1; }

cd "$src/tests"
R_LIBS="$lib" QORVEL_TEST_FILTER="$filter" Rscript --vanilla testthat.R
