"""sealed-lines-env rotate with each way of serving, as the README's table
says: the conversations in progress end with their old key, and what serves
next reads the new file (the standalone server once restarted)."""

from guest_cases import (ENV_TOOL, Client, answered_conversation, case, check, conversation, install_each_pair,
                         install_package, listening, run, settings_values, setup, state, systemctl, units,
                         wait_until, write_listen_drop_in, write_settings, SETTINGS_FOLDER)
from sealed_lines_test import texts

AUTHENTICATED = texts.SHOWN_AUTHENTICATED.decode()
FAILED = texts.SHOWN_FAILED.decode()
WAYS = {"passed": ("kate", 5800), "each": ("liam", 5801), "standalone": ("mona", 5802)}


def values(way):
    return settings_values(WAYS[way][1])


def rotate(way):
    """Rotates the way's settings file; returns its new values."""
    path = f"{SETTINGS_FOLDER}/{WAYS[way][0]}.env"
    run(ENV_TOOL, "rotate", path)
    with open(path) as file:
        rotated = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
    check(rotated["SECRET_KEY"] != values(way)["SECRET_KEY"] and rotated["SERVER_PORT"] == values(way)["SERVER_PORT"],
          f"rotate gave {rotated}")
    return rotated


def answers(output, shown):
    return output.count(shown)


@setup("rotate")
def start_every_way():
    install_package()
    for way in WAYS:
        write_settings(WAYS[way][0], values(way))
    write_listen_drop_in("kate", "127.0.0.1", WAYS["passed"][1])
    install_each_pair("liam", "127.0.0.1", WAYS["each"][1])
    systemctl("start", "sealed-lines-server@kate.socket", "sealed-lines-each-liam.socket",
              "sealed-lines-server@mona.service")
    wait_until(lambda: listening(WAYS["standalone"][1]), "the standalone server to listen")


def in_progress(way):
    """A client in a conversation with the old key: its first line answered."""
    client = Client(values(way), f"{way}-in-progress")
    client.send("before the rotation")
    unit = {"passed": "sealed-lines-server-passed@kate.service", "each": "sealed-lines-each-liam@*.service"}[way]
    wait_until(lambda: units(unit, "running"), f"{unit} to serve the client")
    return client


def ends_with_its_old_key(client):
    client.send("after the rotation")
    client.send("\\quit")
    status = client.close(90)
    output = client.output()
    check(status == 0 and answers(output, AUTHENTICATED) == 2,
          f"the conversation in progress did not end with its old key (status {status}):\n{output}")


@case("rotate.one_at_a_time_needs_nothing_more")
def one_at_a_time():
    client = in_progress("passed")
    rotated = rotate("passed")
    waiting = Client(rotated, "waiting-new-copy")  # waits in the backlog while the old conversation goes on
    waiting.send("with the new copy")
    waiting.send("\\quit")
    ends_with_its_old_key(client)
    status = waiting.close(90)
    check(status == 0 and answers(waiting.output(), AUTHENTICATED) == 1,
          f"the client that waited in the backlog was not served with the new file:\n{waiting.output()}")
    status, output = conversation(values("passed"))
    check(status == 0 and answers(output, FAILED) == 1, f"a client with the old copy:\n{output}")


@case("rotate.per_connection_needs_nothing_more")
def per_connection():
    client = in_progress("each")
    rotated = rotate("each")
    status, output = conversation(values("each"))
    check(status == 0 and answers(output, FAILED) == 1, f"a new connection with the old copy:\n{output}")
    answered_conversation(rotated, ["with the new copy"])
    ends_with_its_old_key(client)


@case("rotate.standalone_needs_a_restart")
def standalone():
    rotated = rotate("standalone")
    status, output = conversation(rotated)
    check(status == 0 and answers(output, FAILED) == 1,
          f"the waiting server did not serve one more conversation with the old file:\n{output}")
    wait_until(lambda: listening(WAYS["standalone"][1]) and state("sealed-lines-server@mona.service") == "active",
               "the server to listen again")
    systemctl("restart", "sealed-lines-server@mona.service")
    wait_until(lambda: listening(WAYS["standalone"][1]), "the restarted server to listen")
    answered_conversation(rotated, ["after the restart"])
