#!/usr/bin/env python3
"""Prints the programs, relative to BUILD, that the CTest tests selected by the
given ctest arguments run, with the set-up tests of the fixtures they need, so
that a stage can build only what it runs.

    tested_programs.py BUILD [ctest selection arguments, e.g. -L concurrency]
"""
import json, os, subprocess, sys
build = sys.argv[1]
args = sys.argv[2:]
def listing(extra):
    out = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1", *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]
def props(t):
    return {p["name"]: p["value"] for p in t.get("properties", [])}
chosen = listing(args)
everything = listing([])
needed = set()
for t in chosen:
    needed.update(props(t).get("FIXTURES_REQUIRED", []))
programs = set()
for t in chosen + [t for t in everything if needed & set(props(t).get("FIXTURES_SETUP", []))]:
    cmd = t.get("command") or []
    if cmd and os.path.abspath(cmd[0]).startswith(os.path.abspath(build) + os.sep):
        programs.add(os.path.relpath(cmd[0], build))
print("\n".join(sorted(programs)))
