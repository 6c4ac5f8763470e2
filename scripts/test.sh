#!/usr/bin/env bash
# Installs the packages, builds, starts the local broker and runs every test.
#   BUILD_DIR    build folder (default build)
#   CMAKE_ARGS   extra configure arguments (e.g. -DZIZU_SANITIZE=ON)
#   CI=true      compiler warnings are errors (-DZIZU_WERROR=ON)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/install-deps.sh"
ci_args=()
if [ "${CI:-}" = true ]; then ci_args=(-DZIZU_WERROR=ON); fi
# shellcheck disable=SC2086
"$repo/scripts/build.sh" "${ci_args[@]}" ${CMAKE_ARGS:-}

started_broker=0
if ! "$repo/scripts/broker.sh" status >/dev/null 2>&1; then
    started_broker=1
fi
"$repo/scripts/broker.sh" start
cleanup() { [ "$started_broker" = 1 ] && "$repo/scripts/broker.sh" stop || true; }
trap cleanup EXIT

cd "${BUILD_DIR:-$repo/build}"
status=0
ctest --output-on-failure -j 2 --timeout 900 || status=$?
if [ "$status" != 0 ]; then
    # A long log may be cut short where it is shown: repeat what failed, and where, last.
    echo "=== what failed (Testing/Temporary/LastTest.log)"
    grep -E '^(FAIL!|   Loc: |XPASS)|ERROR: AddressSanitizer|runtime error:|LeakSanitizer' \
        Testing/Temporary/LastTest.log | tail -n 40 || true
fi
exit "$status"
