#!/usr/bin/env bash
# The release commands against floors measured in the same hyperfine run:
#  - release list (text and --json) over 10,000 generated releases, against a plain 8-thread
#    read of the same release files (read_bench DATA_ROOT 8 releases);
#  - release create with one build script that writes 100 artifacts of 1 MiB, against a shell
#    script that runs the same build and sha256sum over the artifacts.
# Each comparison is one hyperfine run of the floor and kelvo, repeated ROUNDS times (a busy
# machine shifts between runs, not within one); prints every round's mean times and ratio
# kelvo / floor, then the median ratio.
#
# Usage: bench/release_bench.sh [BUILD_DIR] [list|create|all] [ROUNDS]
#   BUILD_DIR defaults to build-bench, configured with -DKELVO_BENCH=ON so that it holds kelvo
#   and read_bench; both parts run unless one is named; ROUNDS defaults to 3. Needs hyperfine,
#   jq, python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/ratio.sh"
build="$(realpath "${1:-$here/../build-bench}")"
kelvo="$build/kelvo"
read_bench="$build/read_bench"
only="${2:-all}"
rounds="${3:-3}"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), rounds: $rounds"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
json="$dir/result.json"

# release list at 10,000 releases
if [ "$only" != create ]; then
  mkdir "$dir/list"
  python3 "$here/gen_releases.py" -n 10000 "$dir/list"
  (
    cd "$dir/list"
    for args in "release list" "release list --json"; do
      compare "$args, 10000 releases" -N --warmup 3 --min-runs 30 \
        -n read "$read_bench .brelt 8 releases" \
        -n kelvo "$kelvo $args"
    done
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
compare "release create, 100 artifacts of 1 MiB" -N --warmup 2 --min-runs 10 \
  -n shell "./floor.sh" \
  -n kelvo "$kelvo release create v1.0 --notes notes.md"
# The build really ran and every artifact is in the notes.
test "$(grep -c '  artifact-' .brelt/releases/v1.0.md)" = 100
