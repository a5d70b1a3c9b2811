#!/usr/bin/env bash
# The lists through --jq against the same list piped into one jq, both in one hyperfine run:
# `issue list --json --jq .title` over 10,000 issues of about 1 KB against
# `issue list --json | jq .title`, and the same for task list (10,000 tasks) and ci list
# (10,000 runs) with `.title` and `.run`. Each line prints kelvo's mean, the pipe's and the
# ratio kelvo / pipe; the median of ROUNDS such runs closes each list (default 3).
#
# Usage: bench/jq_bench.sh [KELVO] [ROUNDS]   (defaults: build/kelvo, 3; needs hyperfine, jq
#        and python3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/ratio.sh"
kelvo="$(realpath "${1:-$here/../build/kelvo}")"
rounds="${2:-3}"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), $(jq --version)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$work/result.json"
python3 "$here/gen_issues.py" -n 10000 "$work" >/dev/null
python3 "$here/gen_tasks.py" -n 10000 "$work" >/dev/null
python3 "$here/gen_ci_runs.py" -n 10000 "$work" >/dev/null
cd "$work"

for list in "issue list .title" "task list .title" "ci list .run"; do
  set -- $list
  cmd="$kelvo $1 $2 --json"
  # Both print the same bytes, or the ratio means nothing.
  cmp <($cmd --jq "$3") <($cmd | jq "$3")
  compare "$1 $2 --json --jq $3 ($($cmd | wc -l) records) vs | jq" \
    --warmup 3 --min-runs 15 \
    -n pipe "$cmd | jq $3 >/dev/null" \
    -n kelvo "$cmd --jq $3 >/dev/null"
done
