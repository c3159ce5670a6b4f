"""The server's systemd unit as the tests read it: its settings, its
system-call filter as systemd expands it, what systemd-analyze says of it, and
its command line run by hand the way the service manager would run it."""

import atexit
import os
import re
import shlex
import shutil
import subprocess
import tempfile

from sealed_lines_test import programs
from sealed_lines_test.settings import SANITIZER_VARIABLES

UNIT_NAME = "sealed-lines-server@.service"
INSTANCE = "test"
INSTANCE_NAME = UNIT_NAME.replace("@", "@" + INSTANCE)
SERVER_NAME = "sealed-lines-server"
# The stand-in for the dynamic user: an id from the range systemd draws
# dynamic users from (61184 to 65519).
SERVICE_UID = SERVICE_GID = 61234
EXPOSURE_LIMIT = 1.5


class Unit:
    """The assignments of a unit file, in order, by section and key."""

    def __init__(self, path):
        self.path = path
        self.entries = []
        section = None
        continued = ""
        with open(path) as unit_file:
            for raw in unit_file.read().splitlines():
                line = raw.strip()
                if not continued and (not line or line[0] in "#;"):
                    continue
                if line.endswith("\\"):
                    continued += line[:-1] + " "
                    continue
                line, continued = continued + line, ""
                if line.startswith("[") and line.endswith("]"):
                    section = line[1:-1]
                elif "=" in line:
                    key, value = line.split("=", 1)
                    self.entries.append((section, key.strip(), value.strip()))

    def values(self, section, key):
        """Every assignment of key, in order; an empty one resets the list, as systemd reads it."""
        found = []
        for entry_section, entry_key, value in self.entries:
            if (entry_section, entry_key) == (section, key):
                found = [] if value == "" else found + [value]
        return found

    def value(self, section, key):
        """The last assignment of key (so "" for an empty one), or None."""
        found = [value for entry_section, entry_key, value in self.entries
                 if (entry_section, entry_key) == (section, key)]
        return found[-1] if found else None

    def service(self, key):
        return self.value("Service", key)

    def enabled(self, key):
        return (self.service(key) or "no").lower() in ("yes", "true", "on", "1")

    def exec_start(self):
        """ExecStart= as an argument list. It must be free of specifiers and
        variables, so that running it by hand runs exactly what systemd runs."""
        command = shlex.split(self.service("ExecStart"))
        command[0] = command[0].lstrip("-@:+!")
        if any("%" in word or "$" in word for word in command):
            raise ValueError(f"ExecStart= has specifiers or variables: {command}")
        return command

    def server_index(self):
        """Where the server stands in ExecStart=."""
        command = self.exec_start()
        names = [os.path.basename(word) for word in command]
        if SERVER_NAME not in names:
            raise ValueError(f"ExecStart= does not run {SERVER_NAME}: {command}")
        return names.index(SERVER_NAME)

    def credentials(self, instance=INSTANCE):
        """LoadCredential= as (ID, source path) pairs, for an instance."""
        pairs = []
        for value in self.values("Service", "LoadCredential"):
            credential_id, source = value.split(":", 1)
            pairs.append((credential_id, source.replace("%i", instance)))
        return pairs

    def restart_seconds(self):
        return timespan(self.service("RestartSec") or "100ms")

    def umask(self):
        return int(self.service("UMask") or "0022", 8)

    def address_families(self):
        """(True, families) for an allow list, (False, families) for a deny list, None for no restriction."""
        values = self.values("Service", "RestrictAddressFamilies")
        if not values:
            return None
        allow, families = None, set()
        for value in values:
            invert = value.startswith("~")
            names = set(value.lstrip("~").split())
            if allow is None:
                allow = not invert
            families = families | names if allow != invert else families - names
        return allow, families


