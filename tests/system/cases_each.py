"""One server per connection: the example pair sealed-lines-each-NAME.socket
and sealed-lines-each-NAME@.service, copied as the README says, under the
real manager."""

import socket
import time

from guest_cases import (Client, answered_conversation, case, check, closed_by_peer, connect, failed_starts, install_each_pair, install_package, refusals, reset_client, server_lines, server_lines_by_process, settings_values, setup, show, state, strangers_turned_away, systemctl, units, wait_until, without_key, write_settings)
import service_claims
from sealed_lines_test import texts

NAME = "chat"
PORT = 5100
SOCKET = f"sealed-lines-each-{NAME}.socket"
INSTANCES = f"sealed-lines-each-{NAME}@*.service"
VALUES = settings_values(PORT)


def running_servers():
    return len(units(INSTANCES, "running"))


def idle():
    """Waits until no server of the pair runs."""
    wait_until(lambda: running_servers() == 0, "every per-connection server to end", timeout=120)


@setup("each")
def start_the_socket():
    install_package()
    write_settings(NAME, VALUES)
    install_each_pair(NAME, "127.0.0.1", PORT)
    systemctl("enable", "--now", SOCKET)
    check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)}")


@case("each.conversations_in_a_row")
def conversations_in_a_row():
    for number in range(3):
        answered_conversation(VALUES, [f"in a row {number}", f"and again {number}"])
    lines = server_lines(INSTANCES)
    for number in range(3):
        check(f", decrypted message: Velmorante: in a row {number}" in lines,
              f"conversation {number} is not in the journal:\n" + "\n".join(lines))
    idle()


@case("each.conversations_at_once")
def conversations_at_once():
    clients = [Client(VALUES, f"at-once-{number}") for number in range(5)]
    try:
        for number, client in enumerate(clients):
            client.send(f"at once {number}")

        def answered():  # each line answered by a server of its own, every client still connected
            found = {}
            for pid, lines in server_lines_by_process(INSTANCES).items():
                for number in range(5):
                    if f", decrypted message: Velmorante: at once {number}" in lines and any(
                            line.startswith("Response sent to client: ") for line in lines):
                        found[number] = pid
            return len(found) == 5 and len(set(found.values())) == 5
        wait_until(answered, "five servers, one for each client, each to answer its line")
        check(running_servers() == 5, f"{running_servers()} servers run for 5 clients connected at once")
        check(all(client.process.poll() is None for client in clients), "a client ended before its input did")
    finally:
        statuses = [client.close() for client in clients]
    outputs = [client.output() for client in clients]
    check(statuses == [0] * 5 and all(output.count(texts.SHOWN_AUTHENTICATED.decode()) == 1 for output in outputs),
          f"the clients' statuses {statuses}, their outputs:\n" + "\n".join(outputs))
    idle()


@case("each.a_17th_connection_from_one_address_is_refused")
def per_source_limit():
    limit = int(service_claims.unit_settings("Conversations at once")["MaxConnectionsPerSource"])
    held = [connect(PORT) for _ in range(limit)]
    try:
        wait_until(lambda: running_servers() == limit, f"{limit} servers for {limit} connections from 127.0.0.1")
        extra = connect(PORT)
        check(closed_by_peer(extra, 10), f"connection {limit + 1} from 127.0.0.1 was not refused while {limit} "
              "were served")
        extra.close()
        other = connect(PORT, source="127.0.0.2")
        wait_until(lambda: running_servers() == limit + 1, "a server for a connection from another address")
        check(not closed_by_peer(other, 1), "the connection from another address was closed")
        other.close()
    finally:
        for connection in held:
            connection.close()
    idle()
    answered_conversation(VALUES, ["after the limit"])
    idle()


@case("each.four_hundred_connects_in_a_second_leave_the_port_open")
def burst():
    started = time.monotonic()
    sources = [f"127.0.1.{1 + number % 200}" for number in range(400)]
    made = 0
    for source in sources:
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.bind((source, 0))
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        try:
            connection.connect(("127.0.0.1", PORT))
            made += 1
        except OSError:
            pass
        connection.close()
    seconds = time.monotonic() - started
    check(made == 400, f"{made} of 400 connects were accepted by the kernel")
    check(seconds < 1.5, f"the 400 connects took {seconds:.2f} s, too slow to hold the port to a burst")
    idle()
    check(state(SOCKET) == "active", f"after 400 connects in {seconds:.2f} s, {SOCKET} is {state(SOCKET)}: "
          f"{show(SOCKET, 'Result')}")
    answered_conversation(VALUES, ["after the burst"])
    idle()


@case("each.strangers_are_turned_away_without_a_failure")
def strangers():
    write_settings(NAME, {**VALUES, "CLIENT_IP": "127.0.0.1"})
    before_failures = failed_starts(INSTANCES)
    before = refusals(INSTANCES, "127.0.2.")
    try:
        closed = strangers_turned_away(PORT, 400, "127.0.2.", workers=12)
        check(closed == 400, f"{closed} of 400 strangers were closed")
        idle()
        refused = refusals(INSTANCES, "127.0.2.") - before
        check(refused == 400, f"{refused} refusal lines for 400 strangers")
        check(failed_starts(INSTANCES) == before_failures, "a stranger's server ended with a failure")
        check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)} after 400 strangers")
        answered_conversation(VALUES, ["after the strangers"])
    finally:
        write_settings(NAME, VALUES)
    idle()


@case("each.a_broken_settings_file_costs_one_failed_start_per_connection")
def broken_settings():
    write_settings(NAME, without_key(VALUES))
    before = failed_starts(INSTANCES)
    try:
        for _ in range(3):
            reset_client(VALUES)
        idle()
        time.sleep(2)
        check(failed_starts(INSTANCES) - before == 3,
              f"{failed_starts(INSTANCES) - before} failed starts for 3 connections")
        missing = sum(line == "Missing setting: SECRET_KEY" for line in server_lines(INSTANCES))
        check(missing >= 3, f"{missing} reasons in the journal for 3 failed starts")
        check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)}")
    finally:
        write_settings(NAME, VALUES)
    answered_conversation(VALUES, ["mended"])
    idle()


@case("each.the_limits_are_the_documented_ones")
def limits():
    claimed = service_claims.unit_settings("Conversations at once")
    shown = show(SOCKET, "MaxConnections", "MaxConnectionsPerSource", "TriggerLimitIntervalUSec")
    expected = {"MaxConnections": claimed["MaxConnections"],
                "MaxConnectionsPerSource": claimed["MaxConnectionsPerSource"],
                "TriggerLimitIntervalUSec": claimed["TriggerLimitIntervalSec"]}
    check(shown == expected, f"systemctl show {SOCKET}: {shown}; docs/SERVICE.md: {expected}")
