#!/usr/bin/env bash
# Line coverage of the daemon's sources: builds the coverage preset (build-coverage), runs
# the tests there (all of them; pass "-L unit" for the broker-free tier only) and writes
# build-coverage/coverage/index.html plus a summary on stdout. Start the broker first
# (scripts/broker.sh start) when running the broker tier.
#   scripts/coverage.sh [ctest arguments...]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-coverage
cd "$repo"
cmake --preset coverage >/dev/null
cmake --build --preset coverage
# Counters add up across runs; start from zero.
find "$build" -name '*.gcda' -delete
ctest --preset coverage "$@" || echo "some tests failed; the report covers what ran" >&2
mkdir -p "$build/coverage"
gcovr --root "$repo" --object-directory "$build" --filter "$repo/src/" \
    --exclude-unreachable-branches --print-summary \
    --html-details "$build/coverage/index.html"
echo "report: $build/coverage/index.html"
