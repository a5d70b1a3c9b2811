# Shared by the benchmark scripts (sourced): the ratio of kelvo to its floor from hyperfine's
# JSON, one run or the median of several. `json` names the scratch file hyperfine writes.

# ratio NAME JSON: the two results of one hyperfine run, floor first.
ratio() {
  jq -r --arg name "$1" '.results as $r |
    "\($name): kelvo \($r[1].mean * 1000 | . * 10 | round / 10) ms, floor \($r[0].mean * 1000 | . * 10 | round / 10) ms, ratio \($r[1].mean / $r[0].mean | . * 1000 | round / 1000)"' "$2"
}

# compare NAME HYPERFINE_ARGS...: the floor is the first command, kelvo the second; N hyperfine
# runs (default: the script's `rounds`), each printing its ratio, then the median ratio.
compare() {
  local name="$1" ratios=() r i n="${N:-$rounds}"
  shift
  for ((i = 1; i <= n; i++)); do
    hyperfine "$@" --export-json "$json" >/dev/null 2>&1
    ratio "$name [$i]" "$json"
    r="$(jq '.results as $r | $r[1].mean / $r[0].mean' "$json")"
    ratios+=("$r")
  done
  printf '%s\n' "${ratios[@]}" | sort -g | awk -v name="$name" '
    { v[NR] = $1 }
    END { printf "%s: median ratio %.3f\n", name, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Fills the working directory with 200 directories of 100 small files each.
write_20000_files() {
  python3 - <<'PY'
import os
for d in range(200):
    os.mkdir(f"d{d:03}")
    for f in range(100):
        with open(f"d{d:03}/f{f:03}.txt", "w") as out:
            out.write(f"file {d} {f}\n")
PY
}
