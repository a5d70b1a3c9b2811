#!/usr/bin/env python3
"""Fills DIR/.brelt/releases/<ver>.md with N releases of about 1 KB each.

Usage: gen_releases.py [-n N] [--seed S] DIR
The files look like what `kelvo release create` writes: version, an optional title, a
nine-digit UTC timestamp and a short commit id in the front matter; notes with a checksum
section as the body. Every tenth release has an output directory, so that it lists as built.
"""
import argparse
import datetime
import os
import random

WORDS = ("parser index cache thread merge patch review build config window layout cursor "
         "token stream buffer socket encoding unicode import export schema widget").split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("dir")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    rel = os.path.join(args.dir, ".brelt", "releases")
    os.makedirs(rel, exist_ok=True)
    base = datetime.datetime(2020, 1, 1)
    for i in range(args.n):
        version = f"v{i // 100}.{i % 100}.{rng.randrange(10)}"
        t = base + datetime.timedelta(seconds=rng.randrange(0, 5 * 365 * 86400))
        created = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%09dZ" % rng.randrange(0, 10**9)
        front = f"version: {version}\n"
        if rng.random() < 0.7:
            front += "title: " + " ".join(rng.sample(WORDS, 3)).capitalize() + "\n"
        front += f"created: {created}\nsha: {rng.getrandbits(28):07x}g\n"
        notes = []
        while sum(len(n) + 1 for n in notes) < 700:
            notes.append("- " + " ".join(rng.choice(WORDS) for _ in range(8)))
        body = "\n".join(notes) + "\n\n## sha256\n"
        for name in ("app.tar.gz", "app.zip"):
            body += "%064x  %s\n" % (rng.getrandbits(256), name)
        with open(os.path.join(rel, version + ".md"), "w") as f:
            f.write("---\n" + front + "---\n" + body)
        if i % 10 == 0:
            out = os.path.join(rel, "out", version)
            os.makedirs(out, exist_ok=True)
            with open(os.path.join(out, "app.zip"), "w") as f:
                f.write("x")


if __name__ == "__main__":
    main()
