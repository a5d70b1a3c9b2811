#!/usr/bin/env bash
# `issue create` with 60,000 --label values (20,000 distinct, the rest repeats) against a
# plain `issue create`, both in one hyperfine run: prints time(many labels) / time(plain).
# Removing the repeats is one pass over the values, so the ratio stays small.
#
# Usage: bench/labels_bench.sh [KELVO] [COUNT]   (defaults: build/kelvo, 60000)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelvo="$(realpath "${1:-$here/../build/kelvo}")"
count="${2:-60000}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
# The values go through xargs, in one command: they do not fit in one shell command string.
for ((i = 0; i < count; i++)); do printf -- '--label\0l%d\0' $(((i * 7919) % 20000)); done \
  > labels.list
json="$(mktemp)"
hyperfine --warmup 3 --min-runs 10 --export-json "$json" \
  -n plain "$kelvo issue create --title t >/dev/null" \
  -n labels "xargs -0 -s 1500000 -x -a labels.list $kelvo issue create --title t >/dev/null" >/dev/null
jq -r --arg count "$count" '.results as $r |
  "issue create with \($count) labels: \($r[1].mean * 1000 | . * 10 | round / 10) ms, plain \($r[0].mean * 1000 | . * 10 | round / 10) ms, ratio \($r[1].mean / $r[0].mean | . * 100 | round / 100)"' "$json"
rm -f "$json"
