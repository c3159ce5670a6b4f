"""sealed-lines-env as a user runs it: the file new writes is accepted by the
real server and client, an existing file is never overwritten without
--force, a rotated file keeps every other byte, fingerprints match an
independent SHA-256, the exit statuses, check on a .env the programs
would not read, and rotate against another writer, a second rotate and a
stop signal, each met between its read and its rename."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from sealed_lines_test import processes, programs, tcp, texts
from sealed_lines_test.settings import dotenv_text, environment, on_loopback

ARGS = None
FINGERPRINT = re.compile(r"^Fingerprint: ([0-9A-F]{4}(?:-[0-9A-F]{4}){3})$", re.M)
AUTHENTICATED = texts.SHOWN_AUTHENTICATED.decode()


def run_tool(args, folder, **settings):
    return subprocess.run([ARGS.tool, *args], cwd=folder, env=environment(**settings), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=programs.WAIT)


def sound_settings(port):
    return on_loopback(port, "00112233445566778899AABBCCDDEEFF" * 2, "0123456789ABCDEF" * 2, "sealed-lines")


def assignments(path):
    """The NAME=value lines of a file, in order, as (name, value) pairs."""
    with open(path, "rb") as file:
        content = file.read()
    lines = content.split(b"\n")
    return [tuple(line.decode().split("=", 1)) for line in lines if line and not line.startswith(b"#")]


def independent_fingerprint(settings):
    digest = hashlib.sha256(bytes.fromhex(settings["SECRET_KEY"]) + bytes.fromhex(settings["INITIAL_VECTOR"]) +
                            settings["ADD"].encode()).hexdigest().upper()
    return "-".join(digest[i:i + 4] for i in range(0, 16, 4))


def printed_fingerprint(test, output):
    found = FINGERPRINT.findall(output)
    test.assertEqual(len(found), 1, output)
    return found[0]


class NewTest(unittest.TestCase):

    def converse(self, folder, port):
        """Runs the real server and client in folder for one line; returns
        the client's result and the server's status, stdout and stderr."""
        server = subprocess.Popen([ARGS.server], cwd=folder, env=environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(programs.stop, server)
        processes.wait_for(lambda: tcp.listening(port) or server.poll() is not None, programs.WAIT)
        self.assertTrue(tcp.listening(port), f"the server does not listen (status {server.poll()})")
        client = subprocess.run([ARGS.client], cwd=folder, env=environment(), input="hello\n\\quit\n",
                                capture_output=True, text=True, timeout=programs.WAIT)
        out, err = server.communicate(timeout=programs.WAIT)
        return client, server.returncode, out, err

    def test_writes_the_forms_the_programs_accept(self):
        given_port = tcp.reserve_port(self)
        rows = [
            ("defaults", [], {"SERVER_IP": "127.0.0.1", "ADD": "sealed-lines"}),
            ("given", ["--ip", "127.0.0.1", f"--port={given_port}", "--add", "two words", "--client-ip", "127.0.0.1",
                       ".env"],
             {"SERVER_IP": "127.0.0.1", "SERVER_PORT": str(given_port), "ADD": "two words", "CLIENT_IP": "127.0.0.1"}),
        ]
        for label, args, want in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                made = run_tool(["new", *args], folder)
                self.assertEqual((made.returncode, made.stderr), (0, ""))
                path = os.path.join(folder, ".env")
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
                with open(path, "rb") as file:
                    self.assertNotIn(b"\r", file.read())
                pairs = assignments(path)
                names = [name for name, _ in pairs]
                expected_names = ["SERVER_IP", "SERVER_PORT", "SECRET_KEY", "INITIAL_VECTOR", "ADD"]
                self.assertEqual(names, expected_names + (["CLIENT_IP"] if "CLIENT_IP" in want else []))
                settings = dict(pairs)
                self.assertRegex(settings["SECRET_KEY"], r"^[0-9A-F]{64}$")
                self.assertRegex(settings["INITIAL_VECTOR"], r"^[0-9A-F]{32}$")
                self.assertRegex(settings["SERVER_PORT"], r"^[1-9][0-9]{0,4}$")
                for name, value in want.items():
                    self.assertEqual(settings[name], value, name)
                for secret in (settings["SECRET_KEY"], settings["INITIAL_VECTOR"]):
                    self.assertNotIn(secret, made.stdout)
                    self.assertNotIn(secret.lower(), made.stdout)
                self.assertEqual(printed_fingerprint(self, made.stdout), independent_fingerprint(settings))

                client, server_status, server_out, server_err = self.converse(folder, int(settings["SERVER_PORT"]))
                self.assertEqual(client.returncode, 0, client.stderr)
                self.assertIn(AUTHENTICATED, client.stdout)
                self.assertEqual(server_status, 0, server_err)
                self.assertIn("decrypted message: Velmorante: hello\n", server_err)
                self.assertIn(texts.connected_line(b"127.0.0.1").decode(), server_out)

    def test_never_overwrites_without_force(self):
        folder = programs.work_folder(self)
        path = os.path.join(folder, ".env")
        with open(path, "wb") as file:
            file.write(b"KEEP=1\n")
        os.chmod(path, 0o640)

        refused = run_tool(["new"], folder)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stdout, "")
        self.assertIn(".env", refused.stderr)
        self.assertIn("--force", refused.stderr)
        with open(path, "rb") as file:
            self.assertEqual(file.read(), b"KEEP=1\n")
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o640)

        forced = run_tool(["new", "--force"], folder)
        self.assertEqual((forced.returncode, forced.stderr), (0, ""))
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        self.assertIn("SECRET_KEY", dict(assignments(path)))
        self.assertEqual(os.listdir(folder), [".env"])

    def test_fingerprints_tell_material_apart(self):
        folder = programs.work_folder(self)
        first = printed_fingerprint(self, run_tool(["new", "a.env"], folder).stdout)
        second = printed_fingerprint(self, run_tool(["new", "b.env"], folder).stdout)
        self.assertNotEqual(first, second)

        shutil.copy(os.path.join(folder, "a.env"), os.path.join(folder, "copy.env"))
        for name, want in (("a.env", first), ("b.env", second), ("copy.env", first)):
            checked = run_tool(["check", name], folder)
            self.assertEqual(checked.returncode, 0, checked.stdout)
            self.assertEqual(printed_fingerprint(self, checked.stdout), want, name)

        with open(os.path.join(folder, "copy.env"), "a") as file:
            file.write("ADD=other text\n")
        changed = run_tool(["check", "copy.env"], folder)
        self.assertNotEqual(printed_fingerprint(self, changed.stdout), first)


class RotateTest(unittest.TestCase):
    """rotate gives a file a new key and IV and leaves every other byte as it
    was; the real programs take the rotated file, and a file check finds
    unsafe, or one that does not set the key and IV once each, stays as it is."""

    converse = NewTest.converse

    def test_new_key_and_iv_and_nothing_else(self):
        folder = programs.work_folder(self)
        port = tcp.reserve_port(self)
        self.assertEqual(run_tool(["new", f"--port={port}", "--add", "rotated line", "keys.env"], folder).returncode, 0)
        path = os.path.join(folder, "keys.env")
        with open(path, "rb") as file:
            written = file.read()
        # A comment and a setting of the user's own, CRLF line ends (where the
        # programs read values with a CR as without it), and a last line
        # without newline.
        crlf = written
        for name in (b"SECRET_KEY=", b"INITIAL_VECTOR="):
            start = crlf.index(name)
            end = crlf.index(b"\n", start)
            crlf = crlf[:end] + b"\r" + crlf[end:]
        before = b"# the link to the office\r\n" + crlf + b"OWN_NOTE=kept"
        with open(path, "wb") as file:
            file.write(before)
        os.chmod(path, 0o400)
        os.symlink("keys.env", os.path.join(folder, ".env"))
        old = dict(pair for pair in (line.rstrip(b"\r").split(b"=", 1) for line in before.split(b"\n"))
                   if len(pair) == 2)

        rotated = run_tool(["rotate"], folder)
        self.assertEqual((rotated.returncode, rotated.stderr), (0, ""))
        self.assertTrue(rotated.stdout.startswith("Rotated .env: a new key and IV; every other line is as it was\n"),
                        rotated.stdout)
        with open(path, "rb") as file:
            after = file.read()
        self.assertTrue(os.path.islink(os.path.join(folder, ".env")))
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o400)
        self.assertEqual(sorted(os.listdir(folder)), [".env", "keys.env"])
        old_lines, new_lines = before.split(b"\n"), after.split(b"\n")
        self.assertEqual(len(new_lines), len(old_lines))
        for old_line, new_line in zip(old_lines, new_lines):
            for name in (b"SECRET_KEY=", b"INITIAL_VECTOR="):
                if old_line.startswith(name):
                    self.assertTrue(new_line.startswith(name) and new_line.endswith(b"\r"), new_line)
                    self.assertNotEqual(new_line, old_line)
                    break
            else:
                self.assertEqual(new_line, old_line)
        settings = {name.decode(): value.rstrip(b"\r").decode() for name, value in
                    (line.split(b"=", 1) for line in after.split(b"\n") if line.startswith((b"SECRET", b"INITIAL")))}
        self.assertRegex(settings["SECRET_KEY"], r"^[0-9A-F]{64}$")
        self.assertRegex(settings["INITIAL_VECTOR"], r"^[0-9A-F]{32}$")
        settings["ADD"] = "rotated line"
        fingerprint = printed_fingerprint(self, rotated.stdout)
        self.assertEqual(fingerprint, independent_fingerprint(settings))
        self.assertNotEqual(fingerprint, independent_fingerprint(
            {"SECRET_KEY": old[b"SECRET_KEY"].decode(), "INITIAL_VECTOR": old[b"INITIAL_VECTOR"].decode(),
             "ADD": "rotated line"}))
        for secret in (settings["SECRET_KEY"], settings["INITIAL_VECTOR"]):
            self.assertNotIn(secret, rotated.stdout)
        self.assertEqual(printed_fingerprint(self, run_tool(["check"], folder).stdout), fingerprint)

        # The real programs take the rotated file.
        client, server_status, _, server_err = self.converse(folder, port)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertIn(AUTHENTICATED, client.stdout)
        self.assertEqual(server_status, 0, server_err)

    def test_fingerprint_over_the_add_the_programs_take(self):
        """The file's ADD, when it sets one, whatever the shell exports; the
        shell's otherwise."""
        rows = [("the file's, another exported", "ADD=from the file\n", "from the shell", "from the file"),
                ("the shell's, the file setting none", "", "from the shell", "from the shell")]
        for label, add_line, exported, covered in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                path = os.path.join(folder, ".env")
                with open(path, "w") as file:
                    file.write("SECRET_KEY=" + "AB" * 32 + "\nINITIAL_VECTOR=" + "CD" * 16 + "\n" + add_line)
                os.chmod(path, 0o600)
                result = run_tool(["rotate"], folder, ADD=exported)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                settings = dict(assignments(path), ADD=covered)
                self.assertEqual(printed_fingerprint(self, result.stdout), independent_fingerprint(settings))

    def test_left_as_it_is(self):
        key_line = "SECRET_KEY=" + "AB" * 32 + "\n"
        iv_line = "INITIAL_VECTOR=" + "CD" * 16 + "\n"
        rows = [
            # label, the file, its mode, the one line on stderr
            ("open to the group", key_line + iv_line, 0o640,
             "sealed-lines-env: not rotated: .env: group or others may read or change it (mode 0640); run: chmod 600 "
             ".env\n"),
            ("no key", iv_line, 0o600,
             "sealed-lines-env: .env has no SECRET_KEY line; left as it is (rotate changes the key and IV a file "
             "holds; 'sealed-lines-env new' writes a whole file)\n"),
            ("no IV, the key exported", "export " + key_line, 0o600,
             "sealed-lines-env: .env has no SECRET_KEY line; left as it is (rotate changes the key and IV a file "
             "holds; 'sealed-lines-env new' writes a whole file)\n"),
            ("the IV twice", iv_line + key_line + "# later\n" + iv_line, 0o600,
             "sealed-lines-env: .env sets INITIAL_VECTOR more than once (lines 1 and 4); left as it is: keep one "
             "line, then rotate\n"),
            ("the key exactly twice", key_line + iv_line + key_line, 0o600,
             "sealed-lines-env: .env sets SECRET_KEY more than once (lines 1 and 3); left as it is: keep one "
             "line, then rotate\n"),
            ("a folder", None, 0o700, "sealed-lines-env: cannot read .env (is a directory); nothing rotated\n"),
        ]
        for label, contents, mode, message in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                path = os.path.join(folder, ".env")
                if contents is None:
                    os.mkdir(path)
                else:
                    with open(path, "w") as file:
                        file.write(contents)
                os.chmod(path, mode)
                result = run_tool(["rotate"], folder)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", message))
                if contents is not None:
                    with open(path) as file:
                        self.assertEqual(file.read(), contents)
                    self.assertEqual(os.stat(path).st_mode & 0o7777, mode)
                self.assertEqual(os.listdir(folder), [".env"])


