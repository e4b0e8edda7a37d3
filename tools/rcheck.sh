#!/usr/bin/env bash
# R CMD build (the vignette included), then R CMD check --as-cran on the
# tarball, offline; the check builds the vignette again.
# Fails on any WARNING or ERROR, and on any compiler warning in the install
# log (the check itself lets some through, such as deprecation warnings from
# headers of other packages); NOTEs are printed but allowed.
# Usage: tools/rcheck.sh OUTDIR  (run from the package root)
set -euo pipefail

root=$(pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
rm -rf "$out"/qorvel.Rcheck "$out"/qorvel_*.tar.gz "$out"/repo "$out"/source

# An empty local repository stands in for CRAN, so no check reaches for
# the network; the incoming checks still run against it.
mkdir -p "$out/repo/src/contrib"
: > "$out/repo/src/contrib/PACKAGES"
gzip -c < "$out/repo/src/contrib/PACKAGES" > "$out/repo/src/contrib/PACKAGES.gz"
cat > "$out/Rprofile" <<PROFILE
options(repos = c(CRAN = "file://$out/repo"))
PROFILE

# CRAN compiles with warnings on; the check reports them as WARNINGs.
# No -g: debug information alone takes the library over the installed-size
# threshold, and stripping instead would hide the symbols the check reads.
cat > "$out/Makevars" <<'MAKEVARS'
CFLAGS = -O2 -Wall -pedantic
CXXFLAGS = -O2 -Wall -pedantic
CXX17FLAGS = -O2 -Wall -pedantic
MAKEVARS

export R_PROFILE_USER="$out/Rprofile"
export R_MAKEVARS_USER="$out/Makevars"
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
# The future-timestamp check asks a web clock, which is out of reach here;
# this keeps the check but trusts the local clock.
export _R_CHECK_SYSTEM_CLOCK_=FALSE
# msm is suggested only for the benchmarks and the vignette's comparison with
# a continuous-time fit (skipped without it); the check does not insist on it.
export _R_CHECK_FORCE_SUGGESTS_=false
. "$root/tools/jobs.sh"

# Built from a copy without build/: other stages write there while this one
# runs, and R CMD build copies the tree before it applies .Rbuildignore.
rm -rf "$out/source" && mkdir -p "$out/source/qorvel"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$out/source/qorvel" -xf -
find "$out/source/qorvel/src" \( -name '*.o' -o -name '*.so' \) -delete

cd "$out"
R CMD build "$out/source/qorvel"
tarball=$(ls qorvel_*.tar.gz)
R CMD check --as-cran --no-manual "$tarball" || true

log=qorvel.Rcheck/00check.log
if [ ! -f "$log" ]; then
    echo "rcheck: no check log was written" >&2
    exit 1
fi

# Print each NOTE with its details: from its line to the next item.
awk '/^\* / { show = / NOTE$/ } show' "$log"

status=$(grep '^Status:' "$log" || true)
echo "rcheck: ${status:-no status line}"
fail=0
if [ -z "$status" ] || [[ "$status" == *WARNING* ]] || [[ "$status" == *ERROR* ]]; then
    fail=1
fi
# R reports an unbalanced PROTECT only on stderr, which the tests do not see.
if grep -rl "stack imbalance" qorvel.Rcheck --include='*.Rout*' 2>/dev/null; then
    echo "rcheck: 'stack imbalance' found in the test output above" >&2
    fail=1
fi
install_log=qorvel.Rcheck/00install.out
warnings=$(grep -c "warning:" "$install_log" 2>/dev/null || true)
if [ "${warnings:-0}" -gt 0 ]; then
    grep -B2 -A6 "warning:" "$install_log" | head -n 60 >&2
    echo "rcheck: $warnings compiler warning(s) in $out/$install_log" >&2
    fail=1
fi
if [ "$fail" -ne 0 ]; then
    grep -E '(WARNING|ERROR)$' "$log" >&2 || true
    echo "rcheck: FAILED; see $out/$log" >&2
    exit 1
fi
