#!/usr/bin/python3
"""Reads the hosted-runner workflows (.github/workflows/*.yml), which run
on no machine of ours: each must parse as YAML and name, for every job, a
runner and steps that each run a command or use an action."""

from __future__ import annotations

import sys
from pathlib import Path

import yaml

REPO = Path(__file__).resolve().parent.parent


def faults(path: Path) -> list[str]:
    try:
        doc = yaml.safe_load(path.read_text())
    except yaml.YAMLError as e:
        return [str(e)]
    if not isinstance(doc, dict):
        return ["not a mapping"]
    found = []
    if "on" not in doc and True not in doc:  # YAML 1.1 reads a bare `on` as true
        found.append("no `on:` trigger")
    jobs = doc.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        return found + ["no jobs"]
    for name, job in jobs.items():
        if not isinstance(job, dict) or "runs-on" not in job:
            found.append(f"job {name}: no runs-on")
            continue
        steps = job.get("steps")
        if not isinstance(steps, list) or not steps:
            found.append(f"job {name}: no steps")
            continue
        for i, step in enumerate(steps):
            if not isinstance(step, dict) or ("run" in step) == ("uses" in step):
                found.append(f"job {name}: step {i + 1} needs exactly one of run and uses")
    return found


def main() -> None:
    files = sorted((REPO / ".github" / "workflows").glob("*.yml"))
    bad = False
    for f in files:
        for fault in faults(f):
            print(f"check-workflows: {f.relative_to(REPO)}: {fault}", file=sys.stderr)
            bad = True
    if bad:
        sys.exit(1)
    print(f"check-workflows: {len(files)} workflow file(s) read")


if __name__ == "__main__":
    main()
