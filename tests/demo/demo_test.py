"""scripts/demo as a user runs it: fed from a pipe, twice with the same line,
at a terminal (a pseudo-terminal here) ended with Ctrl-C, and stopped by a
step that fails before the server starts. Each run starts in a new process
session (setsid), so that every process it leaves behind can be found
afterwards by its session id."""

import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside programs.py in the checkout
from sealed_lines_test import processes, programs, tcp, texts  # noqa: E402
from sealed_lines_test.settings import environment, write_dotenv  # noqa: E402

ARGS = None
PROMPT = texts.PROMPT
AUTHENTICATED = texts.SHOWN_AUTHENTICATED.decode()
CIPHERTEXT = re.compile(r"^Ciphertext sent to server: ([0-9A-F]+)$", re.M)
FINGERPRINT = re.compile(r"^Fingerprint: ([0-9A-F]{4}(?:-[0-9A-F]{4}){3})$", re.M)


def demo_environment():
    env = environment(TERM="dumb")
    # stdbuf preloads a library, which a sanitizer build would refuse to run
    # with; the option is harmless for a normal build.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def demo_command(work, bin_folder=None):
    return [ARGS.demo, "--bin", bin_folder or ARGS.bin, "--dir", work]


def env_port(work):
    with open(os.path.join(work, ".env")) as file:
        for line in file:
            if line.startswith("SERVER_PORT="):
                return int(line.split("=", 1)[1])
    raise AssertionError("no SERVER_PORT in the demo's .env")


