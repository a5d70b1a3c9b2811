#!/usr/bin/env bash
# The pull-request commands against floors measured in the same hyperfine run:
#   1. `pr list` (text and --json) over 10,000 pull requests, against a plain 8-thread read of
#      the same pr.md files (read_bench);
#   2. `pr merge` on a repository of 20,000 files, against a shell script that runs the same
#      git commands by hand (worktree add, apply --check, worktree remove);
#   3. `pr merge` of an already-landed patch among 10,000 merge records, against the plain
#      8-thread read of the records.
# Each comparison is one hyperfine run of the floor and kelvo, repeated ROUNDS times (a busy
# machine shifts between runs, not within one); prints every round's mean times and ratio
# kelvo / floor, then the median ratio.
#
# Usage: bench/pr_bench.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR defaults to build-bench, configured with -DKELVO_BENCH=ON; ROUNDS to 3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/ratio.sh"
build="$(realpath "${1:-$here/../build-bench}")"
kelvo="$build/kelvo"
read_bench="$build/read_bench"
rounds="${2:-3}"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$work/result.json"
git_q() { git -c user.name=bench -c user.email=bench@example.com "$@"; }

# 1. pr list
mkdir "$work/list"
python3 "$here/gen_prs.py" -n 10000 "$work/list"
cd "$work/list"
for args in "pr list" "pr list --json"; do
  compare "$args, 10000 pull requests" -N --warmup 3 --min-runs 30 \
    -n read "$read_bench .brelt 8 prs pr.md" \
    -n kelvo "$kelvo $args"
done

# 2. pr merge on 20,000 files
mkdir "$work/repo"
cd "$work/repo"
git init -q -b main
write_20000_files
git add -A && git_q commit -q -m base
git checkout -q -b feat && echo changed > d100/f050.txt && git_q commit -q -am feat
git checkout -q main
"$kelvo" pr create --base main --head feat >/dev/null
id="$(ls .brelt/prs)"
cp ".brelt/prs/$id/pr.md" "$work/pr.md.saved"
cp ".brelt/prs/$id/patch.diff" "$work/patch.diff"
cat > "$work/by_hand.sh" <<SH
#!/bin/sh
set -e
git worktree add -q --detach "$work/wt" main
(cd "$work/wt" && git apply --check "$work/patch.diff")
git worktree remove --force "$work/wt"
SH
chmod +x "$work/by_hand.sh"
"$work/by_hand.sh"
# A gate takes seconds, long enough for the machine's load to change between hyperfine's
# blocks of runs: many short rounds, floor and kelvo side by side, and the median of their
# ratios.
N=$((rounds * 4)) compare "pr merge, 20000 files" --warmup 1 --runs 2 \
  --prepare "cp '$work/pr.md.saved' '.brelt/prs/$id/pr.md'; rm -rf .brelt/merges" \
  -n by-hand "$work/by_hand.sh" \
  -n kelvo "$kelvo pr merge 1"
[ "$(git worktree list | wc -l)" = 1 ]

# 3. pr merge of a landed patch among 10,000 merge records
mkdir "$work/landed"
cd "$work/landed"
git init -q -b main
python3 "$here/gen_prs.py" -n 1 --merges 10000 "$work/landed"
id="$(ls .brelt/prs)"
sed -i 's/^state: .*/state: merged/' ".brelt/prs/$id/pr.md"
identity="$(git patch-id --stable < ".brelt/prs/$id/patch.diff" | cut -d' ' -f1)"
# The match goes into the record listed last, so that every record is read.
last="$(python3 -c 'import os; print(os.listdir(".brelt/merges")[-1])')"
sed -i "s/^patch: .*/patch: $identity/" ".brelt/merges/$last"
[ "$("$kelvo" pr merge 1 | cut -d' ' -f1-2)" = "already landed:" ]
compare "pr merge, landed, 10000 merge records" -N --warmup 3 --min-runs 20 \
  -n read "$read_bench .brelt 8 merges -" \
  -n kelvo "$kelvo pr merge 1"
