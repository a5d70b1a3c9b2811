#!/usr/bin/env bash
# The CI commands against floors measured in the same hyperfine run:
#   1. `ci run` of 100 steps that each print one line, against a shell loop that runs the same
#      steps and writes each one's output to its log file (kelvo also rewrites and flushes the
#      summary after every step, and flushes every log);
#   2. `ci list` (text and --json) over 10,000 runs, against a plain 8-thread read of the same
#      summary.md files (read_bench).
# Prints each mean time and the ratio kelvo / floor.
#
# Usage: bench/ci_bench.sh [BUILD_DIR]   (default build-bench, configured with -DKELVO_BENCH=ON)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/ratio.sh"
build="$(realpath "${1:-$here/../build-bench}")"
kelvo="$build/kelvo"
read_bench="$build/read_bench"
echo "cores: $(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
json="$work/result.json"

# 1. ci run, 100 steps
mkdir -p "$work/run/.brelt/ci/steps"
cd "$work/run"
for i in $(seq -w 0 99); do
  printf '#!/bin/sh\necho step %s\n' "$i" > ".brelt/ci/steps/s$i.sh"
  chmod +x ".brelt/ci/steps/s$i.sh"
done
cat > "$work/loop.sh" <<'SH'
#!/bin/sh
mkdir -p logs
for s in .brelt/ci/steps/*; do
  "$s" > "logs/${s##*/}.log" 2>&1
done
SH
chmod +x "$work/loop.sh"
[ "$("$kelvo" ci run | cut -d' ' -f2)" = pass ]
hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
  --prepare 'rm -rf .brelt/ci/runs logs' \
  -n loop "$work/loop.sh" \
  -n kelvo "$kelvo ci run >/dev/null" >/dev/null
ratio "ci run, 100 steps" "$json"

# 2. ci list, 10,000 runs
mkdir "$work/list"
python3 "$here/gen_ci_runs.py" -n 10000 "$work/list"
cd "$work/list"
[ "$("$kelvo" ci list | wc -l)" = 10000 ]
for args in "ci list" "ci list --json"; do
  hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
    -n read "$read_bench .brelt 8 ci/runs summary.md >/dev/null" \
    -n kelvo "$kelvo $args >/dev/null" >/dev/null
  ratio "$args, 10000 runs" "$json"
done
