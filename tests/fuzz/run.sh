#!/bin/bash
# Runs every fuzz target built in BUILD: `run.sh BUILD short` for a fixed number of inputs each (make
# test), `run.sh BUILD long` for FUZZ_SECONDS each with a corpus kept in BUILD (make fuzz).
# A fault leaves its input in BUILD/fuzz-artifacts/ and fails the run.
set -euo pipefail
build=$1
mode=${2:-short}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/fuzz-artifacts"
status=0
for exe in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] || continue
    name=${exe##*/fuzz_}
    seeds=$here/corpus/$name
    if [ "$mode" = long ]; then
        corpus=$build/fuzz-corpus/$name
        mkdir -p "$corpus"
        limits=(-max_total_time="${FUZZ_SECONDS:-600}")
    else
        corpus=$(mktemp -d)
        limits=(-runs="${FUZZ_RUNS:-30000}")
    fi
    echo "fuzz $name: ${limits[*]}"
    if ! "$exe" "${limits[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "$seeds" 2>"$build/fuzz-$name.log"; then
        echo "fuzz $name FAILED: see $build/fuzz-$name.log and $build/fuzz-artifacts/" >&2
        tail -40 "$build/fuzz-$name.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$name.log" || true
    fi
    [ "$mode" = long ] || rm -rf "$corpus"
done
exit $status
