#!/usr/bin/env bash
# The issue commands against `cat` of the same issue files, at 10,000 and 100,000 issues of
# about 1 KB: issue list (text, --json, --search), issue view and issue create. For each
# command: its mean time as a ratio of cat's, both measured in the same hyperfine run, and
# its peak RSS next to the bytes of the issue files.
#
# The floor is `xargs -0 cat` over a prepared list of the files, since 100,000 paths do not
# fit on one command line; at 10,000 it costs about the same as `cat .brelt/issues/*/issue.md`
# (bench/vs_cat.sh), which it replaces here.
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
  trap 'rm -rf "$dir"' EXIT
  python3 "$here/gen_issues.py" -n "$n" "$dir"
  cd "$dir"
  find .brelt/issues -name issue.md -print0 > files.list
  bytes=$(xargs -0 cat < files.list | wc -c)
  echo "== $n issues, $bytes bytes of issue files"
  for cmd in "issue list" "issue list --json" "issue list --search parser" \
             "issue view $((n / 2))" "issue create --title bench"; do
    json="$(mktemp)"
    hyperfine --warmup 3 --min-runs 15 --export-json "$json" \
      -n cat "xargs -0 cat < files.list >/dev/null" \
      -n kelvo "$kelvo $cmd >/dev/null" >/dev/null
    # shellcheck disable=SC2086
    rss=$(/usr/bin/time -f "%M" "$kelvo" $cmd 2>&1 >/dev/null | tail -1)
    jq -r --arg cmd "$cmd" --arg rss "$rss" --arg bytes "$bytes" '.results as $r |
      "kelvo \($cmd): \($r[1].mean * 1000 | . * 10 | round / 10) ms, cat \($r[0].mean * 1000 | . * 10 | round / 10) ms, ratio \($r[1].mean / $r[0].mean | . * 1000 | round / 1000), peak RSS \($rss | tonumber / 1024 | round) MiB = \(($rss | tonumber) * 1024 / ($bytes | tonumber) | . * 100 | round / 100) x the files"' "$json"
    rm -f "$json"
  done
  cd - >/dev/null
  rm -rf "$dir"
  trap - EXIT
done
