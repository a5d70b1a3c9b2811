#!/usr/bin/env bash
# The release commands against floors measured in the same hyperfine run:
#  - release list over 10,000 generated releases, against a plain 8-thread read of the same
#    release files (build-bench/read_bench DATA_ROOT 8 releases);
#  - release create with one build script that writes 100 artifacts of 1 MiB, against a shell
#    script that runs the same build and sha256sum over the artifacts.
# Prints each command's mean and median and its ratio to the floor.
#
# Usage: bench/release_bench.sh [BUILD_DIR] [list|create]   (default build-bench, configured
#        with -DKELVO_BENCH=ON so that it holds kelvo and read_bench; needs hyperfine, jq,
#        python3; both parts run unless one is named)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build-bench}")"
kelvo="$build/kelvo"
read_bench="$build/read_bench"
only="${2:-}"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"

report() {
  jq -r --arg what "$1" '.results as $r |
    "\($what): floor mean \($r[0].mean * 1000 | . * 10 | round / 10) ms, kelvo mean \($r[1].mean * 1000 | . * 10 | round / 10) ms, ratio (mean) \($r[1].mean / $r[0].mean | . * 1000 | round / 1000), ratio (median) \($r[1].median / $r[0].median | . * 1000 | round / 1000)"' "$2"
}

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
json="$dir/result.json"

# release list at 10,000 releases
if [ "$only" != create ]; then
mkdir "$dir/list"
python3 "$here/gen_releases.py" -n 10000 "$dir/list"
(
  cd "$dir/list"
  hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
    -n read "$read_bench .brelt 8 releases >/dev/null" \
    -n kelvo "$kelvo release list >/dev/null" >/dev/null
  report "release list, 10000 releases" "$json"
  hyperfine --warmup 3 --min-runs 20 --export-json "$json" \
    -n read "$read_bench .brelt 8 releases >/dev/null" \
    -n kelvo "$kelvo release list --json >/dev/null" >/dev/null
  report "release list --json, 10000 releases" "$json"
)
fi
[ "$only" = list ] && exit 0

# release create with 100 artifacts of 1 MiB
mkdir -p "$dir/create/.brelt/releases/build"
cd "$dir/create"
cat > .brelt/releases/build/build.sh <<'SCRIPT'
#!/bin/sh
i=0
while [ $i -lt 100 ]; do
  head -c 1048576 /dev/urandom > "$OUT/artifact-$i.bin"
  i=$((i + 1))
done
SCRIPT
chmod +x .brelt/releases/build/build.sh
git init -q && git -c user.email=b@e -c user.name=bench commit -q --allow-empty -m bench
echo "Release notes." > notes.md
cat > floor.sh <<'SCRIPT'
#!/bin/sh
export VERSION=v1.0 OUT="$PWD/floor-out"
mkdir -p "$OUT"
.brelt/releases/build/build.sh
cd "$OUT" && sha256sum artifact-*.bin > ../floor.sums
SCRIPT
chmod +x floor.sh
hyperfine --warmup 2 --min-runs 10 --export-json "$json" \
  -n shell "./floor.sh" \
  -n kelvo "$kelvo release create v1.0 --notes notes.md >/dev/null" >/dev/null
report "release create, 100 artifacts of 1 MiB" "$json"
