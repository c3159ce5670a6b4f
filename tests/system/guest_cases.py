"""The system cases' registry and what they use inside the guest: the
installed package's programs, systemctl, the journal, settings files, real
clients and raw connections, all on the guest's loopback.

Imported on the test machine too, where it only lists the cases: nothing
runs at import time."""

import concurrent.futures
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import traceback

from sealed_lines_test import settings as settings_module
from sealed_lines_test import tcp
from sealed_lines_test import texts
# The registry of the end-to-end cases serves here too: CASES maps each
# "group.name" to its function, in the order the cases modules register them.
from sealed_lines_test.harness import CASES, case  # noqa: F401

SETUPS = {}  # group to the function that prepares its guest, run before its cases
WAIT = 30.0  # the longest a single wait may take inside the guest, in seconds (TCG is slow)
CLIENT = "/usr/bin/sealed-lines-client"
ENV_TOOL = "/usr/bin/sealed-lines-env"
SETTINGS_FOLDER = "/etc/sealed-lines"
UNIT_FOLDER = "/etc/systemd/system"
EXAMPLES = "/usr/share/doc/sealed-lines/examples"


def setup(group):
    """Registers the function that prepares group's guest, run before its cases."""
    def register(function):
        SETUPS[group] = function
        return function
    return register


def load_cases():
    """Imports every cases_*.py beside this file, which registers its cases."""
    import importlib
    folder = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(os.listdir(folder)):
        if path.startswith("cases_") and path.endswith(".py"):
            importlib.import_module(path[:-3])


def groups():
    return list(dict.fromkeys(name.split(".", 1)[0] for name in CASES))


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(condition, what, timeout=WAIT, interval=0.1):
    """Waits until condition() is true, or fails naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"waited {timeout} s for {what}")
        time.sleep(interval)


# Commands.

def run(*command, check_status=True, input=None, timeout=120):
    """Runs command; returns its standard output. A failure names its output."""
    done = subprocess.run(command, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    if check_status and done.returncode != 0:
        raise Failure(f"{' '.join(command)} ended with status {done.returncode}:\n{done.stdout}")
    return done.stdout


def systemctl(*arguments, check_status=True):
    return run("systemctl", *arguments, check_status=check_status)


def state(unit):
    return systemctl("is-active", unit, check_status=False).strip()


def show(unit, *properties):
    """The properties of unit, as systemctl show reports them (name to text)."""
    text = systemctl("show", unit, *[f"--property={name}" for name in properties])
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def units(pattern, state_name="running"):
    """The loaded units that match pattern and are in state_name (a sub-state)."""
    text = systemctl("list-units", "--all", "--plain", "--no-legend", f"--state={state_name}", pattern,
                     check_status=False)
    return [line.split()[0] for line in text.splitlines() if line.strip()]


def daemon_reload():
    systemctl("daemon-reload")


def journal(*selectors):
    """The journal's entries for selectors (-u UNIT and the like), in order,
    each a dict as journalctl's JSON gives it."""
    run("journalctl", "--sync", check_status=False)
    command = ["journalctl", "--no-pager", "-o", "json", *selectors]
    entries = []
    for line in run(*command, check_status=False).splitlines():
        entry = json.loads(line)
        message = entry.get("MESSAGE", "")
        if isinstance(message, list):  # bytes that are not text
            entry["MESSAGE"] = bytes(message).decode("latin-1")
        entries.append(entry)
    return entries


def server_lines(unit_pattern):
    """The server's own lines in the journal for units that match unit_pattern."""
    return [entry["MESSAGE"] for entry in journal("-u", unit_pattern)
            if entry.get("SYSLOG_IDENTIFIER") == "sealed-lines-server"]


def server_lines_by_process(unit_pattern):
    """The server's lines for units that match unit_pattern, process by process
    (PID to its lines, in the order the PIDs first wrote)."""
    found = {}
    for entry in journal("-u", unit_pattern):
        if entry.get("SYSLOG_IDENTIFIER") == "sealed-lines-server":
            found.setdefault(entry["_PID"], []).append(entry["MESSAGE"])
    return found


def manager_lines(unit_pattern):
    """The manager's lines about units that match unit_pattern."""
    return [entry["MESSAGE"] for entry in journal("-u", unit_pattern) if entry.get("_PID") == "1"]


def failed_starts(unit_pattern):
    """How many times units that match unit_pattern ended with a failure status."""
    return sum(1 for line in manager_lines(unit_pattern) if "Main process exited, code=exited, status=1" in line)


# Settings and units.

def settings_values(port, **more):
    return settings_module.on_loopback(port, texts.KEY_HEX, texts.IV_HEX, texts.ADD_TEXT, **more)


def write_settings(name, values):
    """Writes /etc/sealed-lines/NAME.env, root's alone, and returns its path."""
    os.makedirs(SETTINGS_FOLDER, exist_ok=True)
    path = os.path.join(SETTINGS_FOLDER, f"{name}.env")
    with open(path + ".new", "w") as file:
        file.write(settings_module.dotenv_text(values))
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)
    return path


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def example(name):
    """The text of an example unit the package ships."""
    path = os.path.join(EXAMPLES, name)
    if not os.path.exists(path) and os.path.exists(path + ".gz"):
        import gzip
        with gzip.open(path + ".gz", "rt") as file:
            return file.read()
    with open(path) as file:
        return file.read()