class OperandTest(unittest.TestCase):
    """After "--", an argument that starts with a dash is the file."""

    def test_a_file_named_like_an_option(self):
        folder = programs.work_folder(self)
        self.assertEqual(run_tool(["new", f"--port={tcp.reserve_port(self)}", "--", "-odd.env"], folder).returncode,
                         0)
        checked = run_tool(["check", "--", "-odd.env"], folder)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))
        self.assertTrue(checked.stdout.endswith("-odd.env: no problems found\n"), checked.stdout)
        rotated = run_tool(["rotate", "--", "-odd.env"], folder)
        self.assertEqual((rotated.returncode, rotated.stderr), (0, ""))
        self.assertTrue(rotated.stdout.startswith("Rotated -odd.env: "), rotated.stdout)
        self.assertEqual(printed_fingerprint(self, rotated.stdout),
                         printed_fingerprint(self, run_tool(["check", "--", "-odd.env"], folder).stdout))
        self.assertEqual(sorted(os.listdir(folder)), ["-odd.env"])
        refused = run_tool(["check", "-odd.env"], folder)
        self.assertEqual((refused.returncode, refused.stdout), (2, ""))
        self.assertIn("unknown option '-odd.env'", refused.stderr)


class PausedCommand:
    """A command of the tool run under strace, which stops it with SIGSTOP as
    its fsync of the file it writes returns. rotate has then read and locked
    the file and written the new one beside it, and has not yet taken its
    last look nor renamed; new has written its file, created in place or
    (with --force) beside the old one, not yet renamed. The test does what
    another process would do there, then lets it go on."""

    STOPPED = re.compile(r"^(\d+) +--- stopped by SIGSTOP ---$", re.M)  # strace pads the PID to a column

    def __init__(self, test, folder, *args, ignoring=None, command="rotate"):
        programs.require_tools("strace")
        # strace writes "stopped by SIGSTOP" once the tool has stopped for
        # good, not in one of the moments it holds the tool itself.
        self.log = os.path.join(programs.work_folder(test), "strace.log")
        env = environment()
        # LeakSanitizer, in a sanitized build, cannot run under ptrace.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.process = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", self.log, "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP",
             ARGS.tool, command, *args], cwd=folder, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=None if ignoring is None else lambda: signal.signal(ignoring, signal.SIG_IGN))
        test.addCleanup(self.end)
        self.tool = None
        stopped = processes.wait_for(lambda: self.stopped_tool() is not None or self.process.poll() is not None,
                                     programs.WAIT)
        test.assertTrue(stopped and self.tool is not None, f"{command} never stopped at its fsync: {self.seen()}")

    def children(self):
        """The PIDs of strace's children: the tool, once it has started it."""
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as file:
                return [int(pid) for pid in file.read().split()]
        except OSError:
            return []

    def seen(self):
        """What strace logged and the state of its children, for a failure."""
        try:
            with open(self.log) as file:
                log = file.read()
        except OSError as error:
            log = str(error)
        states = []
        for pid in self.children():
            try:
                with open(f"/proc/{pid}/stat") as file:
                    states.append(file.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        return f"strace status {self.process.poll()}, its children in states {states}, its log {log!r}"

    def stopped_tool(self):
        """The PID of the tool once it has stopped, else None."""
        try:
            with open(self.log) as file:
                found = self.STOPPED.search(file.read())
        except OSError:
            return None
        if found is not None:
            self.tool = int(found.group(1))
        return self.tool

    def go_on(self, signal_number=None):
        """Sends the signal, if any, then lets the command go on; returns its
        status (minus the signal that ended it), stdout and stderr."""
        if signal_number is not None:
            os.kill(self.tool, signal_number)
        os.kill(self.tool, signal.SIGCONT)
        stdout, stderr = self.process.communicate(timeout=programs.WAIT)
        return self.process.returncode, stdout, stderr

    def end(self):
        """Ends the tool and strace, if a failed test left them: strace killed
        alone would leave the tool stopped, holding the pipes."""
        if self.process.poll() is None:
            for pid in [self.tool] if self.tool is not None else self.children():
                os.kill(pid, signal.SIGKILL)
            self.process.kill()
            self.process.communicate(timeout=programs.WAIT)


class RotateAgainstOthersTest(unittest.TestCase):
    """rotate holds a lock on the file from its read to its rename, takes a
    last look just before the rename and leaves the file to any other writer
    that changed it, and leaves nothing behind when a stop signal ends it;
    nor does new."""

    def folder(self):
        # In memory where the system has it: an fsync there waits for no disk
        # that other programs keep busy, so the pause comes at once.
        shared_memory = "/dev/shm"
        if os.path.isdir(shared_memory) and os.access(shared_memory, os.W_OK | os.X_OK):
            folder = tempfile.mkdtemp(prefix="sealed-lines-", dir=shared_memory)
            self.addCleanup(shutil.rmtree, folder)
            return folder
        return programs.work_folder(self)

    def new_file(self, name=".env"):
        folder = self.folder()
        self.assertEqual(run_tool(["new", f"--port={tcp.reserve_port(self)}", name], folder).returncode, 0)
        path = os.path.join(folder, name)
        with open(path, "rb") as file:
            return folder, path, file.read()

    def test_another_writer_between_the_read_and_the_rename_wins(self):
        def append(path):
            with open(path, "ab") as file:
                file.write(b"OWN_NOTE=appended meanwhile\n")

        def replace_by_rename(path):
            with open(path + ".edit", "wb") as file:
                file.write(b"SECRET_KEY=" + b"12" * 32 + b"\nINITIAL_VECTOR=" + b"34" * 16 + b"\n")
            os.chmod(path + ".edit", 0o600)
            os.rename(path + ".edit", path)

        def same_size_edit(path):
            with open(path, "r+b") as file:
                file.seek(0)
                file.write(b"X")

        rows = [("a line appended", append), ("the file replaced by a rename", replace_by_rename),
                ("a byte changed in place", same_size_edit)]
        for label, write in rows:
            with self.subTest(label):
                folder, path, _ = self.new_file()
                paused = PausedCommand(self, folder)
                write(path)
                with open(path, "rb") as file:
                    theirs = file.read()
                status, stdout, stderr = paused.go_on()
                self.assertEqual((status, stdout, stderr), (
                    1, "", "sealed-lines-env: another process changed .env while it was being rotated; left as "
                    "that process left it (rotate again)\n"))
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), theirs)
                self.assertEqual(os.listdir(folder), [".env"])

    def test_two_rotates_at_once_never_both_succeed(self):
        folder, path, before = self.new_file("keys.env")
        os.symlink("keys.env", os.path.join(folder, ".env"))
        paused = PausedCommand(self, folder, "keys.env")
        # The second reaches the same file through a link.
        second = run_tool(["rotate"], folder)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (
            1, "", "sealed-lines-env: .env is locked by another process, such as another rotate of it; left as it "
            "is\n"))
        with open(path, "rb") as file:
            self.assertEqual(file.read(), before)
        status, stdout, stderr = paused.go_on()
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(printed_fingerprint(self, run_tool(["check"], folder).stdout),
                         printed_fingerprint(self, stdout))
        self.assertEqual(sorted(os.listdir(folder)), [".env", "keys.env"])
        # The lock ended with the first: a third rotate goes through.
        self.assertEqual(run_tool(["rotate"], folder).returncode, 0)

    def test_a_stop_before_the_rename_leaves_no_new_file(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal_number.name):
                folder, path, before = self.new_file()
                paused = PausedCommand(self, folder)
                status, stdout, stderr = paused.go_on(signal_number)
                self.assertEqual(os.listdir(folder), [".env"])
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), before)
                self.assertEqual((status, stdout, stderr), (
                    -signal_number, "", f"sealed-lines-env: stopped by {signal_number.name}; .env left as it is\n"))

    def test_a_stop_before_new_has_its_file_in_place_leaves_nothing_written(self):
        # Without --force the file new created goes; with it, the old one stays.
        for args, signal_number in (([], signal.SIGTERM), (["--force"], signal.SIGINT), (["--force"], signal.SIGHUP)):
            with self.subTest(args=args, signal=signal_number.name):
                if args:
                    folder, path, before = self.new_file()
                else:
                    folder, path, before = self.folder(), None, None
                paused = PausedCommand(self, folder, f"--port={tcp.reserve_port(self)}", *args, command="new")
                status, stdout, stderr = paused.go_on(signal_number)
                self.assertEqual((status, stdout, stderr), (
                    -signal_number, "", f"sealed-lines-env: stopped by {signal_number.name}; .env not written\n"))
                if args:
                    self.assertEqual(os.listdir(folder), [".env"])
                    with open(path, "rb") as file:
                        self.assertEqual(file.read(), before)
                else:
                    self.assertEqual(os.listdir(folder), [])

    def test_a_stop_ignored_at_the_start_stays_ignored(self):
        folder, path, before = self.new_file()
        paused = PausedCommand(self, folder, ignoring=signal.SIGHUP)
        status, stdout, stderr = paused.go_on(signal.SIGHUP)
        self.assertEqual((status, stderr), (0, ""))
        self.assertTrue(stdout.startswith("Rotated .env: "), stdout)
        with open(path, "rb") as file:
            self.assertNotEqual(file.read(), before)
        self.assertEqual(os.listdir(folder), [".env"])