def timespan(text):
    """A systemd time span ("2", "2s", "500ms", "1min 30s") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "ms": 0.001, "msec": 0.001, "us": 1e-6, "min": 60, "m": 60}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", text):
        total += float(number) * units[unit]
    return total


# The system-call filter.

def syscall_groups():
    """systemd's system-call groups, each with its members (names and groups)."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                             check=True).stdout
    groups = {}
    members = None
    for line in listing.splitlines():
        item = line.strip()
        if line.startswith("@"):
            members = groups.setdefault(item, [])
        elif not line.startswith(" "):
            members = None
        elif item and not item.startswith("#") and members is not None:
            members.append(item)
    return groups


class SyscallFilter:
    """The SystemCallFilter= lines of a unit, combined as systemd combines
    them: the first line makes an allow list (which always holds @default) or
    a deny list, and each later line adds to it or, with "~", takes away."""

    def __init__(self, lines, groups):
        self.groups = groups
        self.allow_list = None
        self.names = set()
        for line in lines:
            invert = line.startswith("~")
            if self.allow_list is None:
                self.allow_list = not invert
                if self.allow_list:
                    self.names |= self.expand("@default")
            for item in line.lstrip("~").split():
                names = self.expand(item.split(":")[0])
                if self.allow_list != invert:
                    self.names |= names
                else:
                    self.names -= names

    def expand(self, item):
        if not item.startswith("@"):
            return {item}
        if item not in self.groups:
            raise ValueError(f"systemd-analyze knows no system-call group {item}")
        names = set()
        for member in self.groups[item]:
            names |= self.expand(member)
        return names

    def allows(self, name):
        if self.allow_list is None:
            return True
        return (name in self.names) == self.allow_list


# What systemd-analyze says of a unit file.

def copy_as_installed(unit_path, copy, root=""):
    """A copy of the unit file whose ExecStart= names its program under root,
    where it is installed: systemd-analyze verify looks for that program on
    this system, as the manager would where the package is installed."""
    with open(unit_path) as unit_file:
        lines = unit_file.read().splitlines(keepends=True)
    for index, line in enumerate(lines):
        if root and line.startswith("ExecStart=/"):
            lines[index] = "ExecStart=" + root + line[len("ExecStart="):]
    with open(copy, "w") as copied:
        copied.writelines(lines)
    return copy


def instance_copy(unit_path, directory, root=""):
    """A copy of the template named as an instance, which is how systemd-analyze checks a template."""
    return copy_as_installed(unit_path, os.path.join(directory, INSTANCE_NAME), root)


def verify(unit_path, manpath=None, root=""):
    """systemd-analyze verify on an instance of the unit installed under root:
    (status, output). With manpath, the manual page that Documentation= names
    must be found there."""
    with tempfile.TemporaryDirectory(prefix="sealed-lines-unit-") as directory:
        return analyze_verify(instance_copy(unit_path, directory, root), manpath)


def analyze_verify(path, manpath=None):
    """systemd-analyze verify on the unit file at path, as named there: (status, output)."""
    env = dict(os.environ, SYSTEMD_LOG_COLOR="0")
    command = ["systemd-analyze", "verify"]
    if manpath is None:
        command.append("--man=no")
    else:
        env["MANPATH"] = manpath
    result = subprocess.run(command + [path], capture_output=True, text=True, env=env)
    return result.returncode, (result.stdout + result.stderr).strip()


def exposure(unit_path):
    """The overall exposure level that systemd-analyze security gives an
    instance of the unit, and its whole report."""
    with tempfile.TemporaryDirectory(prefix="sealed-lines-unit-") as directory:
        return analyze_security(instance_copy(unit_path, directory))


def analyze_security(path):
    """The overall exposure level that systemd-analyze security gives the
    unit file at path, as named there, and its whole report."""
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", path],
                            capture_output=True, text=True, env=dict(os.environ, SYSTEMD_COLORS="0"))
    report = result.stdout + result.stderr
    level = re.search(r"Overall exposure level for \S+: (\d+(?:\.\d+)?)", report)
    if level is None:
        raise ValueError(f"systemd-analyze security gave no exposure level:\n{report}")
    return float(level.group(1)), report


