#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over our sources, with the compile commands of a build.
#   scripts/tidy.sh [FILE...]   default: every .cpp under src/, tools/ and tests/
#   BUILD_DIR   build folder holding compile_commands.json (default build); configure
#               it with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON (the presets do)
#   JOBS        parallel clang-tidy runs (default 2)
# Exits non-zero when any check fires.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
cd "$repo"
if [ ! -f "$build/compile_commands.json" ]; then
    echo "no $build/compile_commands.json: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
    exit 2
fi
# moc output must exist for the sources that include it.
cmake --build "$build" --target all -j "${JOBS:-2}" >/dev/null

if [ $# -gt 0 ]; then
    files=("$@")
else
    # Only sources the build compiles (the fuzzers need their own clang build).
    mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'tests/*.cpp' | grep -v '^tests/fuzz/')
fi
printf '%s\n' "${files[@]}" | xargs -P "${JOBS:-2}" -n 4 \
    clang-tidy -p "$build" --quiet 2> >(grep -v 'warnings generated' >&2)
