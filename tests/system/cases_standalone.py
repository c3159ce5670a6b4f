"""Without a socket unit: sealed-lines-server@NAME.service, which binds its
own port, serves one client, ends and is restarted, under the real manager."""

import time

from guest_cases import (Client, Failure, answered_conversation, case, check, connect, install_package, listening,
                         manager_lines, server_lines, settings_values, setup, show, state, systemctl, wait_until,
                         write_settings)
import service_claims

NAME = "bob"
PORT = 5300
SERVICE = f"sealed-lines-server@{NAME}.service"
VALUES = settings_values(PORT)
BIND_FAILED = "Failed to bind socket: Address already in use"


def main_pid():
    return show(SERVICE, "MainPID")["MainPID"]


def listens_anew(old_pid, timeout=60):
    """Waits until a server other than old_pid listens on the port."""
    wait_until(lambda: listening(PORT) and main_pid() not in ("0", old_pid), "a new server to listen", timeout)


@setup("standalone")
def start_the_service():
    install_package()
    write_settings(NAME, VALUES)
    systemctl("enable", "--now", SERVICE)
    wait_until(lambda: listening(PORT), f"{SERVICE} to listen")


@case("standalone.it_restarts_after_a_conversation")
def restarts():
    for number in range(2):
        pid = main_pid()
        restarts_before = int(show(SERVICE, "NRestarts")["NRestarts"])
        answered_conversation(VALUES, [f"conversation {number}"])
        listens_anew(pid)
        check(int(show(SERVICE, "NRestarts")["NRestarts"]) == restarts_before + 1,
              f"NRestarts went from {restarts_before} to {show(SERVICE, 'NRestarts')}")


@case("standalone.after_a_server_side_close_its_binds_fail_for_about_a_minute")
def failed_binds():
    # Once in a while (seen once in many runs under emulation) the guest's
    # kernel kept no TIME_WAIT after the server's close, and the next start
    # bound at once; the claim holds when a later \\exit shows it.
    for attempt in range(3):
        wait_until(lambda: listening(PORT), f"{SERVICE} to listen", timeout=150)
        before = sum(line == BIND_FAILED for line in server_lines(SERVICE))
        pid = main_pid()
        peer = connect(PORT)
        peer.sendall(b"\\exit\n")
        closed_at = time.monotonic()
        check(peer.recv(1) == b"", "the server did not close the connection after \\exit")
        peer.close()
        try:
            wait_until(lambda: sum(line == BIND_FAILED for line in server_lines(SERVICE)) > before,
                       f"a start to fail with {BIND_FAILED!r}")
            break
        except Failure:
            if attempt == 2:
                raise
    listens_anew(pid, timeout=150)
    held = time.monotonic() - closed_at
    failures = sum(line == BIND_FAILED for line in server_lines(SERVICE)) - before
    check(40 <= held <= 90, f"the port was held for {held:.0f} s, not about a minute")
    check(failures >= 10, f"only {failures} failed binds in {held:.0f} s, with a restart every 2 s")
    hit = [line for line in manager_lines(SERVICE) if "start-limit" in line]
    check(not hit, "the start limit was hit:\n" + "\n".join(hit))
    answered_conversation(VALUES, ["after the minute"])
    return f"the port was held for {held:.0f} s after the server's close; {failures} starts failed to bind"


@case("standalone.the_limits_are_the_documented_ones")
def limits():
    claimed = service_claims.unit_settings("Without a socket unit")
    shown = show(SERVICE, "StartLimitIntervalUSec", "RestartUSec", "Restart")
    expected = {"StartLimitIntervalUSec": claimed["StartLimitIntervalSec"], "RestartUSec": "2s", "Restart": "always"}
    check(shown == expected, f"systemctl show {SERVICE}: {shown}; docs/SERVICE.md: {expected}")


@case("standalone.a_stop_during_a_conversation_keeps_its_lines")
def stop_keeps_lines():
    wait_until(lambda: listening(PORT), f"{SERVICE} to listen", timeout=150)
    client = Client(VALUES)
    try:
        client.send("kept by the journal")
        wait_until(lambda: "Response sent to client: Server: Hello from server, message authenticated!"
                   in server_lines(SERVICE)[-3:], "the server to answer the line")
        systemctl("stop", SERVICE)
        check(state(SERVICE) == "inactive", f"{SERVICE} is {state(SERVICE)} after the stop")
    finally:
        client.close()
    lines = server_lines(SERVICE)
    tail = lines[max(i for i, line in enumerate(lines) if line.startswith("Client connected")):]
    for expected in ("Decryption success", ", decrypted message: Velmorante: kept by the journal",
                     "Response sent to client: Server: Hello from server, message authenticated!"):
        check(expected in tail, f"after the stop the journal lacks {expected!r}:\n" + "\n".join(tail))
    systemctl("start", SERVICE)  # it listens again once the port is free, about a minute later