def check_installed(unit_path, root, manpath=None):
    """The unit as installed under root: its exposure level, and what is wrong
    with it (the programs its command line names, systemd-analyze verify, the
    security rating, anything that would keep clients away), an empty list
    when nothing is."""
    unit = Unit(unit_path)
    problems = command_problems(unit, os.path.basename(unit_path), root) + limit_problems(unit_path)
    status, output = verify(unit_path, manpath, root)
    if status != 0 or output:
        problems.append(f"systemd-analyze verify (status {status}):\n{output}")
    level, report = exposure(unit_path)
    if level > EXPOSURE_LIMIT:
        problems.append(f"systemd-analyze security rates the unit {level}, above {EXPOSURE_LIMIT}:\n{report}")
    for key in ("IPAddressDeny", "IPAddressAllow"):
        if unit.values("Service", key):
            problems.append(f"{key}= limits where clients may connect from")
    if unit.enabled("PrivateNetwork"):
        problems.append("PrivateNetwork= leaves the server without the host's network")
    families = unit.address_families()
    if families is not None and (families[0] != ("AF_INET" in families[1])):
        problems.append("RestrictAddressFamilies= does not allow AF_INET")
    return level, problems


def command_problems(unit, name, root):
    """What is wrong with ExecStart=: anything run in front of the server
    (a wrapper such as stdbuf, which would preload a library into the process
    that holds the key), or a server that is not installed under root."""
    problems = []
    command = unit.exec_start()
    server = command[unit.server_index()]
    if unit.server_index() != 0:
        problems.append(f"{name}: ExecStart= runs {command[0]} in front of the server")
    if not os.path.isabs(server) or not os.access(root + server, os.X_OK):
        problems.append(f"{name}: ExecStart= names {server}, which is not installed (looked for {root + server})")
    return problems


# The limits each unit chooses, by the pattern of its file name: every unit
# that the manager starts for clients sets its start or trigger limit rather
# than inheriting the manager's default, and the per-connection socket bounds
# the servers it runs at once, for one address well below all of them.
CHOSEN_LIMITS = (
    (r"sealed-lines-server@[^.]*\.service", "Unit", ("StartLimitIntervalSec",)),
    (r"sealed-lines-server-passed@[^.]*\.service", "Unit", ("StartLimitIntervalSec",)),
    (r"sealed-lines-server@[^.]*\.socket", "Socket", ("TriggerLimitIntervalSec",)),
    (r"sealed-lines-each-[^@.]*\.socket", "Socket", ("TriggerLimitIntervalSec", "MaxConnections",
                                                      "MaxConnectionsPerSource")),
)
LIMIT_KEYS = ("StartLimitIntervalSec", "StartLimitBurst", "TriggerLimitIntervalSec", "TriggerLimitBurst",
              "MaxConnections", "MaxConnectionsPerSource")
SOURCE_SHARE = 4  # one address may hold at most a quarter of the servers at once


def chosen_limits(name):
    """The section and the limit keys that the unit of this file name must set."""
    for pattern, section, keys in CHOSEN_LIMITS:
        if re.fullmatch(pattern, name):
            return section, keys
    return None, ()


def limit_problems(path):
    """What is wrong with the limits of the unit file at path: a limit that
    the unit must choose and does not set, a limit set without a one-line
    comment right above it (or above the limit of the same kind it follows),
    and a per-source limit that is not well below the total."""
    name = os.path.basename(path)
    unit = Unit(path)
    section, keys = chosen_limits(name)
    problems = [f"{name}: {key}= is not set, so the manager's default applies" for key in keys
                if unit.value(section, key) is None]
    with open(path) as unit_file:
        lines = [line.strip() for line in unit_file.read().splitlines()]
    for index, line in enumerate(lines):
        key = line.split("=", 1)[0]
        if key not in LIMIT_KEYS:
            continue
        # A burst below its interval (StartLimit..., TriggerLimit...) shares its comment.
        kind = key.split("Limit")[0] + "Limit" if "Limit" in key else key
        above = index - 1
        while above >= 0 and lines[above].split("=", 1)[0].startswith(kind):
            above -= 1
        if above < 0 or not lines[above].startswith("#") or (above > 0 and lines[above - 1].startswith("#")):
            problems.append(f"{name}: {key}= has no one-line comment above it that says why")
    total, per_source = unit.value("Socket", "MaxConnections"), unit.value("Socket", "MaxConnectionsPerSource")
    if total is not None and (per_source is None or int(per_source) * SOURCE_SHARE > int(total)):
        problems.append(f"{name}: MaxConnectionsPerSource= ({per_source}) is not well below MaxConnections= ({total})")
    return problems


