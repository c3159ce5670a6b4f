"""systemd-socket-activate, which stands where the service manager stands
for the socket units: the command that runs a program behind it, its own log
lines among the server's, and the servers it started per connection."""

import os
import re
import shutil
import socket

from sealed_lines_test.harness import CaseSkipped, wait_until
from sealed_lines_test.settings import SANITIZER_VARIABLES

TOOL = "systemd-socket-activate"
# The tool's own log lines, which share the server's standard error.
TOOL_LINE = re.compile(rb"(Received \d+ descriptors via the environment|Listening on |Communication attempt on fd |"
                       rb"Connection from |Spawned |Execing |"
                       rb"Child \d+ died with code )")
CHILD_ENDED = re.compile(rb"^Child \d+ died with code (\d+)$", re.M)


def tool(settings, *options):
    """systemd-socket-activate with options, passing on the variables the
    server needs (the tool gives its programs a few of its own alone)."""
    if shutil.which(TOOL) is None:
        raise CaseSkipped(f"{TOOL} is not installed (it comes with systemd)")
    names = ["LC_ALL", *settings.exported, *(name for name in SANITIZER_VARIABLES if name in os.environ)]
    return [TOOL, *options, *[word for name in names for word in ("-E", name)]]


def held_listener(c, port, ip="127.0.0.1"):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.sockets.append(listener)
    listener.bind((ip, port))
    listener.listen(8)
    return listener


def server_lines(stderr):
    """The server's standard error without the tool's log lines."""
    return b"".join(line for line in stderr.splitlines(keepends=True) if not TOOL_LINE.match(line))


def wait_children(c, server, count):
    """The exit statuses of the servers the tool started per connection, once count have ended."""
    wait_until(lambda: len(CHILD_ENDED.findall(server.stderr())) >= count, f"{count} servers to end", server)
    return [int(status) for status in CHILD_ENDED.findall(server.stderr())]
