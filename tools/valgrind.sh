#!/usr/bin/env bash
# Runs the R tests under valgrind against a plain build of the package:
# no invalid reads or writes and no definite leaks, error paths included.
# Usage: tools/valgrind.sh OUTDIR  (run from the package root)
set -euo pipefail

root=$(pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
rm -rf "$out/lib" "$out/pkg" "$out/logs"
mkdir -p "$out/lib" "$out/logs" "$out/pkg"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$out/pkg" -xf -
find "$out/pkg/src" \( -name '*.o' -o -name '*.so' \) -delete
. "$root/tools/jobs.sh"
R CMD INSTALL --library="$out/lib" "$out/pkg" > "$out/install.log" 2>&1 ||
    { cat "$out/install.log"; exit 1; }

cd "$out/pkg/tests"
status=0
R_LIBS="$out/lib" R -d "valgrind --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite --track-origins=yes --log-file=$out/logs/%p.log" \
    --vanilla --no-echo -f testthat.R > "$out/tests.log" 2>&1 || status=$?
cat "$out/tests.log"
for log in "$out"/logs/*.log; do
    # R's forks for system() calls leave logs that end at the exec.
    grep -q "ERROR SUMMARY" "$log" || continue
    if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
        echo "valgrind: errors in $log" >&2
        sed -n '/Invalid\|definitely lost\|uninitialised/,+12p' "$log" | head -60 >&2
        status=1
    fi
done
grep -h "ERROR SUMMARY" "$out"/logs/*.log | sort | uniq -c
exit $status