# The unit's command line run by hand.

def running_as_root():
    return os.geteuid() == 0


def settings_source(instance=INSTANCE):
    """The file an instance's settings come from."""
    return f"/etc/sealed-lines/{instance}.env"


def credentials_directory(parent, unit, settings_bytes):
    """The credentials directory of the test instance as the service manager
    lays it out: parent/<unit name>, mode 0500, each credential a file of
    mode 0400 named by its ID, all owned by the service's user when this
    runs as root. The credential loaded from the instance's settings file
    holds settings_bytes; the unit must load no other."""
    os.chmod(parent, 0o755)
    directory = os.path.join(parent, INSTANCE_NAME)
    os.mkdir(directory, 0o700)
    for credential_id, source in unit.credentials():
        if source != settings_source():
            raise ValueError(f"LoadCredential= loads {credential_id} from {source}, not {settings_source()}")
        path = os.path.join(directory, credential_id)
        with open(path, "wb") as credential:
            credential.write(settings_bytes)
        os.chmod(path, 0o400)
        if running_as_root():
            os.chown(path, SERVICE_UID, SERVICE_GID)
    os.chmod(directory, 0o500)
    if running_as_root():
        os.chown(directory, SERVICE_UID, SERVICE_GID)
    return directory


def working_directory(unit, credentials):
    """WorkingDirectory= of the test instance whose credentials directory is
    credentials: "/" when unset, as for every system service, and the home
    directory of a dynamic user, "~", is "/" too."""
    value = (unit.service("WorkingDirectory") or "/").lstrip("-")
    value = "/" if value == "~" else value.replace("%d", credentials)
    if "%" in value:
        raise ValueError(f"WorkingDirectory= has specifiers the tests do not know: {value}")
    return value


