#!/usr/bin/env python3
"""Fills DIR/.brelt/wiki with N pages of about 2 KB in a tree of a few directories.

Usage: gen_wiki.py [-n N] [--seed S] DIR
Most pages open with a "# " heading after a line or two of prose; some have none, so their
title is the file name.
"""
import argparse
import os
import random

WORDS = ("crash parser index cache title label thread merge patch review release build "
         "config timeout panic retry window layout cursor token stream buffer socket").split()
DIRS = ["", "guides", "guides/setup", "design", "design/store", "notes", "notes/2025"]


def page_text(rng):
    lines = []
    if rng.random() < 0.3:
        lines.append(" ".join(rng.choice(WORDS) for _ in range(10)) + ".\n\n")
    if rng.random() < 0.9:
        lines.append("# " + " ".join(rng.sample(WORDS, 3)).capitalize() + "\n\n")
    size = sum(len(x) for x in lines)
    while size < 2000:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(8, 16))).capitalize() + ".\n"
        lines.append(line)
        size += len(line)
    return "".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dir")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    wiki = os.path.join(args.dir, ".brelt", "wiki")
    for d in DIRS:
        os.makedirs(os.path.join(wiki, d), exist_ok=True)
    for i in range(args.n):
        d = rng.choice(DIRS)
        name = "-".join(rng.sample(WORDS, 2)) + f"-{i}.md"
        with open(os.path.join(wiki, d, name), "w", encoding="utf-8") as f:
            f.write(page_text(rng))


if __name__ == "__main__":
    main()