class DemoTest(unittest.TestCase):

    def assert_nothing_left(self, session, port):
        """No process of the demo's session remains, and the server's port is
        free again (so the next run can bind it at once)."""
        left = processes.session_members(session)
        self.addCleanup(processes.end_processes, left)
        self.assertEqual(left, [], "processes left behind")
        processes.wait_for(lambda: not tcp.port_states(port), programs.WAIT)
        self.assertEqual(tcp.port_states(port), [], "the server's port is still held")

    def run_piped(self, work, lines, bin_folder=None):
        demo = subprocess.Popen(demo_command(work, bin_folder), env=demo_environment(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(programs.stop, demo)
        out, err = demo.communicate(lines, timeout=2 * programs.WAIT)
        return demo.pid, demo.returncode, out, err

    def test_pipe_runs_a_conversation_to_its_end(self):
        folder = programs.work_folder(self)
        work = os.path.join(folder, "demo")
        session, status, out, err = self.run_piped(work, "hello\nworld\n\\quit\n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out.count(AUTHENTICATED), 2, out)
        for text in ("[server] , decrypted message: Velmorante: hello\n",
                     "[server] , decrypted message: Velmorante: world\n", "demo: the server listens on port"):
            self.assertIn(text, out)
        self.assertEqual(out.count("[server] Msg from client: "), 4, out)
        self.assertEqual(os.listdir(folder), ["demo"])
        self.assertEqual(os.stat(os.path.join(work, ".env")).st_mode & 0o7777, 0o600)
        self.assert_nothing_left(session, env_port(work))

    def test_two_runs_seal_the_same_line_differently(self):
        work = os.path.join(programs.work_folder(self), "demo")
        os.mkdir(work)
        # A file left from an earlier run, with a lowercase key the programs
        # refuse: replaced like any other.
        write_dotenv(work, {"SERVER_IP": "127.0.0.1", "SERVER_PORT": "1", "SECRET_KEY": "ab" * 32})
        runs = []
        for _ in range(2):
            session, status, out, err = self.run_piped(work, "hello\n\\quit\n")
            self.assertEqual(status, 0, out + err)
            self.assertEqual(out.count(AUTHENTICATED), 1, out)
            self.assertIn("Wrote .env (mode 0600) with a new key and IV", out)
            self.assertEqual(os.stat(os.path.join(work, ".env")).st_mode & 0o7777, 0o600)
            self.assert_nothing_left(session, env_port(work))
            runs.append((CIPHERTEXT.findall(out), FINGERPRINT.findall(out)))
        (first_ciphertexts, first_fingerprints), (second_ciphertexts, second_fingerprints) = runs
        self.assertEqual((len(first_ciphertexts), len(second_ciphertexts)), (1, 1), runs)
        self.assertEqual((len(first_fingerprints), len(second_fingerprints)), (1, 1), runs)
        self.assertNotEqual(first_ciphertexts, second_ciphertexts, "the same line sealed alike in two runs")
        self.assertNotEqual(first_fingerprints, second_fingerprints, "the second run used the first run's key")

    def test_output_cut_short_leaves_no_server(self):
        # Lines a reader takes before it goes: cut within the settings' lines,
        # within the server's, and once the client has started.
        for count in (3, 6, 9):
            with self.subTest(lines=count):
                work = os.path.join(programs.work_folder(self), "demo")
                shell = subprocess.Popen(["sh", "-c", f'"$@" | head -n {count}', "sh", *demo_command(work)],
                                         env=demo_environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, start_new_session=True)
                self.addCleanup(programs.stop, shell)
                out, err = shell.communicate("hello\n\\quit\n", timeout=2 * programs.WAIT)
                self.assertEqual(out.count("\n"), count, out + err)
                # The demo itself ends, however much of its output was taken.
                processes.wait_for(lambda: not processes.session_members(shell.pid), programs.WAIT)
                self.assert_nothing_left(shell.pid, env_port(work))

    def test_failed_step_before_the_server_is_named(self):
        # (case, --bin an empty folder, .env a folder, what stderr says, what the
        # temporary folder holds afterwards)
        rows = [("programs missing from --bin", True, False, "demo: no program server in ", []),
                ("a .env that cannot be replaced", False, True, "sealed-lines-env: cannot write .env: ",
                 ["demo", "demo/.env"])]
        for label, empty_bin, env_folder, says, holds in rows:
            with self.subTest(label):
                folder = programs.work_folder(self)
                work = os.path.join(folder, "demo")
                if env_folder:
                    os.makedirs(os.path.join(work, ".env"))
                session, status, out, err = self.run_piped(work, "\\quit\n", folder if empty_bin else None)
                self.assertEqual(status, 1, out + err)
                self.assertIn(says, err)
                self.assertNotIn("[server]", out)
                held = [os.path.relpath(os.path.join(top, name), folder)
                        for top, folders, files in os.walk(folder) for name in folders + files]
                self.assertEqual(sorted(held), holds)
                left = processes.session_members(session)
                self.addCleanup(processes.end_processes, left)
                self.assertEqual(left, [])

    def test_terminal_conversation_ends_on_interrupt(self):
        rows = [("Ctrl-C typed at the terminal", b"\x03"), ("SIGINT to the process group", signal.SIGINT)]
        for label, interrupt in rows:
            with self.subTest(label):
                self.terminal_run(interrupt)

    def terminal_run(self, interrupt):
        work = os.path.join(programs.work_folder(self), "demo")
        command = demo_command(work)
        env = demo_environment()
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.execve(command[0], command, env)
            finally:
                os._exit(127)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: self.reap(pid))
        screen = bytearray()

        def read_until(wanted, count=1):
            deadline = time.monotonic() + 2 * programs.WAIT
            while screen.count(wanted) < count and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        screen.extend(os.read(master, 4096))
                    except OSError:
                        break
            self.assertGreaterEqual(screen.count(wanted), count, f"waiting for {wanted!r} on:\n{screen.decode()}")

        read_until(PROMPT)
        os.write(master, b"hello\r")
        # The terminal ends lines with CR LF.
        read_until(AUTHENTICATED.rstrip("\n").encode())
        read_until(PROMPT, 2)
        # The server's side shows while the conversation goes on.
        read_until(b"[server] , decrypted message: Velmorante: hello")
        read_until(b"[server] Response sent to client: ")
        port = env_port(work)
        self.assertTrue(tcp.listening(port))

        if isinstance(interrupt, bytes):
            os.write(master, interrupt)
        else:
            os.killpg(pid, interrupt)
        status = self.reap(pid, drain=master)
        self.assertIsNotNone(status, "the demo did not end")
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT
                        or os.WIFEXITED(status) and os.WEXITSTATUS(status) == 130, status)
        self.assert_nothing_left(pid, port)

    @staticmethod
    def reap(pid, drain=None):
        """Waits (bounded) for the demo to end and returns its wait status,
        or None, after ending it, when it does not end."""
        deadline = time.monotonic() + programs.WAIT
        while time.monotonic() < deadline:
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                return None
            if done == pid:
                return status
            if drain is not None and select.select([drain], [], [], 0.05)[0]:
                try:
                    os.read(drain, 4096)
                except OSError:
                    drain = None
            else:
                time.sleep(0.05)
        processes.end_processes([pid])
        os.waitpid(pid, 0)
        return None


if __name__ == "__main__":
    ARGS, argv = programs.parse_arguments("--demo", "--bin")
    unittest.main(argv=argv, verbosity=2)