def environment(unit, directory):
    """The environment the service manager gives the service: its defaults for
    a dynamic user, the credentials directory, and Environment=."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/", "USER": "sealed-lines-server-" + INSTANCE, "LOGNAME": "sealed-lines-server-" + INSTANCE,
           "SHELL": "/usr/sbin/nologin", "INVOCATION_ID": os.urandom(16).hex(),
           "CREDENTIALS_DIRECTORY": directory}
    for value in unit.values("Service", "Environment"):
        for assignment in shlex.split(value):
            name, text = assignment.split("=", 1)
            env[name] = text
    for name in SANITIZER_VARIABLES:
        if name in os.environ:
            env[name] = os.environ[name]
    return env


LAID_OUT = {}  # each program run as the service's, by its path in the build: its copy


def laid_out_for_the_service(path):
    """Where the service runs the program at path from: a copy in a folder of
    mode 0755 outside the build (removed when this process ends), since the
    build may lie where the service's user may not enter (a checkout in a
    folder of mode 0700) or the sandbox would hide (ProtectHome=), while the
    installed program lies in a folder open to all. A temporary folder is
    chosen that others can reach; when there is none, the case is skipped."""
    if path not in LAID_OUT:
        folder = programs.folder_others_may_enter("sealed-lines-service-")
        atexit.register(shutil.rmtree, folder, True)
        LAID_OUT[path] = programs.copy_for_another_user(path, folder)
    return LAID_OUT[path]


def first_program(unit, server_path):
    """The program that ExecStart= runs first, as command() runs it."""
    exec_start = unit.exec_start()
    return laid_out_for_the_service(server_path) if unit.server_index() == 0 else exec_start[0]


def command(unit, server_path):
    """ExecStart= with the built server in place of the installed one (laid
    out where the service's user may run it), run as the service's user (when
    this runs as root) with what the unit takes away: no new privileges, and
    no capabilities when CapabilityBoundingSet= is empty."""
    exec_start = unit.exec_start()
    exec_start[unit.server_index()] = laid_out_for_the_service(server_path)
    if not running_as_root():
        return exec_start
    prefix = ["setpriv", f"--reuid={SERVICE_UID}", f"--regid={SERVICE_GID}", "--clear-groups"]
    if unit.enabled("NoNewPrivileges"):
        prefix.append("--no-new-privs")
    if unit.service("CapabilityBoundingSet") == "":
        prefix += ["--inh-caps=-all", "--bounding-set=-all"]
    return prefix + ["--"] + exec_start


# The socket units and the services they start with the socket passed.

PASSED_EXPOSURE_LIMIT = 1.0
# A port for the drop-in that the administrator writes beside the socket
# template; systemd-analyze only reads it.
DROP_IN_LISTEN = "127.0.0.1:5000"
# Each unit as installed (in the unit directory or with the examples), the
# name it is checked under, and the instance of it that systemd-analyze
# rates: the per-connection template is named after its settings, and each
# of its instances after a connection (a connection's name has colons, which
# systemd-analyze verify cannot take in a file name, so a number stands in).
PASSED_UNITS = (
    ("unit", "sealed-lines-server@.socket", "sealed-lines-server@test.socket", None),
    ("unit", "sealed-lines-server-passed@.service", "sealed-lines-server-passed@test.service", None),
    ("examples", "sealed-lines-each-NAME.socket", "sealed-lines-each-test.socket", None),
    ("examples", "sealed-lines-each-NAME@.service", "sealed-lines-each-test@.service", "sealed-lines-each-test@1.service"),
)


def passed_unit_paths(unit_dir, example_dir):
    """The installed paths of PASSED_UNITS."""
    return [os.path.join(unit_dir if where == "unit" else example_dir, name)
            for where, name, _, _ in PASSED_UNITS]


def check_passed_installed(unit_dir, example_dir, root, manpath=None):
    """The socket units and their services as installed under root, checked
    together as systemd loads them (the socket template with a drop-in that
    gives its address): each service's exposure level by name, and what is
    wrong (the programs a command line names, systemd-analyze verify of each
    unit, a rating above PASSED_EXPOSURE_LIMIT, a socket that hands over
    something else than it should), an empty list when nothing is."""
    levels, problems = {}, []
    with tempfile.TemporaryDirectory(prefix="sealed-lines-units-") as directory:
        checked = []
        for path, (_, _, name, instance) in zip(passed_unit_paths(unit_dir, example_dir), PASSED_UNITS):
            copy_as_installed(path, os.path.join(directory, name), root)
            if instance is not None:
                copy_as_installed(path, os.path.join(directory, instance), root)
            checked.append((os.path.join(directory, instance or name), path))
        drop_in = os.path.join(directory, "sealed-lines-server@test.socket.d")
        os.mkdir(drop_in)
        with open(os.path.join(drop_in, "listen.conf"), "w") as listen:
            listen.write(f"[Socket]\nListenStream={DROP_IN_LISTEN}\n")
        for path, installed_path in checked:
            unit = Unit(path)
            name = os.path.basename(path)
            status, output = analyze_verify(path, manpath)
            if status != 0 or output:
                problems.append(f"systemd-analyze verify {name} (status {status}):\n{output}")
            problems += limit_problems(path)
            if name.endswith(".socket"):
                accept = "no" if name.startswith("sealed-lines-server@") else "yes"
                if (unit.value("Socket", "Accept") or "no") != accept:
                    problems.append(f"{name} should have Accept={accept}")
                continue
            problems += command_problems(Unit(installed_path), name, root)
            level, report = analyze_security(path)
            levels[name] = level
            if level > PASSED_EXPOSURE_LIMIT:
                problems.append(f"systemd-analyze security rates {name} {level}, above {PASSED_EXPOSURE_LIMIT}:\n"
                                f"{report}")
    return levels, problems
