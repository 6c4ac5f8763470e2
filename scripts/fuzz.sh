#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each of them.
#   scripts/fuzz.sh [seconds in total, default 60] [target...]
# The time is shared equally by the targets run (all of them by default). Exits non-zero
# when a target finds a crash, a hang or a leak; the input that caused it is kept in
# build-fuzz/artifacts/. Seeds come from tests/fuzz/corpus/<target>.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
duration=${1:-60}
shift || true
build=$repo/build-fuzz

all_targets=(fuzz_amqpframe fuzz_amqpclient fuzz_amqproundtrip)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi
per_target=$(( duration / ${#targets[@]} ))
[ "$per_target" -ge 1 ] || per_target=1

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DZIZU_FUZZ=ON -DZIZU_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]}"

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
    binary=$build/tests/fuzz/$target
    seeds=$repo/tests/fuzz/corpus/$target
    # New inputs go to a scratch corpus; the seeds in the checkout stay as they are.
    corpus=$(mktemp -d)
    echo "=== $target for ${per_target}s"
    if ! "$binary" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" "$seeds"; then
        echo "$target failed; see $build/artifacts" >&2
        status=1
    fi
    rm -rf "$corpus"
done
exit $status