def install_each_pair(name, ip, port):
    """The README's commands for one server per connection: the example pair
    copied under name, listening on ip:port."""
    socket_text = re.sub(r"(?m)^ListenStream=.*$", f"ListenStream={ip}:{port}", example("sealed-lines-each-NAME.socket"))
    write_file(os.path.join(UNIT_FOLDER, f"sealed-lines-each-{name}.socket"), socket_text)
    write_file(os.path.join(UNIT_FOLDER, f"sealed-lines-each-{name}@.service"), example("sealed-lines-each-NAME@.service"))
    daemon_reload()


def write_listen_drop_in(name, ip, port, file_name="listen.conf"):
    """The README's drop-in that gives sealed-lines-server@NAME.socket its address."""
    write_file(os.path.join(UNIT_FOLDER, f"sealed-lines-server@{name}.socket.d", file_name),
               f"[Socket]\nListenStream={ip}:{port}\n")
    daemon_reload()


def listening(port):
    """True when a socket listens on 127.0.0.1:port."""
    return tcp.listening(port, "127.0.0.1")


# Clients.

class Client:
    """The installed client, run in a folder with its own copy of .env, its
    lines fed through a pipe that stays open until close(). Its output goes to
    a file, so it is read once the client has ended (the client buffers it)."""

    def __init__(self, values, name="client"):
        self.folder = tempfile.mkdtemp(prefix=f"{name}-")
        settings_module.write_dotenv(self.folder, values)
        self.out_path = os.path.join(self.folder, "out")
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([CLIENT], cwd=self.folder, stdin=subprocess.PIPE, stdout=out,
                                            stderr=subprocess.STDOUT, env=settings_module.environment())

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def output(self):
        with open(self.out_path, "rb") as out:
            return out.read().decode("latin-1")

    def close(self, timeout=WAIT):
        """Ends the client's input and waits for it; returns its status."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"the client did not end within {timeout} s; it printed:\n{self.output()}")


def conversation(values, lines=("hello",), timeout=WAIT):
    """One whole conversation of the real client: lines, then \\quit. Returns
    (status, output)."""
    client = Client(values)
    for line in lines:
        client.send(line)
    client.send("\\quit")
    status = client.close(timeout)
    return status, client.output()


def answered_conversation(values, lines=("hello",)):
    status, output = conversation(values, lines)
    check(status == 0 and output.count(texts.SHOWN_AUTHENTICATED.decode()) == len(lines),
          f"the client was not answered {len(lines)} times (status {status}):\n{output}")
    return output


def connect(port, source="127.0.0.1", ip="127.0.0.1"):
    """A raw TCP connection from source to ip:port."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.bind((source, 0))
    connection.settimeout(WAIT)
    connection.connect((ip, port))
    return connection


def closed_by_peer(connection, timeout):
    """True when the peer closes or resets connection within timeout seconds."""
    connection.settimeout(timeout)
    try:
        return connection.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def strangers_turned_away(port, count, subnet, workers):
    """count connections from addresses of subnet ("127.0.2."), workers at
    once; returns how many the server closed."""
    def stranger(number):
        connection = connect(port, source=f"{subnet}{1 + number % 200}")
        try:
            return closed_by_peer(connection, 120)
        finally:
            connection.close()
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return sum(pool.map(stranger, range(count)))


def refusals(unit_pattern, subnet):
    """The server's refusal lines for addresses of subnet."""
    return sum(line.startswith(f"Refused connection from {subnet}") for line in server_lines(unit_pattern))


def without_key(values):
    """values less SECRET_KEY: a settings file the server cannot use."""
    return {name: value for name, value in values.items() if name != "SECRET_KEY"}


RESET_TEXTS = ("No message sent to server: Connection reset by peer", "No TAG sent to server: Connection reset by peer")


def reset_client(values):
    """A client whose server refuses to start: it must end, status 0, with
    one of the README's two texts. Returns its output."""
    status, output = conversation(values)
    check(status == 0 and any(text in output for text in RESET_TEXTS),
          f"the client did not end with the README's text for a reset (status {status}):\n{output}")
    return output


# The runner.

def run_group(group, results):
    """Runs the group's setup and cases in order, each result a JSON file in results."""
    os.makedirs(results, exist_ok=True)
    names = [name for name in CASES if name.split(".", 1)[0] == group]
    setup_error = None
    try:
        if group in SETUPS:
            SETUPS[group]()
    except Exception:  # every case of the group then fails with the reason
        setup_error = traceback.format_exc()
    for name in names:
        started = time.monotonic()
        if setup_error is not None:
            outcome, detail = "fail", f"the group's setup failed:\n{setup_error}"
        else:
            try:
                detail = CASES[name]() or ""
                outcome = "pass"
            except Skipped as skipped:
                outcome, detail = "skip", str(skipped)
            except Exception:
                outcome, detail = "fail", traceback.format_exc()
        seconds = time.monotonic() - started
        print(f"{name}: {outcome} in {seconds:.1f} s\n{detail}", flush=True)
        with open(os.path.join(results, f"{name}.json"), "w") as out:
            json.dump({"outcome": outcome, "detail": detail, "seconds": round(seconds, 1)}, out)
    with open(os.path.join(results, "journal.txt"), "w") as out:
        subprocess.run(["journalctl", "-b", "--no-pager", "-o", "short-monotonic"], stdout=out,
                       stderr=subprocess.STDOUT)


PACKAGE = "/exchange/packages/sealed-lines.deb"  # the package of the checkout under test
OLD_PACKAGE = "/exchange/packages/sealed-lines-old.deb"  # the release before, for the upgrade
SERVICE_DOCUMENT = "/exchange/SERVICE.md"  # the checkout's docs/SERVICE.md, whose claims the cases hold the units to


def install_package(path=PACKAGE):
    run("dpkg", "-i", path, timeout=300)
