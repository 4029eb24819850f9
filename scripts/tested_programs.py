#!/usr/bin/env python3
"""Prints the programs, relative to BUILD, that the CTest tests selected by the
given ctest arguments run, with the set-up tests of the fixtures they need, so
that a stage can build only what it runs.

    tested_programs.py BUILD [ctest selection arguments, e.g. -L concurrency]
"""
import json, os, re, subprocess, sys
from pathlib import Path

build = sys.argv[1]
args = sys.argv[2:]


def listing(extra):
    out = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1", *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def props(t):
    return {p["name"]: p["value"] for p in t.get("properties", [])}


# ctest names a program only once it exists; the test files name it from the start.
programs_by_test = {}
for testfile in Path(build).rglob("CTestTestfile.cmake"):
    for m in re.finditer(r'add_test\(\[(=*)\[(.*?)\]\1\] "([^"]*)"', testfile.read_text()):
        programs_by_test[m.group(2)] = m.group(3)

chosen = listing(args)
everything = listing([])
needed = set()
for t in chosen:
    needed.update(props(t).get("FIXTURES_REQUIRED", []))
setups = [t for t in everything if needed & set(props(t).get("FIXTURES_SETUP", []))]
root = os.path.abspath(build) + os.sep
programs = set()
for t in chosen + setups:
    program = programs_by_test.get(t["name"], "")
    if os.path.abspath(program).startswith(root):
        programs.add(os.path.relpath(program, build))
if not programs:
    sys.exit("no test program found in " + build)
print("\n".join(sorted(programs)))
