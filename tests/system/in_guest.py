#!/usr/bin/python3
"""Runs one group of the system cases inside the guest, under its manager:

    in_guest.py GROUP RESULTS

Each case's result is a JSON file in RESULTS, read by system_test.py once the
guest has powered off."""

import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests", "support")]

import guest_cases  # noqa: E402

guest_cases.load_cases()

if __name__ == "__main__":
    guest_cases.run_group(sys.argv[1], sys.argv[2])
