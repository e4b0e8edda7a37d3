#!/usr/bin/env bash
# Runs the stages of `make test` side by side (make -k -jJOBS over
# stage-NAME targets, each through tools/stage.sh), then prints which
# passed and the test counts: the C++ suite as its plain build counted it
# and the R suite as its sanitized run counted it. Fails if any stage
# failed. Every compiler job of every stage takes its turn from the one
# job server of that make, so no more than JOBS run at once.
# Usage: tools/run-stages.sh BUILD JOBS STAGE...  (MAKE names the make to run)
set -uo pipefail

build=$1
jobs=$2
shift 2
mkdir -p "$build"
for stage in "$@"; do rm -f "$build/$stage.status"; done

start=$(date +%s)
"${MAKE:-make}" --no-print-directory -k -j"$jobs" "${@/#/stage-}"
elapsed=$(($(date +%s) - start))

passed=()
failed=()
for stage in "$@"; do
    if [ "$(cat "$build/$stage.status" 2>/dev/null)" = passed ]; then
        passed+=("$stage")
    else
        failed+=("$stage")
    fi
done
echo "== make test: ${#passed[@]} of $# stages passed in ${elapsed}s (${jobs} jobs)${failed[*]:+; FAILED: ${failed[*]}}"

# One closing line over both suites, each counted once, from this run's logs.
closing() {
    case " $stages " in *" $1 "*) grep -E "$2" "$build/$1.log" 2>/dev/null | tail -n 1 ;; esac
}
stages="$*"
cpp=$(closing cpptest '^[0-9]+% tests passed')
r=$(closing rtest-san '^[0-9]+ passed, [0-9]+ failed')
if [ -n "$cpp" ] && [ -n "$r" ]; then
    read -r cpp_failed cpp_total < <(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<< "$cpp")
    read -r r_passed r_failed < <(sed -E 's/^([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<< "$r")
    echo "tests: $((cpp_total - cpp_failed + r_passed)) passed, $((cpp_failed + r_failed)) failed"
fi
[ ${#failed[@]} -eq 0 ]
