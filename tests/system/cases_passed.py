"""One conversation at a time: sealed-lines-server@NAME.socket, with the
README's drop-in for its address, starting sealed-lines-server-passed@NAME
for each client in turn, under the real manager."""

import time

from guest_cases import (Client, answered_conversation, case, check, failed_starts, install_package, journal, manager_lines, refusals, reset_client, server_lines, conversation, settings_values, setup, show, state, strangers_turned_away, systemctl, wait_until, without_key, write_listen_drop_in, write_settings)
import service_claims
from sealed_lines_test import texts

NAME = "alice"
PORT = 5200
SOCKET = f"sealed-lines-server@{NAME}.socket"
SERVICE = f"sealed-lines-server-passed@{NAME}.service"
VALUES = settings_values(PORT)


def connected_count():
    return sum(line.startswith("Client connected at IP: ") for line in server_lines(SERVICE))


def served_and_idle():
    wait_until(lambda: state(SERVICE) in ("inactive", "failed"), f"{SERVICE} to end", timeout=60)


def socket_stays():
    check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)}: {show(SOCKET, 'Result')}")


@setup("passed")
def start_the_socket():
    install_package()
    write_settings(NAME, VALUES)
    write_listen_drop_in(NAME, "127.0.0.1", PORT)
    systemctl("enable", "--now", SOCKET)
    socket_stays()


@case("passed.more_conversations_within_ten_seconds_than_the_default_start_burst")
def start_burst():
    count = 8  # systemd's default: 5 starts in 10 s
    before = connected_count()
    started = time.monotonic()
    for _ in range(count):
        status, output = conversation(VALUES, lines=())  # connected, then \quit at once
        check(status == 0, f"a client ended with status {status}:\n{output}")
    wait_until(lambda: connected_count() - before >= count, f"{count} conversations, each a start")
    seconds = time.monotonic() - started
    check(seconds < 10, f"{count} conversations took {seconds:.1f} s, too slow to pass the default start burst")
    served_and_idle()
    check(connected_count() - before == count, f"{connected_count() - before} conversations for {count} clients")
    hit = [line for line in manager_lines(SERVICE) + manager_lines(SOCKET) if "start-limit" in line]
    check(not hit, "the start limit was hit:\n" + "\n".join(hit))
    socket_stays()
    answered_conversation(VALUES, ["after the burst"])
    served_and_idle()


@case("passed.clients_at_once_are_answered_in_turn")
def clients_in_turn():
    def server_entries():
        return [entry for entry in journal("-u", SERVICE) if entry.get("SYSLOG_IDENTIFIER") == "sealed-lines-server"]
    before = len(server_entries())
    clients = [Client(VALUES, f"turn-{number}") for number in range(3)]
    for number, client in enumerate(clients):
        client.send(f"in turn {number}")
        client.send("\\quit")
    statuses = [client.close(timeout=90) for client in clients]
    outputs = [client.output() for client in clients]
    check(statuses == [0] * 3 and all(output.count(texts.SHOWN_AUTHENTICATED.decode()) == 1 for output in outputs),
          f"the clients' statuses {statuses}, their outputs:\n" + "\n".join(outputs))
    served_and_idle()
    # Each conversation's lines come from one server, whole, before the next one's.
    order = [entry["_PID"] for entry in server_entries()[before:]]
    runs = [pid for index, pid in enumerate(order) if index == 0 or order[index - 1] != pid]
    check(len(runs) == 3 and len(set(runs)) == 3, f"the servers' lines interleave or are missing: {order}")
    socket_stays()


@case("passed.strangers_are_drained")
def strangers():
    write_settings(NAME, {**VALUES, "CLIENT_IP": "127.0.0.1"})
    before = refusals(SERVICE, "127.0.3.")
    try:
        closed = strangers_turned_away(PORT, 50, "127.0.3.", workers=50)
        check(closed == 50, f"{closed} of 50 strangers waiting at once were closed")
        # The server they started turns each away and waits on for a client it admits.
        refused = refusals(SERVICE, "127.0.3.") - before
        check(refused == 50, f"{refused} refusal lines for 50 strangers")
        socket_stays()
        answered_conversation(VALUES, ["after the strangers"])
    finally:
        write_settings(NAME, VALUES)
    served_and_idle()


@case("passed.a_broken_settings_file_costs_one_failed_start_per_client")
def broken_settings():
    write_settings(NAME, without_key(VALUES))
    before = failed_starts(SERVICE)
    for _ in range(3):
        reset_client(VALUES)
    served_and_idle()
    time.sleep(3)  # time for a start that should not come
    check(failed_starts(SERVICE) - before == 3, f"{failed_starts(SERVICE) - before} failed starts for 3 clients")
    socket_stays()


@case("passed.mended_it_serves_again")
def mended():
    write_settings(NAME, VALUES)
    answered_conversation(VALUES, ["mended"])
    served_and_idle()
    socket_stays()


@case("passed.the_limits_are_the_documented_ones")
def limits():
    claimed = service_claims.unit_settings("One conversation at a time")
    shown = {**show(SERVICE, "StartLimitIntervalUSec"), **show(SOCKET, "TriggerLimitIntervalUSec", "TriggerLimitBurst")}
    expected = {"StartLimitIntervalUSec": claimed["StartLimitIntervalSec"],
                "TriggerLimitIntervalUSec": claimed["TriggerLimitIntervalSec"],
                "TriggerLimitBurst": claimed["TriggerLimitBurst"]}
    check(shown == expected, f"systemctl show: {shown}; docs/SERVICE.md: {expected}")
