"""Every script in scripts/ asked for its usage (--help, -h), given an
option it does not know, and given each option that takes a value without
one: the usage on standard output and status 0, saying what the script needs
(root or not, and its tools) and how long it takes, or a one-line refusal
naming the option on standard error and status 2; and in every case nothing
written in the checkout, not even what git ignores.

Before and after each run the test lists what a script could write there:
the checkout's entries and those of build/, every file below the script's
own folders (its default build tree, the demo's folder, the plot's), and
every __pycache__ below scripts/ and tests/. Other tests write in build/
too, so ctest runs this one alone."""

import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside programs.py in the checkout
from sealed_lines_test import processes, programs  # noqa: E402
from sealed_lines_test.settings import environment  # noqa: E402

ARGS = None
UNKNOWN = "--no-such-option"

# Each script, with the folders of the checkout that it writes when it runs.
SCRIPTS = {
    "bench-all": ("build/bench", "bench"),
    "demo": ("build/demo", "demo"),
    "fuzz": ("build/fuzz", "build/fuzz-coverage"),
    "links": (),
    "measure": ("build/bench",),
    "measure-many": ("build/bench",),
    "package": ("build/package",),
    "package-check": (),
    "plot": ("bench",),
    "setup": (),
    "test": ("build/dev",),
}

# The options of each script that take a value, as its usage names them
# ("--build DIR"); each is refused when it comes last, with no value.
VALUE_OPTIONS = {
    "bench-all": (),
    "demo": ("--bin", "--dir"),
    "fuzz": ("--build", "--seconds"),
    "links": ("--build", "--jobs", "--lines", "--only", "--runs"),
    "measure": ("--build", "--json"),
    "measure-many": ("--build", "--conversations", "--json"),
    "package": (),
    "package-check": (),
    "plot": (),
    "setup": (),
    "test": (),
}
VALUE_OPTION = re.compile(r"(--[a-z][a-z-]*)[ =][A-Z][A-Z_]*\b")
# What every usage says: what the script needs, root among it (or that it
# needs none), and how long a run takes.
USAGE_SAYS = {"what it needs": re.compile(r"\bNeeds\b"), "whether it needs root": re.compile(r"\broot\b"),
              "how long it takes": re.compile(r"\b[Tt]akes (about|a|as)\b")}


def files_below(top):
    """Every path at or below top with its type, size and modification time."""
    if not os.path.lexists(top):
        return {}
    paths = [top] + [os.path.join(folder, name) for folder, folders, files in os.walk(top) for name in folders + files]
    return {path: (status.st_mode, status.st_size, status.st_mtime_ns) for path, status in
            zip(paths, map(os.lstat, paths))}


def snapshot(source, folders):
    """{path: what is known of it} for every path that a script could write."""
    state = {}
    for folder in (source, os.path.join(source, "build")):
        if os.path.isdir(folder):
            state.update((os.path.join(folder, name), "there") for name in os.listdir(folder))
    for folder in folders:
        state.update(files_below(os.path.join(source, folder)))
    for tree in ("scripts", "tests"):
        for folder, subfolders, _ in os.walk(os.path.join(source, tree)):
            if "__pycache__" in subfolders:
                state.update(files_below(os.path.join(folder, "__pycache__")))
    return state


def changed(before, after):
    return sorted(path for path in before.keys() | after.keys() if before.get(path) != after.get(path))


def script_environment():
    """The user's environment, with nothing that would stop Python writing
    bytecode: the script itself must keep __pycache__ out of the checkout."""
    env = environment()
    for name in ("PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX"):
        env.pop(name, None)
    return env


class OptionsTest(unittest.TestCase):

    def run_script(self, name, argument):
        """Runs scripts/NAME ARGUMENT from the checkout; returns its status,
        standard output and standard error."""
        script = subprocess.Popen([os.path.join(ARGS.source, "scripts", name), argument], cwd=ARGS.source,
                                  env=script_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = script.communicate(timeout=programs.WAIT)
        except subprocess.TimeoutExpired:
            processes.end_processes(processes.session_members(script.pid))
            script.communicate(timeout=programs.WAIT)
            self.fail(f"scripts/{name} {argument} did not end within {programs.WAIT:.0f} s")
        finally:
            processes.end_processes(processes.session_members(script.pid))
        return script.returncode, out, err

    def test_every_script_is_in_the_table(self):
        folder = os.path.join(ARGS.source, "scripts")
        present = sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))
        self.assertEqual(present, sorted(SCRIPTS))

    def test_usage_and_unknown_option(self):
        self.assertEqual(sorted(VALUE_OPTIONS), sorted(SCRIPTS))
        for name, folders in SCRIPTS.items():
            usage = {}
            for argument in ("--help", "-h", UNKNOWN, *VALUE_OPTIONS[name]):
                with self.subTest(script=name, argument=argument):
                    before = snapshot(ARGS.source, folders)
                    status, out, err = self.run_script(name, argument)
                    usage[argument] = out
                    self.assertEqual(changed(before, snapshot(ARGS.source, folders)), [], "written by the run")
                    if argument in ("--help", "-h"):
                        self.assertEqual((status, err), (0, ""), out)
                        self.assertIn(name, out)
                    else:
                        self.assertEqual((status, out), (2, ""), err)
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertTrue(err.endswith("\n"), err)
                        self.assertIn(argument, err)
                        self.assertIn("--help", err)
            with self.subTest(script=name, argument="-h against --help"):
                self.assertEqual(usage["-h"], usage["--help"])
            for what, says in USAGE_SAYS.items():
                with self.subTest(script=name, argument=f"--help says {what}"):
                    self.assertRegex(usage["--help"], says)
            with self.subTest(script=name, argument="the options with a value in its usage"):
                self.assertEqual(sorted(set(VALUE_OPTION.findall(usage["--help"]))), sorted(VALUE_OPTIONS[name]),
                                 usage["--help"])


if __name__ == "__main__":
    ARGS, argv = programs.parse_arguments("--source")
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=argv, verbosity=2)
