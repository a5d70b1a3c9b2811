#!/usr/bin/env bash
# `kelvo merge` of a branch that passes, on a repository of 20,000 files, against a floor
# measured in the same hyperfine run: a shell script that runs the same git commands by hand
# (worktree add, apply --check, apply, add -A, commit, worktree remove). Prints both mean
# times and the ratio kelvo / floor.
#
# Usage: bench/merge_bench.sh [BUILD_DIR]   (default build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/ratio.sh"
build="$(realpath "${1:-$here/../build}")"
kelvo="$build/kelvo"
echo "cores: $(nproc)"

work="$(mktemp -d)"
trap 'git -C "$work/repo" worktree prune 2>/dev/null; rm -rf "$work"' EXIT
json="$work/result.json"
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"

mkdir "$work/repo"
cd "$work/repo"
git init -q -b main
git config user.name bench
git config user.email bench@example.com
write_20000_files
mkdir .brelt
git add -A && git commit -q -m base
git checkout -q -b feat && echo changed > d100/f050.txt && git commit -q -am feat
git checkout -q main
git format-patch main..feat --stdout > "$work/patch.diff"
"$kelvo" merge feat | grep -q '^merged '
rm -rf .brelt/merges

cat > "$work/by_hand.sh" <<SH
#!/bin/sh
set -e
git worktree add -q --detach "$work/wt" main 2>/dev/null
cd "$work/wt"
git apply --check "$work/patch.diff"
git apply "$work/patch.diff"
git add -A
git -c core.hooksPath=/dev/null commit -q --no-verify --no-gpg-sign -m "merge by hand"
cd "$work/repo"
git worktree remove --force "$work/wt"
SH
chmod +x "$work/by_hand.sh"
hyperfine --warmup 2 --min-runs 10 --export-json "$json" \
  --prepare "rm -rf .brelt/merges" \
  -n by-hand "$work/by_hand.sh" \
  -n kelvo "$kelvo merge feat >/dev/null" >/dev/null
ratio "merge of a branch, 20000 files" "$json"
