"""An strace -f log of the service's processes, and each call in it checked
against what the unit lets through: the system-call filter, the address
families, writable-and-executable memory, and the files the sandbox hides or
keeps read-only."""

import dataclasses
import re

STRACE = ["strace", "-f", "-qq", "-o"]
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")
UNFINISHED = "<unfinished ...>"
PATH_ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"')
WRITE_FLAGS = re.compile(r"\bO_(?:WRONLY|RDWR|CREAT|TRUNC|APPEND)\b")
OPEN_CALLS = {"open", "openat", "openat2", "creat"}
WRITE_CALLS = {"creat", "mkdir", "mkdirat", "mknod", "mknodat", "unlink", "unlinkat", "rmdir", "rename", "renameat",
               "renameat2", "link", "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "truncate", "utimensat",
               "utimes", "setxattr", "lsetxattr", "removexattr", "lremovexattr"}
# What PrivateDevices= leaves in /dev: the API pseudo-devices and the pseudo-terminals.
API_DEVICES = {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts", "shm", "mqueue", "hugepages",
               "stdin", "stdout", "stderr", "fd", "log"}


@dataclasses.dataclass
class Call:
    pid: int
    name: str
    text: str  # the arguments, the closing parenthesis and the result, as strace shows them

    @property
    def arguments(self):
        return self.text.rsplit(") = ", 1)[0].split(", ")

    @property
    def succeeded(self):
        parts = self.text.rsplit(" = ", 1)
        return len(parts) == 2 and not parts[1].startswith(("-", "?"))

    @property
    def path(self):
        """The call's first string argument, which is its path for the calls checked here."""
        found = PATH_ARGUMENT.search(self.text)
        return found.group(1) if found else None


def read_calls(path, first_program):
    """The calls in an strace -f -o log from the first execve of
    first_program on, that call included: the service manager loads the
    filter just before it runs ExecStart=."""
    calls = []
    pending = {}
    started = False
    with open(path, errors="replace") as log:
        for line in log:
            found = CALL.match(line.rstrip("\n"))
            if found is None:
                continue
            pid = int(found.group(1))
            if found.group(2) is not None:
                name, text = found.group(2), pending.pop(pid, "") + found.group(3)
            else:
                name, text = found.group(4), found.group(5)
            if text.endswith(UNFINISHED):
                pending[pid] = text[:-len(UNFINISHED)]
                continue
            if not started and not (name == "execve" and text.startswith(f'"{first_program}"')):
                continue
            started = True
            calls.append(Call(pid, name, text))
    return calls


def hidden_reason(unit, path, writing):
    """Why the unit's sandbox would refuse this path to a call that
    succeeded without it, or None."""
    parts = path.split("/")[1:]
    top = parts[0] if parts else ""
    protect_home = (unit.service("ProtectHome") or ("read-only" if unit.enabled("DynamicUser") else "no")).lower()
    if path.startswith(("/home/", "/root/", "/run/user/")) or path in ("/home", "/root", "/run/user"):
        if protect_home in ("yes", "true", "tmpfs"):
            return "ProtectHome= hides it"
        if protect_home == "read-only" and writing:
            return "ProtectHome= keeps it read-only"
    if top == "proc" and len(parts) > 1 and unit.service("ProcSubset") == "pid":
        if not (parts[1].isdigit() or parts[1] in ("self", "thread-self")):
            return "ProcSubset=pid hides it"
    if top == "dev" and len(parts) > 1 and unit.enabled("PrivateDevices") and parts[1] not in API_DEVICES:
        return "PrivateDevices= hides it"
    strict = unit.service("ProtectSystem") == "strict" or unit.enabled("DynamicUser")
    if writing and strict and top not in ("dev", "proc", "tmp") and not path.startswith("/var/tmp/"):
        return "ProtectSystem=strict keeps it read-only"
    return None


def sandbox_problems(calls, unit, syscall_filter):
    """Every call that the unit would refuse, one line each."""
    problems = [f"{name}: not allowed by SystemCallFilter="
                for name in sorted({call.name for call in calls}) if not syscall_filter.allows(name)]
    families = unit.address_families()
    mdwe = unit.enabled("MemoryDenyWriteExecute")
    for call in calls:
        arguments = call.arguments
        if call.name in ("socket", "socketpair") and families is not None:
            if (arguments[0] in families[1]) != families[0]:
                problems.append(f"{call.name}({arguments[0]}, ...): not allowed by RestrictAddressFamilies=")
        if mdwe and len(arguments) > 2:
            protection = arguments[2]
            if call.name in ("mmap", "mmap2") and "PROT_WRITE" in protection and "PROT_EXEC" in protection:
                problems.append(f"{call.name} of writable and executable memory: refused by MemoryDenyWriteExecute=")
            if call.name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in protection:
                problems.append(f"{call.name} making memory executable: refused by MemoryDenyWriteExecute=")
            if call.name == "shmat" and "SHM_EXEC" in protection:
                problems.append("shmat with SHM_EXEC: refused by MemoryDenyWriteExecute=")
        path = call.path
        if call.succeeded and path is not None and path.startswith("/"):
            writing = call.name in WRITE_CALLS or (call.name in OPEN_CALLS and WRITE_FLAGS.search(call.text))
            reason = hidden_reason(unit, path, writing)
            if reason is not None:
                problems.append(f"{call.name}({path!r}): {reason}")
    return problems
