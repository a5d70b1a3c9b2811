#!/usr/bin/env python3
"""Fills DIR/.brelt/issues/<id>/issue.md with N issues of about 1 KB each.

Usage: gen_issues.py [-n N] [--size BYTES] [--seed S] DIR
The front matter looks like what kelvo writes (uuid4 ids, nine-digit UTC timestamps,
label and assignee lists, quoted titles where needed); bodies are filler prose.
"""
import argparse
import datetime
import os
import random
import uuid

WORDS = ("crash parser index cache title label thread merge patch review release build "
         "config timeout panic retry window layout cursor token stream buffer socket "
         "encoding unicode import export schema widget render query").split()
LABELS = ["bug", "enhancement", "docs", "perf", "ui", "backend", "good first issue"]
PEOPLE = ["ann", "bob", "chen", "dana", "eli", "fatima", "goran"]
STATES = ["open"] * 6 + ["in-progress"] * 2 + ["closed"] * 3 + ["archived"]


def stamp(rng, base):
    t = base + datetime.timedelta(seconds=rng.randrange(0, 3 * 365 * 86400))
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%09dZ" % rng.randrange(0, 10**9)


def yaml_list(key, items):
    if not items:
        return f"{key}: []\n"
    return f"{key}:\n" + "".join(f"- {i}\n" if " " not in i else f"- '{i}'\n" for i in items)


def issue_text(rng, base, size_goal):
    ident = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    words = rng.sample(WORDS, rng.randrange(3, 8))
    title = " ".join(words).capitalize()
    if rng.random() < 0.2:
        title = f"'{title}: {rng.choice(WORDS)} fails'"
    created = stamp(rng, base)
    updated = "null" if rng.random() < 0.4 else created[:11] + "23:59:59.000000000Z"
    milestone = "null" if rng.random() < 0.5 else f"v{rng.randrange(1, 5)}.{rng.randrange(0, 10)}"
    fm = (f"id: {ident}\n"
          f"title: {title}\n"
          f"state: {rng.choice(STATES)}\n"
          + yaml_list("labels", rng.sample(LABELS, rng.randrange(0, 3)))
          + yaml_list("assignees", rng.sample(PEOPLE, rng.randrange(0, 2)))
          + f"milestone: {milestone}\n"
          f"created: {created}\n"
          f"updated: {updated}\n")
    body = []
    size = len(fm) + 8
    while size < size_goal:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 14))).capitalize() + ".\n"
        body.append(line)
        size += len(line)
    return ident, "---\n" + fm + "---\n" + "".join(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--size", type=int, default=1000, help="approximate bytes per file")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dir")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    base = datetime.datetime(2024, 1, 1)
    issues = os.path.join(args.dir, ".brelt", "issues")
    os.makedirs(issues, exist_ok=True)
    for _ in range(args.n):
        ident, text = issue_text(rng, base, args.size)
        os.makedirs(os.path.join(issues, ident), exist_ok=True)
        with open(os.path.join(issues, ident, "issue.md"), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