class ExitStatusTest(unittest.TestCase):

    def test_statuses_and_streams(self):
        rows = [
            # label, how .env is prepared, arguments, status, stream, text it holds
            ("version", None, ["--version"], 0, "stdout", f"sealed-lines-env {ARGS.version}\n"),
            ("help", None, ["--help"], 0, "stdout", "Usage: sealed-lines-env new"),
            ("help after a command", None, ["new", "--help"], 0, "stdout", "Options of new:"),
            ("short help", None, ["check", "-h"], 0, "stdout", "  -h, --help "),
            ("no command", None, [], 2, "stderr", "missing command"),
            ("unknown command", None, ["frob"], 2, "stderr", "unknown command 'frob'"),
            ("unknown option", None, ["new", "--frob"], 2, "stderr", "unknown option '--frob'"),
            ("option without its value", None, ["new", "--port"], 2, "stderr", "'--port' needs a value"),
            ("abbreviated option", None, ["new", "--for"], 2, "stderr", "unknown option '--for'"),
            ("abbreviated help", None, ["check", "--he"], 2, "stderr", "unknown option '--he'"),
            ("abbreviated version", None, ["--vers"], 2, "stderr", "unknown option '--vers'"),
            ("short options run together", None, ["check", "-hx"], 2, "stderr", "unknown option '-hx'"),
            ("port 0", None, ["new", "--port", "0"], 2, "stderr", "--port: '0'"),
            ("port above 65535", None, ["new", "--port=65536"], 2, "stderr", "--port: '65536'"),
            ("port with a sign", None, ["new", "--port", "+80"], 2, "stderr", "--port: '+80'"),
            ("host name for the address", None, ["new", "--ip", "localhost"], 2, "stderr", "--ip: 'localhost'"),
            ("ADD with a line break", None, ["new", "--add", "a\nb"], 2, "stderr", "--add:"),
            ("ADD in quotes", None, ["new", "--add", '"x"'], 2, "stderr", "--add:"),
            ("CLIENT_IP almost an address", None, ["new", "--client-ip", "10.0.0.300"], 2, "stderr",
             "--client-ip: '10.0.0.300'"),
            ("two files", None, ["check", "a", "b"], 2, "stderr", "extra operand 'b'"),
            ("an option of check", None, ["check", "--force"], 2, "stderr", "unknown option '--force'"),
            ("an option of rotate", None, ["rotate", "--port=1"], 2, "stderr", "unknown option '--port=1'"),
            ("rotate, two files", None, ["rotate", "a", "b"], 2, "stderr", "extra operand 'b'"),
            ("rotate, no file", None, ["rotate"], 1, "stderr",
             "sealed-lines-env: cannot read .env (No such file or directory); nothing rotated\n"),
            ("rotate", "new", ["rotate"], 0, "stdout", "Rotated .env: a new key and IV"),
            ("clean file", "new", ["check"], 0, "stdout", ".env: no problems found\n"),
            ("missing file", None, ["check", "absent.env"], 1, "stdout", "absent.env: note: cannot be read"),
            ("CRLF line ends", "crlf", ["check"], 1, "stdout", "carriage return"),
            ("misspelt name", "misspelt", ["check"], 1, "stdout",
             "\n.env:3: SERVER_PROT is not a setting; did you mean SERVER_PORT?\n"),
        ]
        for label, prepare, args, status, stream, text in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                if prepare is not None:
                    self.assertEqual(run_tool(["new", f"--port={tcp.reserve_port(self)}"], folder).returncode, 0)
                path = os.path.join(folder, ".env")
                changes = {"crlf": (b"\n", b"\r\n"), "misspelt": (b"SERVER_PORT=", b"SERVER_PROT=")}
                if prepare in changes:
                    with open(path, "rb") as file:
                        content = file.read()
                    with open(path, "wb") as file:
                        file.write(content.replace(*changes[prepare]))
                result = run_tool(args, folder)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(text, "\n" + getattr(result, stream))
                if status == 2:
                    self.assertEqual(result.stdout, "")
                    self.assertTrue(result.stderr.endswith("Try 'sealed-lines-env --help' for more information.\n"))
                if prepare is None:
                    self.assertEqual(os.listdir(folder), [])


