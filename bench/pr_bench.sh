#!/usr/bin/env bash
# The pull-request commands against floors measured in the same hyperfine run:
#   1. `pr list` (text and --json) over 10,000 pull requests, against a plain 8-thread read of
#      the same pr.md files (read_bench);
#   2. `pr merge` on a repository of 20,000 files, against a shell script that runs the same
#      git commands by hand (worktree add, apply --check, worktree remove);
#   3. `pr merge` of an already-landed patch among 10,000 merge records, against the plain
#      8-thread read of the records.
# Prints each mean time and the ratio kelvo / floor.
#
# Usage: bench/pr_bench.sh [BUILD_DIR]   (default build-bench, configured with -DKELVO_BENCH=ON)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build-bench}")"
kelvo="$build/kelvo"
read_bench="$build/read_bench"
echo "cores: $(nproc)"

ratio() {  # NAME JSON: the two results of one hyperfine run, floor first
  jq -r --arg name "$1" '.results as $r |
    "\($name): kelvo \($r[1].mean * 1000 | . * 10 | round / 10) ms, floor \($r[0].mean * 1000 | . * 10 | round / 10) ms, ratio \($r[1].mean / $r[0].mean | . * 1000 | round / 1000)"' "$2"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$work/result.json"
git_q() { git -c user.name=bench -c user.email=bench@example.com "$@"; }

# 1. pr list
mkdir "$work/list"
python3 "$here/gen_prs.py" -n 10000 "$work/list"
cd "$work/list"
for args in "pr list" "pr list --json"; do
  hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
    -n read "$read_bench .brelt 8 prs pr.md >/dev/null" \
    -n kelvo "$kelvo $args >/dev/null" >/dev/null
  ratio "$args, 10000 pull requests" "$json"
done

# 2. pr merge on 20,000 files
mkdir "$work/repo"
cd "$work/repo"
git init -q -b main
python3 - <<'PY'
import os
for d in range(200):
    os.mkdir(f"d{d:03}")
    for f in range(100):
        with open(f"d{d:03}/f{f:03}.txt", "w") as out:
            out.write(f"file {d} {f}\n")
PY
git add -A && git_q commit -q -m base
git checkout -q -b feat && echo changed > d100/f050.txt && git_q commit -q -am feat
git checkout -q main
"$kelvo" pr create --base main --head feat >/dev/null
id="$(ls .brelt/prs)"
cp ".brelt/prs/$id/pr.md" "$work/pr.md.saved"
cp ".brelt/prs/$id/patch.diff" "$work/patch.diff"
cat > "$work/by_hand.sh" <<SH
#!/bin/sh
git worktree add -q --detach "$work/wt" main 2>/dev/null
(cd "$work/wt" && git apply --check "$work/patch.diff")
git worktree remove --force "$work/wt"
SH
chmod +x "$work/by_hand.sh"
hyperfine --warmup 2 --min-runs 10 --export-json "$json" \
  --prepare "cp '$work/pr.md.saved' '.brelt/prs/$id/pr.md'; rm -rf .brelt/merges" \
  -n by-hand "$work/by_hand.sh" \
  -n kelvo "$kelvo pr merge 1 >/dev/null" >/dev/null
ratio "pr merge, 20000 files" "$json"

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
hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
  -n read "$read_bench .brelt 8 merges - >/dev/null" \
  -n kelvo "$kelvo pr merge 1 >/dev/null" >/dev/null
ratio "pr merge, landed, 10000 merge records" "$json"
