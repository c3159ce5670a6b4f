"""scripts/measure's and scripts/measure-many's tables from figures made up
for them: a figure that was not had, a cost below zero and a first line not
measured are never called a goal held, sound figures are judged against
their targets, and a quick run's figures, of fewer lines, rounds, pairs or
conversations than the targets are defined on, against none."""

import argparse
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import sys
import unittest

sys.dont_write_bytecode = True
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def script_module(name):
    """scripts/NAME, loaded as a module (its main not run)."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(SCRIPTS, name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


measure = script_module("measure")
measure_many = script_module("measure-many")


def stats(value):
    return {"median": value, "min": value, "max": value, "n": 3}


def ratios(start=0.7, ready=0.9):
    """Start-up ratios to openssl version: both programs', the server's ready
    start and the bare start's, a little under the server's."""
    return {"server": stats(start), "client": stats(start), "server ready": stats(ready),
            "bare start ready": stats(ready - 0.02)}


def figures(**changes):
    """A full set of sound figures of a full run, with changes on top."""
    f = {
        "plan": measure.FULL, "overhead_ms": stats(0.9), "unresolved_lines": 0,
        "overhead_upper_bound_ms": stats(1.0), "slow_lines": 0, "bare_overhead_ms": stats(0.6),
        "first_ms": stats(1.0), "unresolved_first_lines": 0, "first_line_not_measured": None, "bare_first_ms": 0.8,
        "startup_ms": {name: stats(5.0) for name in ("server", "client", "server ready", "bare start ready", "openssl")},
        "startup_ratio": ratios(),
        "ready_runs_not_counted": 0,
        "hwm_kib": {name: stats(6000) for name in ("server", "client")},
        "rss_first_kib": stats(6000), "rss_last_kib": stats(6000), "growth_kib": stats(0),
        "cpu_us_per_pair": stats(100.0), "own_cost_ms": 0.3,
    }
    f.update(changes)
    return f


def verdict_of(table, measure_name):
    """The last column of the row whose first column is measure_name."""
    for line in table.splitlines():
        if line.strip().startswith(measure_name):
            return line.rstrip().rsplit("  ", 1)[-1].strip()
    raise AssertionError(f"no row {measure_name!r} in\n{table}")


def table_of(f):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        measure.print_table(f)
    return out.getvalue()


class TableTest(unittest.TestCase):

    def test_verdicts(self):
        own = "own cost per line"
        first = "first line over the pause"
        rows = [
            ("sound figures", figures(), {own: "holds", first: "holds", "start-up server": "holds",
                                          "ready start server": "holds"}),
            ("a cost below zero", figures(own_cost_ms=-0.828), {own: "NEGATIVE, unresolved"}),
            ("a first line below the pause", figures(first_ms=stats(-0.2)), {first: "NEGATIVE, unresolved"}),
            ("every line unresolved", figures(overhead_ms=None, overhead_upper_bound_ms=None, own_cost_ms=None,
                                              unresolved_lines=4),
             {own: "UNRESOLVED", "lines at or over 40 ms": "UNRESOLVED"}),
            ("no first line resolved", figures(first_ms=None, unresolved_first_lines=3), {first: "UNRESOLVED"}),
            ("the first line not measured", figures(first_ms=None, first_line_not_measured="needs root"),
             {first: "not measured"}),
            ("a cost over its target", figures(own_cost_ms=0.7), {own: "MISSED"}),
            ("a ready start over its target",
             figures(startup_ratio=ratios(ready=0.96)),
             {"ready start server": "MISSED"}),
            ("a ready start at its target",
             figures(startup_ratio=ratios(ready=0.95)),
             {"ready start server": "holds"}),
            ("peak memory over its target", figures(hwm_kib={"server": stats(7169), "client": stats(6000)}),
             {"peak RSS server": "MISSED", "peak RSS client": "holds"}),
            ("growth over its target", figures(growth_kib=stats(65)), {"growth": "MISSED"}),
            ("a slow line", figures(slow_lines=1), {"lines at or over 40 ms": "MISSED"}),
        ]
        for label, f, want in rows:
            with self.subTest(label):
                table = table_of(f)
                self.assertNotIn("smoke run", table)
                for name, says in want.items():
                    self.assertEqual(says, verdict_of(table, name), table)

    def test_the_bare_start_beside_the_ready_start_is_judged_by_no_target(self):
        table = table_of(figures(startup_ratio=ratios(ready=0.96)))
        line = next(line for line in table.splitlines() if line.strip().startswith("ready start bare start"))
        self.assertTrue(line.rstrip().endswith("0.94 [0.94-0.94] x"), table)

    def test_a_first_line_not_measured_leaves_the_run_a_full_one(self):
        table = table_of(figures(first_ms=None, first_line_not_measured="needs root",
                                 plan=dict(measure.FULL, first_lines=0)))
        self.assertNotIn(measure.measuring.SMOKE_NOTE, table)
        self.assertEqual("holds", verdict_of(table, "own cost per line"))

    def test_a_quick_run_judges_no_target(self):
        """Sound figures, and figures over their targets, of a quick run: the
        table says first that it is a smoke run, and no row holds or misses."""
        over = {"own_cost_ms": 0.7, "slow_lines": 2, "growth_kib": stats(65),
                "hwm_kib": {"server": stats(8000), "client": stats(8000)},
                "startup_ratio": ratios(start=0.9, ready=1.2),
                "first_ms": stats(6.0)}
        for label, changes in (("sound figures", {}), ("figures over their targets", over)):
            with self.subTest(label):
                table = table_of(figures(plan=measure.QUICK, **changes))
                self.assertEqual(measure.measuring.SMOKE_NOTE, table.splitlines()[0], table)
                self.assertNotIn("holds", table)
                self.assertNotIn("MISSED", table)
                for name in ("own cost per line", "lines at or over", "first line over the pause", "start-up server",
                             "start-up client", "ready start server", "peak RSS server", "peak RSS client",
                             "growth"):
                    self.assertEqual("smoke run", verdict_of(table, name), table)
                self.assertIn("peak RSS server after 5 lines", table)
                self.assertIn("growth, 100 to 1000 pairs", table)
        with self.subTest("a figure not had is still unresolved"):
            table = table_of(figures(plan=measure.QUICK, own_cost_ms=None, overhead_ms=None))
            self.assertEqual("UNRESOLVED", verdict_of(table, "own cost per line"))

    def test_each_target_is_shown_as_written(self):
        table = table_of(figures())
        for name, shown in (("own cost per line", "<= 0.5 ms"), ("first line over the pause", "<= 5 ms"),
                            ("start-up server", "<= 0.8x"), ("ready start server", "<= 0.95x"),
                            ("peak RSS server", "<= 7168 KiB"), ("growth", "<= 64 KiB"),
                            ("lines at or over 40 ms", "none")):
            with self.subTest(name):
                line = next(line for line in table.splitlines() if line.strip().startswith(name.strip()))
                self.assertIn(f"  {shown}  ", line)



def conversations(count, tag_ms=0.5, private_kib=784, cpu_ms=3.0):
    """Made-up figures of count conversations at once, as run() and per_connection() give them."""
    return {"held": count, "servers": count, "authenticated": 2 * count, "lines": 2 * count,
            "tag_to_reply": [tag_ms / 1000] * (2 * count), "greeting": [0.003] * count,
            "private_kib": [private_kib] * count, "cpu_ms": cpu_ms}


def many_table(plan, many=None, bare=None, socat_cpu_ms=4.0):
    count = plan["conversations"]
    socat = {"echoed": 2 * count, "lines": 2 * count, "cpu_ms": socat_cpu_ms, "private_kib": [800] * count}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        measure_many.report(argparse.Namespace(json=None), plan, conversations(1), many or conversations(count),
                            bare or conversations(count, private_kib=780, cpu_ms=2.9), socat)
    return out.getvalue()


class ManyTableTest(unittest.TestCase):

    def test_verdicts(self):
        full = measure_many.FULL
        count = full["conversations"]
        rows = [
            ("sound figures", {}, {"held at once": "holds", "replies authenticated": "holds",
                                   "private memory per server": "holds", "CPU per conversation (ms)": "holds",
                                   "tag to reply, 1000 at once": "holds",
                                   "private memory, server / bare start": "holds",
                                   "CPU per conversation, server / bare start": "holds"}),
            ("a server over the bare start", {"many": conversations(count, private_kib=820, cpu_ms=3.1),
                                              "bare": conversations(count, private_kib=780, cpu_ms=2.9)},
             {"private memory, server / bare start": "MISSED", "CPU per conversation, server / bare start": "MISSED",
              "private memory per server": "MISSED"}),
            ("socat cheaper", {"socat_cpu_ms": 2.0}, {"CPU per conversation (ms)": "MISSED"}),
            ("a slow reply", {"many": conversations(count, tag_ms=6.0)}, {"tag to reply, 1000 at once": "MISSED"}),
            ("private memory not read", {"many": dict(conversations(count), private_kib=[])},
             {"private memory per server": "UNRESOLVED", "private memory, server / bare start": "UNRESOLVED"}),
        ]
        for label, changes, want in rows:
            with self.subTest(label):
                table = many_table(full, **changes)
                self.assertNotIn(measure_many.measuring.SMOKE_NOTE, table)
                for name, says in want.items():
                    self.assertEqual(says, verdict_of(table, name), table)

    def test_the_ratios_to_the_bare_start(self):
        table = many_table(measure_many.FULL)
        self.assertIn("1.005x", next(line for line in table.splitlines() if line.startswith("private memory, server")))
        self.assertIn("1.034x", next(line for line in table.splitlines() if line.startswith("CPU per conversation, ")))

    def test_a_smoke_run_judges_no_goal(self):
        """A quick run, and a run of another number of conversations: the
        table says first that it is a smoke run, and no row holds or misses,
        not even the figures over their goals."""
        for label, plan in (("quick", measure_many.QUICK), ("50 conversations", dict(measure_many.FULL, conversations=50))):
            count = plan["conversations"]
            for figures_label, changes in (("sound figures", {}),
                                           ("over their goals", {"many": conversations(count, 6.0, 900, 5.0)})):
                with self.subTest(f"{label}, {figures_label}"):
                    table = many_table(plan, **changes)
                    self.assertEqual(measure_many.measuring.SMOKE_NOTE, table.splitlines()[0], table)
                    self.assertNotIn("holds", table)
                    self.assertNotIn("MISSED", table)
                    for name in ("held at once", "replies authenticated", "private memory per server",
                                 "CPU per conversation (ms)", "private memory, server / bare start",
                                 "CPU per conversation, server / bare start"):
                        self.assertEqual("smoke run", verdict_of(table, name), table)


if __name__ == "__main__":
    unittest.main()