class WriteFailureTest(unittest.TestCase):
    """A standard output that takes nothing (/dev/full) is a failure of every
    command: one line on stderr and status 1, as the programs do. A file new
    has written stays, and the line says so."""

    def test_every_command_reports_a_failed_write(self):
        rows = [
            # label, arguments, the end of the one line on stderr
            ("help", ["--help"], "No space left on device\n"),
            ("short help after a command", ["new", "-h"], "No space left on device\n"),
            ("version", ["--version"], "No space left on device\n"),
            ("new", ["new"], "No space left on device; .env was written whole and stays\n"),
            ("check", ["check"], "No space left on device\n"),
            ("rotate", ["rotate"], "No space left on device; .env was written whole and stays\n"),
        ]
        for label, args, ending in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                if args in (["check"], ["rotate"]):
                    self.assertEqual(run_tool(["new", f"--port={tcp.reserve_port(self)}"], folder).returncode, 0)
                with open("/dev/full", "w") as full:
                    result = subprocess.run([ARGS.tool, *args], cwd=folder, env=environment(), stdout=full,
                                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                            timeout=programs.WAIT)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("sealed-lines-env: cannot write to standard output: "),
                                result.stderr)
                self.assertTrue(result.stderr.endswith(ending), result.stderr)
                if args in (["new"], ["rotate"]):
                    path = os.path.join(folder, ".env")
                    self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
                    self.assertEqual([name for name, _ in assignments(path)],
                                     ["SERVER_IP", "SERVER_PORT", "SECRET_KEY", "INITIAL_VECTOR", "ADD"])
                    self.assertEqual(run_tool(["check"], folder).returncode, 0)


