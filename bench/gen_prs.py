#!/usr/bin/env python3
"""Fills DIR/.brelt/prs/<id>/{pr.md,patch.diff} with N pull requests, and optionally
DIR/.brelt/merges/ with M merge records that name other patches.

Usage: gen_prs.py [-n N] [--merges M] [--seed S] DIR
The front matter looks like what kelvo writes (uuid4 ids, nine-digit UTC timestamps).
"""
import argparse
import datetime
import os
import random
import uuid

WORDS = ("crash parser index cache title label thread merge patch review release build "
         "config timeout panic retry window layout cursor token stream buffer").split()
STATES = ["open"] * 5 + ["closed"] * 2 + ["merged"] * 3
CI = ["null"] * 4 + ["pass", "fail", "running", "cancelled"]


def stamp(rng, base):
    t = base + datetime.timedelta(seconds=rng.randrange(0, 3 * 365 * 86400))
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%09dZ" % rng.randrange(0, 10**9)


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--merges", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dir")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    base = datetime.datetime(2024, 1, 1)
    prs = os.path.join(a.dir, ".brelt", "prs")
    os.makedirs(prs, exist_ok=True)
    for _ in range(a.n):
        ident = new_id(rng)
        d = os.path.join(prs, ident)
        os.mkdir(d)
        title = " ".join(rng.sample(WORDS, rng.randrange(3, 7))).capitalize()
        branch = "-".join(rng.sample(WORDS, 2))
        with open(os.path.join(d, "pr.md"), "w") as f:
            f.write(f"---\nid: {ident}\ntitle: {title}\nstate: {rng.choice(STATES)}\n"
                    f"base: main\nhead: {branch}\ndraft: {str(rng.random() < 0.1).lower()}\n"
                    f"issues: []\nci: {rng.choice(CI)}\ncreated: {stamp(rng, base)}\n"
                    f"updated: null\n---\nWhy: {title.lower()}.\n")
        with open(os.path.join(d, "patch.diff"), "w") as f:
            f.write(f"diff --git a/{branch}.txt b/{branch}.txt\n--- a/{branch}.txt\n"
                    f"+++ b/{branch}.txt\n@@ -1 +1 @@\n-old\n+new\n")
    if a.merges:
        merges = os.path.join(a.dir, ".brelt", "merges")
        os.makedirs(merges, exist_ok=True)
        for i in range(a.merges):
            created = stamp(rng, base)
            name = created.replace(":", "-") + ".md"
            with open(os.path.join(merges, name), "w") as f:
                f.write(f"---\npr: {new_id(rng)}\napplied: true\nverdict: pass\nresolved: []\n"
                        f"created: {created}\n---\nclean apply\n"
                        f"patch: {rng.getrandbits(160):040x}\n")


if __name__ == "__main__":
    main()
