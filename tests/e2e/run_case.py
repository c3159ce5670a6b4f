#!/usr/bin/python3
"""Runs one end-to-end case of sealed-lines against the built programs.

    run_case.py [--server PATH --client PATH] --list
    run_case.py --case-limit
    run_case.py --server PATH --client PATH NAME

Exit status 0 when the case passes, 1 with the differences on stderr when it
fails, 77 with the reason when it is skipped. A case that must see where a
program waits, run by a user who may not look into the programs, runs again
in a user namespace of its own (sealed_lines_test.harness.run)."""

import argparse
import glob
import importlib
import os
import sys

sys.dont_write_bytecode = True  # leave no caches in the source tree

from sealed_lines_test import harness  # noqa: E402

# Each cases_*.py beside this file registers its cases when imported.
for path in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases_*.py"))):
    importlib.import_module(os.path.splitext(os.path.basename(path))[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", help="path of the server program")
    parser.add_argument("--client", help="path of the client program")
    parser.add_argument("--list", action="store_true", help="print the case names, one a line")
    parser.add_argument("--case-limit", action="store_true", help="print the longest a case may take, in seconds")
    parser.add_argument("name", nargs="?", help="the case to run")
    args = parser.parse_args()
    if args.list:
        print(*harness.CASES, sep="\n")
        return 0
    if args.case_limit:
        print(harness.CASE_LIMIT)
        return 0
    if args.name not in harness.CASES:
        parser.error(f"unknown case {args.name!r}; --list shows them")
    for path in (args.server, args.client):
        if path is None or not os.access(path, os.X_OK):
            parser.error(f"not an executable program: {path}")
    return harness.run(args.name, os.path.abspath(args.server), os.path.abspath(args.client))


if __name__ == "__main__":
    sys.exit(main())
