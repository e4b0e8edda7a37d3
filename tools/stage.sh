#!/usr/bin/env bash
# Runs one stage of `make test` with all its output in BUILD/NAME.log and
# then reports it in one block: passed or FAILED, the time it took and the
# closing lines of its test runners; for a failed stage, the end of its log.
# Stages run side by side, so a block is printed whole under a lock.
# Usage: tools/stage.sh BUILD NAME COMMAND...
set -uo pipefail

build=$1
name=$2
shift 2
mkdir -p "$build"
log="$build/$name.log"
rm -f "$build/$name.status"

start=$(date +%s)
"$@" > "$log" 2>&1 < /dev/null
status=$?
elapsed=$(($(date +%s) - start))

report=$(mktemp)
trap 'rm -f "$report"' EXIT
{
    if [ "$status" -eq 0 ]; then
        echo "passed" > "$build/$name.status"
        echo "== $name: passed in ${elapsed}s"
    else
        echo "failed" > "$build/$name.status"
        echo "== $name: FAILED in ${elapsed}s (exit $status); the end of $log:"
        tail -n 150 "$log" | sed "s/^/$name| /"
    fi
    # The closing lines of ctest, of the R tests and of R CMD check.
    grep -E '^[0-9]+% tests passed|^[0-9]+ passed, [0-9]+ failed|^rcheck: ' "$log" |
        sed 's/^/   /'
} > "$report"
flock "$build/.report.lock" cat "$report"
exit "$status"
