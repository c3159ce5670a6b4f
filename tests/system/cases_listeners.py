"""A socket unit with two ListenStream= lines, one from systemctl edit and one
from the README's drop-in, and a settings file the server cannot use: each
client costs one failed start and is reset, and nothing loops."""

import time

from guest_cases import (case, check, failed_starts, install_package, manager_lines,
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