class OptionValueTest(unittest.TestCase):
    """-h and --help ask for help only where an option may stand; as the
    value of one of new's options they are that value."""

    def test_help_only_where_an_option_may_stand(self):
        rows = [
            # label, arguments, the setting the file gets, or None for help
            ("-h as ADD", ["new", "--add", "-h"], ("ADD", "-h")),
            ("--help as CLIENT_IP", ["new", "--client-ip", "--help"], ("CLIENT_IP", "--help")),
            ("--version as ADD", ["new", "--add", "--version"], ("ADD", "--version")),
            ("-h after a value", ["new", "--add", "x", "-h"], None),
            ("-h after a FILE", ["new", "a.env", "--help"], None),
            ("--help after an abbreviated option", ["new", "--po", "--help"], None),
        ]
        for label, args, setting in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                result = run_tool(args, folder)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if setting is None:
                    self.assertTrue(result.stdout.startswith("Usage: sealed-lines-env new"), result.stdout)
                    self.assertEqual(os.listdir(folder), [])
                else:
                    self.assertTrue(result.stdout.startswith("Wrote .env "), result.stdout)
                    self.assertEqual(dict(assignments(os.path.join(folder, ".env")))[setting[0]], setting[1])


class NewPortTest(unittest.TestCase):
    """The port new picks lies outside the range the system hands to outgoing
    connections, which could take it first, and at or above the first
    unprivileged port; new says so."""

    def test_port_outside_the_local_range_over_many_runs(self):
        low, high = tcp.local_port_range()
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as start_file:
            start = max(int(start_file.read()), 1)
        folder = programs.work_folder(self)
        ports = []
        for run in range(100):
            name = f"{run}.env"
            result = run_tool(["new", name], folder)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            port = int(dict(assignments(os.path.join(folder, name)))["SERVER_PORT"])
            self.assertIn(f"SERVER_PORT {port} was picked at random among the free ports outside\n{low}-{high}, the "
                          f"range the system hands to outgoing connections, and at or\nabove {start}, the first "
                          "unprivileged port", result.stdout)
            ports.append(port)
        outside = [port for port in ports if start <= port <= 65535 and not low <= port <= high]
        self.assertEqual(outside, ports)
        self.assertGreater(len(set(ports)), 50, "the ports are not picked at random")


