#!/usr/bin/env bash
# Runs the R tests against a build of the package instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer. Debian's R is not built
# with sanitizers, so the runtime is preloaded into the R binary only (not
# into the shell tools R's scripts run, which would give false reports).
# Any sanitizer report, failed test or "stack imbalance" fails the run.
# Usage: tools/rtest-san.sh OUTDIR  (run from the package root)
set -euo pipefail

root=$(pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
rm -rf "$out/lib" "$out/pkg" "$out"/*.log
mkdir -p "$out/lib"

runtime=$(gcc -print-file-name=libasan.so)
cat > "$out/Makevars" <<'MAKEVARS'
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CC = gcc $(SAN)
CXX = g++ $(SAN)
CXX11 = g++ $(SAN)
CXX14 = g++ $(SAN)
CXX17 = g++ $(SAN)
CFLAGS = -g -O1 -Wall -pedantic
CXXFLAGS = -g -O1 -Wall -pedantic
CXX17FLAGS = -g -O1 -Wall -pedantic
MAKEVARS

# Build from a copy, so that no object files land in the work tree.
mkdir -p "$out/pkg"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$out/pkg" -xf -
find "$out/pkg/src" \( -name '*.o' -o -name '*.so' \) -delete
. "$root/tools/jobs.sh"
LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0 R_MAKEVARS_USER="$out/Makevars" \
    R CMD INSTALL --preclean --no-test-load --library="$out/lib" "$out/pkg" \
    > "$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }

cat > "$out/R-san" <<WRAPPER
#!/usr/bin/env bash
export R_HOME=\$(R RHOME)
. "\$R_HOME/etc/ldpaths"
export R_SHARE_DIR=/usr/share/R/share R_INCLUDE_DIR=/usr/share/R/include R_DOC_DIR=/usr/share/R/doc
LD_PRELOAD="$runtime" exec "\$R_HOME/bin/exec/R" "\$@"
WRAPPER
chmod +x "$out/R-san"

cd "$out/pkg/tests"
status=0
R_LIBS="$out/lib" QORVEL_GCTORTURE=1 \
    ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=23 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/R-san" --vanilla --no-echo -f testthat.R > "$out/tests.log" 2>&1 || status=$?
cat "$out/tests.log"
if grep -qE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$out/tests.log"; then
    echo "rtest-san: sanitizer report above" >&2
    status=1
fi
if grep -q "stack imbalance" "$out/tests.log"; then
    echo "rtest-san: 'stack imbalance' in the test output above" >&2
    status=1
fi
exit $status
