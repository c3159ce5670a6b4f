"""A socket unit with two ListenStream= lines, one from systemctl edit and one
from the README's drop-in, and a settings file the server cannot use: each
client costs one failed start and is reset, and nothing loops."""

import time

from guest_cases import (RESET_TEXTS, Client, case, check, failed_starts, install_package, manager_lines,
                         reset_client, settings_values, setup, show, state, systemctl, wait_until, without_key,
                         write_listen_drop_in, write_settings)

NAME = "gina"
PORTS = (5600, 5601)
SOCKET = f"sealed-lines-server@{NAME}.socket"
SERVICE = f"sealed-lines-server-passed@{NAME}.service"


@setup("listeners")
def two_listeners():
    install_package()
    write_settings(NAME, without_key(settings_values(PORTS[0])))
    write_listen_drop_in(NAME, "127.0.0.1", PORTS[0])
    write_listen_drop_in(NAME, "127.0.0.1", PORTS[1], file_name="override.conf")  # where systemctl edit writes
    systemctl("start", SOCKET)
    listens = systemctl("show", SOCKET, "--property=Listen")  # a line for each
    check(all(f"127.0.0.1:{port}" in listens for port in PORTS), f"{SOCKET} listens on {listens}")


@case("listeners.a_broken_settings_file_costs_one_failed_start_per_client_never_a_loop")
def one_start_per_client():
    for number, port in enumerate(PORTS * 2):
        reset_client(settings_values(port))
        wait_until(lambda: state(SERVICE) in ("inactive", "failed"), f"{SERVICE} to end")
        time.sleep(2)  # time for a start that should not come
        check(failed_starts(SERVICE) == number + 1,
              f"{failed_starts(SERVICE)} failed starts after {number + 1} clients")
    check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)}: {show(SOCKET, 'Result')}\n"
          + "\n".join(manager_lines(SOCKET)[-5:]))



@case("listeners.clients_waiting_on_both_sockets_are_each_reset")
def both_at_once():
    before = failed_starts(SERVICE)
    clients = [Client(settings_values(port), f"waiting-{port}") for port in PORTS]
    for client in clients:
        client.send("hello")
        client.send("\\quit")
    statuses = [client.close() for client in clients]
    outputs = [client.output() for client in clients]
    check(statuses == [0, 0] and all(any(text in output for text in RESET_TEXTS) for output in outputs),
          f"the clients' statuses {statuses}, their outputs:\n" + "\n".join(outputs))
    wait_until(lambda: state(SERVICE) in ("inactive", "failed"), f"{SERVICE} to end")
    time.sleep(2)  # time for a start that should not come
    starts = failed_starts(SERVICE) - before
    check(1 <= starts <= 2, f"{starts} failed starts for two clients")
    check(state(SOCKET) == "active", f"{SOCKET} is {state(SOCKET)}: {show(SOCKET, 'Result')}")