class PlacesOfItsOwnTest(unittest.TestCase):
    """check and new where the test makes the surroundings: a link loop, a
    root folder of its own, a local port range of its own."""

    def test_link_loop_answers_at_once(self):
        folder = programs.work_folder(self)
        os.symlink("loop", os.path.join(folder, ".env"))
        os.symlink(".env", os.path.join(folder, "loop"))
        settings = sound_settings(tcp.reserve_port(self))
        started = time.monotonic()
        result = run_tool(["check"], folder, **settings)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertIn(".env: note: cannot be read (Too many levels of symbolic links); the programs would use the "
                      "environment alone\n", result.stdout)

    def test_root_folder_others_can_write_is_a_problem(self):
        """In a root folder of the test's own (a chroot, in a mount
        namespace of its own that lends it /usr), as a container may have."""
        if os.geteuid() != 0:
            self.skipTest("needs root: makes a root folder of its own with unshare, mount and chroot")
        programs.require_tools("unshare", "mount", "chroot")
        root = programs.work_folder(self)
        os.chmod(root, 0o777)
        os.mkdir(os.path.join(root, "usr"))
        for name in ("bin", "lib", "lib64"):
            os.symlink(f"usr/{name}", os.path.join(root, name))
        shutil.copy(ARGS.tool, os.path.join(root, "sealed-lines-env"))
        lines = dotenv_text(sound_settings(tcp.reserve_port(self)))
        with open(os.open(os.path.join(root, ".env"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as env_file:
            env_file.write(lines)
        script = 'mount --bind /usr "$1/usr" && exec chroot "$1" /sealed-lines-env check /.env'
        result = subprocess.run(["unshare", "--mount", "sh", "-c", script, "sh", root], cwd=root,
                                env=environment(), capture_output=True, text=True, timeout=programs.WAIT)
        self.assertIn("/.env: the folder / can be written by group or others (mode 0777), who could put another file "
                      "in its place; run: chmod go-w /\n", result.stdout, result.stderr)
        self.assertEqual(result.returncode, 1, result.stdout)

    def test_port_outside_a_narrow_local_range(self):
        """In a network namespace of the test's own, whose local range leaves
        one port outside it: new gives that port, every time."""
        if os.geteuid() != 0:
            self.skipTest("needs root: sets the local port range in a network namespace of its own")
        programs.require_tools("unshare")
        script = ('echo 1024 > /proc/sys/net/ipv4/ip_unprivileged_port_start && '
                  'echo "$2 $3" > /proc/sys/net/ipv4/ip_local_port_range && cd "$4" && '
                  'for run in $(seq 20); do "$1" new --force .env >/dev/null && sed -n "s/^SERVER_PORT=//p" .env '
                  '|| exit 1; done')
        # (the local range, the one port left outside it)
        rows = [((1024, 65534), 65535), ((1025, 65535), 1024)]
        for (low, high), port in rows:
            with self.subTest(f"{low}-{high}"):
                folder = programs.work_folder(self)
                result = subprocess.run(["unshare", "--net", "sh", "-c", script, "sh", ARGS.tool, str(low), str(high),
                                         folder], env=environment(), capture_output=True, text=True,
                                        timeout=programs.WAIT)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual([str(port)] * 20, result.stdout.split())


class UnreadableFileTest(unittest.TestCase):
    """A .env the programs would not read leaves check with the environment
    alone, as it leaves them: a note, no problem, and no wait."""

    def check_with_environment(self, folder):
        settings = sound_settings(tcp.reserve_port(self))
        started = time.monotonic()
        result = run_tool(["check"], folder, **settings)
        return result, time.monotonic() - started, settings

    def test_no_file_is_a_note(self):
        folder = programs.work_folder(self)
        result, _, settings = self.check_with_environment(folder)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, ".env: note: cannot be read (No such file or directory); the programs would "
                         "use the environment alone\n"
                         f"Fingerprint: {independent_fingerprint(settings)}\n"
                         ".env: no problems found\n")

    def test_what_is_no_regular_file_is_named_at_once(self):
        def fifo(path):
            os.mkfifo(path)

        def sparse(path):
            with open(path, "wb") as file:
                file.truncate(1 << 40)

        rows = [
            ("FIFO", fifo, "is a FIFO, not a regular file"),
            ("directory", os.mkdir, "is a directory"),
            ("link to /dev/zero", lambda path: os.symlink("/dev/zero", path),
             "is a character device, not a regular file"),
            ("sparse file of 1 TiB", sparse, f"is larger than 1 MiB: {1 << 40} bytes"),
        ]
        for label, make, why in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                make(os.path.join(folder, ".env"))
                result, seconds, _ = self.check_with_environment(folder)
                self.assertLess(seconds, 1.0)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertTrue(result.stdout.startswith(
                    f".env: note: cannot be read ({why}); the programs would use the environment alone\n"),
                    result.stdout)
                self.assertTrue(result.stdout.endswith(".env: no problems found\n"), result.stdout)


if __name__ == "__main__":
    ARGS, argv = programs.parse_arguments("--tool", "--server", "--client", "--version")
    unittest.main(argv=argv, verbosity=2)
