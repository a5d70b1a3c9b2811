#!/usr/bin/env bash
# The listings against a plain 8-thread read of the same files (read_bench), each pair in one
# hyperfine run: task list at 10,000 tasks, wiki list at 1,000 pages, issue list and
# issue list --json at 100,000 issues (the last also with its peak RSS against the bytes of
# the issue files). Prints each command's mean and its ratio to the floor's.
#
# Usage: bench/listing_bench.sh [BUILD_DIR] [WHAT...]   (default build; WHAT among task wiki
#        issue json, default all). BUILD_DIR is configured with -DKELVO_BENCH=ON so that it
#        holds kelvo and read_bench; needs hyperfine, jq and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build}")"
shift || true
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(task wiki issue json)
kelvo="$build/kelvo"
read_bench="$build/read_bench"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
json="$dir/result.json"

# run NAME FLOOR COMMAND: both in one hyperfine run, the ratio of the means and medians.
run() {
  hyperfine --warmup 5 --min-runs 30 --export-json "$json" -N \
    -n floor "$2" -n kelvo "$3" >/dev/null 2>&1
  jq -r --arg what "$1" '.results as $r |
    "\($what): floor \($r[0].mean * 1000 | . * 100 | round / 100) ms, kelvo \($r[1].mean * 1000 | . * 100 | round / 100) ms, ratio (mean) \($r[1].mean / $r[0].mean | . * 1000 | round / 1000), ratio (median) \($r[1].median / $r[0].median | . * 1000 | round / 1000)"' "$json"
}

has() { [[ " ${what[*]} " == *" $1 "* ]]; }

if has task; then
  mkdir "$dir/tasks"
  python3 "$here/gen_tasks.py" -n 10000 "$dir/tasks"
  cd "$dir/tasks"
  run "task list, 10000 tasks" "$read_bench .brelt 8 tasks -" "$kelvo task list"
  run "task list --json, 10000 tasks" "$read_bench .brelt 8 tasks -" "$kelvo task list --json"
fi
if has wiki; then
  mkdir "$dir/wiki"
  python3 "$here/gen_wiki.py" -n 1000 "$dir/wiki"
  cd "$dir/wiki"
  run "wiki list, 1000 pages" "$read_bench .brelt 8 wiki **" "$kelvo wiki list"
fi
if has issue || has json; then
  mkdir "$dir/issues"
  python3 "$here/gen_issues.py" -n 100000 "$dir/issues"
  cd "$dir/issues"
  if has issue; then
    run "issue list, 100000 issues" "$read_bench .brelt 8" "$kelvo issue list"
  fi
  if has json; then
    run "issue list --json, 100000 issues" "$read_bench .brelt 8" "$kelvo issue list --json"
    bytes=$(find .brelt/issues -name issue.md -print0 | du -cb --files0-from=- | tail -1 | cut -f1)
    rss=$(/usr/bin/time -f "%M" "$kelvo" issue list --json 2>&1 >/dev/null | tail -1)
    echo "issue list --json peak RSS $((rss / 1024)) MiB, files $((bytes / 1048576)) MiB," \
      "$(echo "scale=2; $rss * 1024 / $bytes" | bc) x the files"
  fi
fi
