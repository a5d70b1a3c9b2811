#!/usr/bin/env python3
"""Fills DIR/.brelt/tasks/<id>.md with N task files as kelvo writes them.

Usage: gen_tasks.py [-n N] [--seed S] DIR
Ids are uuid4s, created times nine-digit UTC timestamps, statuses spread over the four
columns; a fifth of the tasks link an issue, a few carry a short body.
"""
import argparse
import datetime
import os
import random
import uuid

WORDS = ("crash parser index cache title label thread merge patch review release build "
         "config timeout panic retry window layout cursor token stream buffer socket").split()
STATUSES = ["todo", "doing", "blocked", "done"]


def stamp(rng, base):
    t = base + datetime.timedelta(seconds=rng.randrange(0, 3 * 365 * 86400))
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%09dZ" % rng.randrange(0, 10**9)


def uuid4(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def task_text(rng, base):
    ident = uuid4(rng)
    title = " ".join(rng.sample(WORDS, rng.randrange(2, 6))).capitalize()
    status = rng.choice(STATUSES)
    created = stamp(rng, base)
    out = f"---\nid: {ident}\ntitle: {title}\nstatus: {status}\n"
    if rng.random() < 0.2:
        out += f"issue: {uuid4(rng)}\n"
    out += f"created: {created}\n"
    if status != "todo":
        out += f"updated: {created}\n"
    if status == "done":
        out += f"closed: {created}\n"
    out += "---\n"
    if rng.random() < 0.3:
        out += " ".join(rng.choice(WORDS) for _ in range(12)).capitalize() + ".\n"
    return ident, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dir")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    base = datetime.datetime(2024, 1, 1)
    tasks = os.path.join(args.dir, ".brelt", "tasks")
    os.makedirs(tasks, exist_ok=True)
    for _ in range(args.n):
        ident, text = task_text(rng, base)
        with open(os.path.join(tasks, ident + ".md"), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
