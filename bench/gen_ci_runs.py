#!/usr/bin/env python3
"""Fills DIR/.brelt/ci/runs/<run>/ with N finished CI runs: a summary.md as kelvo writes it
(one to eight steps) and one log per step.

Usage: gen_ci_runs.py [-n N] [--seed S] DIR
"""
import argparse
import datetime
import os
import random

STEPS = ("10_build.sh 20_test.sh 30_lint.sh 40_fuzz.sh 50_docs.sh 60_package.sh "
         "70_sign.sh 80_upload.sh").split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dir")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    runs = os.path.join(a.dir, ".brelt", "ci", "runs")
    os.makedirs(runs, exist_ok=True)
    t = datetime.datetime(2025, 1, 1)
    for _ in range(a.n):
        t += datetime.timedelta(seconds=rng.randrange(60, 7200))
        nanos = rng.randrange(0, 10**9 - 10**6)
        name = t.strftime("%Y-%m-%dT%H-%M-%S.") + "%09dZ" % nanos
        created = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%09dZ" % (nanos + rng.randrange(1, 10**6))
        steps = STEPS[:rng.randrange(1, len(STEPS) + 1)]
        failed = rng.random() < 0.2
        lines = []
        for i, s in enumerate(steps):
            code = 1 if failed and i == len(steps) - 1 else 0
            lines.append(f"  - name: {s}\n    exit: {code}\n"
                         f"    duration_ms: {rng.randrange(1, 600000)}\n")
        verdict = "fail" if failed else "pass"
        body = f"failed at {steps[-1]}.\n" if failed else "pass.\n"
        d = os.path.join(runs, name)
        os.makedirs(os.path.join(d, "steps"))
        with open(os.path.join(d, "summary.md"), "w") as f:
            f.write(f"---\nrun: {name}\nverdict: {verdict}\ncreated: {created}\nsteps:\n"
                    + "".join(lines) + "---\n" + body)
        for s in steps:
            with open(os.path.join(d, "steps", s + ".log"), "w") as f:
                f.write(f"{s}: ok\n")


if __name__ == "__main__":
    main()
