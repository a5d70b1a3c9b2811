#!/usr/bin/env bash
# Times a command against the floor of `cat` reading the same issue files, both in one
# hyperfine run, and prints time(command) / time(cat). Also prints the command's peak RSS.
#
# Usage: bench/vs_cat.sh [-n N] [-d DIR] COMMAND [ARGS...]
#   -n N    issues to generate when DIR is not given (default 10000)
#   -d DIR  an existing directory holding .brelt/issues (default: a fresh temp dir)
# The command runs in DIR, so `kelvo issue view 1` or `build/number_bench .brelt` work.
# Example (cmake -DKELVO_BENCH=ON): bench/vs_cat.sh build/number_bench .brelt
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
n=10000
dir=""
while getopts "n:d:" opt; do
  case $opt in
    n) n=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-n N] [-d DIR] COMMAND [ARGS...]" >&2; exit 2; }

# The command runs in DIR: a relative path to the program is taken from here.
if [[ "$1" == */* && -e "$1" ]]; then
  prog="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  shift
  set -- "$prog" "$@"
fi
if [ -z "$dir" ]; then
  dir="$(mktemp -d)"
  trap 'rm -rf "$dir"' EXIT
  python3 "$here/gen_issues.py" -n "$n" "$dir"
fi
cd "$dir"
count=$(find .brelt/issues -mindepth 2 -maxdepth 2 -name issue.md | wc -l)
bytes=$(cat .brelt/issues/*/issue.md | wc -c)
echo "issues: $count files, $bytes bytes"

cmd="$(printf '%q ' "$@")"
json="$(mktemp)"
hyperfine --warmup 5 --min-runs 30 --export-json "$json" \
  -n cat "cat .brelt/issues/*/issue.md >/dev/null" \
  -n command "$cmd >/dev/null"
jq -r '.results as $r
  | "cat     mean \($r[0].mean * 1000 | . * 100 | round / 100) ms, median \($r[0].median * 1000 | . * 100 | round / 100) ms",
    "command mean \($r[1].mean * 1000 | . * 100 | round / 100) ms, median \($r[1].median * 1000 | . * 100 | round / 100) ms",
    "ratio (mean)   \($r[1].mean / $r[0].mean | . * 1000 | round / 1000)",
    "ratio (median) \($r[1].median / $r[0].median | . * 1000 | round / 1000)"' "$json"
rm -f "$json"
/usr/bin/time -f "peak RSS of command: %M KiB" "$@" >/dev/null
