#!/usr/bin/env bash
# Formats the C++ sources with .clang-format.
#   scripts/format.sh            rewrites the files in place
#   scripts/format.sh --check    changes nothing; lists the files that are not formatted and
#                                exits non-zero when there is one
#   scripts/format.sh [--check] FILE...   only these files
# CLANG_FORMAT names the binary (default clang-format).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
clang_format=${CLANG_FORMAT:-clang-format}

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

if [ "$check" = 0 ]; then
    "$clang_format" -i --style=file "${files[@]}"
    exit 0
fi

unformatted=0
for file in "${files[@]}"; do
    if ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "$file"
        unformatted=$((unformatted + 1))
    fi
done
if [ "$unformatted" -gt 0 ]; then
    echo "$unformatted file(s) not formatted; scripts/format.sh rewrites them" >&2
    exit 1
fi
