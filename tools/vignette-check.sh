#!/usr/bin/env bash
# Builds the package tarball with its vignettes, installs it into a private
# library and checks that vignette() finds every vignette there, as an
# installation by `make demo` or the README's install line would.
# Usage: tools/vignette-check.sh BUILD  (run from the package root)
set -euo pipefail

root=$(pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
rm -rf "$build/tarball" "$build/lib"
mkdir -p "$build/tarball" "$build/lib"
. "$root/tools/jobs.sh"
(cd "$build/tarball" && R CMD build --no-manual "$root" > build.log 2>&1) ||
    { cat "$build/tarball/build.log"; exit 1; }
R CMD INSTALL --library="$build/lib" "$build"/tarball/qorvel_*.tar.gz > "$build/install.log" 2>&1 ||
    { cat "$build/install.log"; exit 1; }
expected=$(ls "$root"/vignettes/*.Rmd | wc -l)
R_LIBS="$build/lib" Rscript --vanilla -e "
  found <- vignette(package = 'qorvel', lib.loc = '$build/lib')\$results[, 'Item']
  cat('vignettes installed:', found, '\n')
  if (length(found) != $expected) stop('expected $expected vignettes, found ', length(found))
  v <- vignette('qorvel', package = 'qorvel', lib.loc = '$build/lib')
  if (!file.exists(file.path(v\$Dir, 'doc', v\$PDF))) stop('the vignette file is missing')
"
