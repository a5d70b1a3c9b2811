#!/usr/bin/env bash
# The issue commands against `cat` of the same issue files, at 10,000 and 100,000 issues of
# about 1 KB: issue list (text, --json, --search), issue view and issue create. Prints each
# command's time as a ratio of cat's, measured in the same hyperfine run, and its peak RSS.
#
# Usage: bench/issue_bench.sh [KELVO] [SIZES...]   (defaults: build/kelvo, 10000 100000)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelvo="$(realpath "${1:-$here/../build/kelvo}")"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
echo "cores: $(nproc)"
for n in "${sizes[@]}"; do
  dir="$(mktemp -d)"
  python3 "$here/gen_issues.py" -n "$n" "$dir"
  bytes=$(find "$dir/.brelt/issues" -name issue.md -print0 | du -cb --files0-from=- | tail -1 | cut -f1)
  echo "== $n issues, $bytes bytes of issue files"
  for cmd in "issue list" "issue list --json" "issue list --search parser" \
             "issue view $((n / 2))" "issue create --title bench"; do
    echo "-- kelvo $cmd"
    # shellcheck disable=SC2086
    "$here/vs_cat.sh" -d "$dir" "$kelvo" $cmd | grep -E "ratio|mean|peak"
  done
  rm -rf "$dir"
done
