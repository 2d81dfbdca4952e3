#!/usr/bin/env python3
"""Counts the cases of fuzz/pipeline_sweep runs by class of damage: cases tried and failed.

    scripts/sweep-classes.py OUT_DIR...   (each the --out folder of a run, holding cases.log)

A case with several damages counts once in each of their classes."""
import re
import sys
from collections import Counter

CLASSES = [
    ("stamps jumped", re.compile(r"^times of stream \d+ jumped$")),
    ("stamps reversed", re.compile(r"^times of stream \d+ reversed$")),
    ("equal stamps", re.compile(r"^times of stream \d+ made equal$")),
    ("stamps shuffled", re.compile(r"^times of stream \d+ shuffled$")),
    ("payload stamp or size", re.compile(r"^(presentation time|media object size) of stream")),
    ("bit flips", re.compile(r"^\d+ bit flips in")),
    ("truncation", re.compile(r"^truncated at")),
    ("header objects removed or duplicated", re.compile(r"^(removed|duplicated) header object")),
    ("packet damaged", re.compile(r"^(random packet|filled packet|packet header bytes|packet \d+ copied|bytes of packet)")),
    ("random bytes", re.compile(r"^\d+ random bytes at")),
    ("bytes inserted", re.compile(r"^\d+ bytes inserted at")),
    ("header field set", re.compile(r" -?\d+ -> -?\d+$")),
]
LINE = re.compile(r"^\d+ seed=\d+ \S+ \[(.*)\] open=.* (\S+) -?\d+ [\d.]+s$")


def classes(what):
    found = set()
    for part in what.split("; "):
        for name, pattern in CLASSES:
            if pattern.search(part):
                found.add(name)
                break
        else:
            found.add("other")
    return found


def main():
    tried, failed, kinds = Counter(), Counter(), Counter()
    cases = failures = 0
    for folder in sys.argv[1:]:
        with open(folder + "/cases.log", errors="replace") as log:
            for line in log:
                m = LINE.match(line.rstrip("\n"))
                if not m:
                    continue
                cases += 1
                bad = m.group(2) != "ok"
                failures += bad
                if bad:
                    kinds[m.group(2)] += 1
                for c in classes(m.group(1)):
                    tried[c] += 1
                    failed[c] += bad
    print(f"{cases} cases, {failures} failed" +
          (" (" + ", ".join(f"{k} {n}" for k, n in kinds.most_common()) + ")" if kinds else ""))
    for c, n in tried.most_common():
        print(f"  {c}: {n} tried, {failed[c]} failed")


if __name__ == "__main__":
    main()
