#!/usr/bin/python3
"""Run by a sealed-lines unit in the server's place (a drop-in's ExecStart=),
under the sandbox the manager applies: prints one line, "probe: " and a JSON
record of what it could do, and ends."""

import json
import os
import socket
import sys

settings_file = sys.argv[1]
found = {"uid": os.getuid(), "cwd": os.getcwd()}


def attempt(what, action):
    try:
        action()
        found[what] = "allowed"
    except OSError as error:
        found[what] = error.strerror or str(error)


def read(path):
    with open(path, "rb") as file:
        file.read(1)


def write(folder):
    path = os.path.join(folder, f"probe-{os.getpid()}")
    with open(path, "w") as file:
        file.write("x")
    os.remove(path)


attempt("read the settings file", lambda: read(settings_file))
attempt("read ./.env", lambda: read(".env"))
for folder in ("/etc", "/usr", "/var/tmp", "/var/lib", "/root", "/home", "/exchange", ".", "/tmp", "/dev/shm"):
    attempt(f"write {folder}", lambda folder=folder: write(folder))
for name in ("AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK", "AF_PACKET"):
    family = getattr(socket, name)
    kind = socket.SOCK_RAW if name in ("AF_NETLINK", "AF_PACKET") else socket.SOCK_STREAM
    attempt(f"socket {name}", lambda family=family, kind=kind: socket.socket(family, kind).close())
# A passed socket is the probe's to end: the client that started it is
# closed, so that the socket does not start the probe again for it.
if os.environ.get("LISTEN_FDS"):
    passed = socket.socket(fileno=3)
    if passed.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
        passed.accept()[0].close()
    passed.close()
print("probe: " + json.dumps(found), flush=True)
