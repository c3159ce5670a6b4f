#!/usr/bin/env python3
"""Checks the server's systemd unit as installed under a root directory, such
as an unpacked package: that the programs its command line names are there,
that systemd-analyze verify finds nothing to say about an instance of it, and
that systemd-analyze security rates it at 1.5 or lower. With --examples, the
socket units beside it and with the examples are checked too: verify on each,
and a rating of 1.0 or lower for each service they start. Prints the ratings,
and every problem; exits with 1 when there is one.

    tests/service/check_unit.py --root UNPACKED [--manpath DIR] [--examples DIR] UNIT

With --manpath, the manual page that Documentation= names must be in DIR."""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the modules in the checkout
import unit as units  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True, help="the directory the unit and the programs are installed under")
    parser.add_argument("--manpath", help="where the manual pages are installed")
    parser.add_argument("--examples", help="where the example units are installed")
    parser.add_argument("unit", help="the unit file")
    args = parser.parse_args()
    level, problems = units.check_installed(args.unit, args.root, args.manpath)
    print(f"{os.path.basename(args.unit)}: exposure level {level} (at most {units.EXPOSURE_LIMIT} allowed)")
    if args.examples is not None:
        levels, passed_problems = units.check_passed_installed(os.path.dirname(args.unit), args.examples,
                                                               args.root, args.manpath)
        for name, passed_level in levels.items():
            print(f"{name}: exposure level {passed_level} (at most {units.PASSED_EXPOSURE_LIMIT} allowed)")
        problems += passed_problems
    for problem in problems:
        print(f"problem: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
