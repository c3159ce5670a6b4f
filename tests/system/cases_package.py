"""The package's life under the real manager: a first install, an upgrade
from the release before with servers running, removal and purge."""

import os
import time

from guest_cases import (OLD_PACKAGE, PACKAGE, Client, answered_conversation, case, check, install_each_pair,
                         install_package, listening, run, settings_values, setup, show, state, systemctl, units,
                         wait_until, write_listen_drop_in, write_settings)
from sealed_lines_test import texts

AUTHENTICATED = texts.SHOWN_AUTHENTICATED.decode()
STANDALONE = ("sealed-lines-server@hank.service", 5700)
PASSED = ("sealed-lines-server@ivy.socket", 5701, "sealed-lines-server-passed@ivy.service")
EACH = ("sealed-lines-each-jack.socket", 5702, "sealed-lines-each-jack@*.service")
STATE = {}  # what one case leaves for the next


def sealed_lines_units():
    text = systemctl("list-units", "--all", "--plain", "--no-legend", "sealed-lines*", check_status=False)
    return {line.split()[0]: line.split()[2] for line in text.splitlines() if line.strip()}


def active_units():
    return sorted(unit for unit, active in sealed_lines_units().items() if active not in ("inactive", "failed"))


def program_of(unit):
    pid = show(unit, "MainPID")["MainPID"]
    return pid, os.readlink(f"/proc/{pid}/exe") if pid != "0" else None


def package_files():
    return [line for line in run("dpkg-query", "-L", "sealed-lines").splitlines() if line.strip()]


@setup("package")
def nothing_installed():
    check("sealed-lines" not in run("dpkg-query", "-W", "-f=${Package} ${Status}\n", check_status=False)
          .replace("not-installed", ""), "the package is installed before the first case")


@case("package.a_first_install_starts_nothing")
def first_install():
    install_package(PACKAGE)
    check(active_units() == [], f"a first install started {active_units()}")
    text = systemctl("cat", "sealed-lines-server@any.service", "sealed-lines-server@any.socket")
    check("ExecStart=/usr/bin/sealed-lines-server" in text, f"the manager does not know the units:\n{text}")
    run("dpkg", "--purge", "sealed-lines")


@case("package.an_upgrade_from_the_release_before_try_restarts_standalone_and_one_at_a_time")
def upgrade():
    install_package(OLD_PACKAGE)
    old_version = run("/usr/bin/sealed-lines-server", "--version").strip()
    for name, port in (("hank", STANDALONE[1]), ("ivy", PASSED[1]), ("jack", EACH[1])):
        write_settings(name, settings_values(port))
    write_listen_drop_in("ivy", "127.0.0.1", PASSED[1])
    install_each_pair("jack", "127.0.0.1", EACH[1])
    systemctl("start", STANDALONE[0], PASSED[0], EACH[0])
    wait_until(lambda: listening(STANDALONE[1]), "the standalone server to listen")
    standalone_before = program_of(STANDALONE[0])
    clients = {}
    for name, values, unit in (("passed", settings_values(PASSED[1]), PASSED[2]),
                               ("each", settings_values(EACH[1]), EACH[2])):
        clients[name] = Client(values, f"upgrade-{name}")
        clients[name].send("before the upgrade")
        wait_until(lambda unit=unit: units(unit, "running"), f"{unit} to serve its client")
    each_unit = units(EACH[2], "running")[0]
    each_before = program_of(each_unit)
    passed_before = program_of(PASSED[2])
    time.sleep(3)  # both first lines answered by the old program
    install_package(PACKAGE)
    new_version = run("/usr/bin/sealed-lines-server", "--version").strip()
    check(new_version != old_version, f"the upgrade left the version at {new_version}")
    wait_until(lambda: listening(STANDALONE[1]) and program_of(STANDALONE[0])[0] not in ("0", standalone_before[0]),
               "the standalone server to restart on the new program")
    check(program_of(STANDALONE[0])[1] == "/usr/bin/sealed-lines-server",
          f"the standalone server runs {program_of(STANDALONE[0])}")
    wait_until(lambda: state(PASSED[2]) != "active" or program_of(PASSED[2])[0] != passed_before[0],
               "the one-at-a-time server's conversation to be ended by its restart")
    passed_status = clients["passed"].close()
    check(AUTHENTICATED in clients["passed"].output() and passed_status == 0,
          f"the one-at-a-time client:\n{clients['passed'].output()}")
    STATE.update(clients=clients, each_unit=each_unit, each_before=each_before)
    answered_conversation(settings_values(PASSED[1]), ["after the upgrade"])
    answered_conversation(settings_values(STANDALONE[1]), ["after the upgrade"])
    return f"{old_version} to {new_version}"


@case("package.a_per_connection_server_finishes_its_conversation_on_the_old_program")
def per_connection_goes_on():
    check(STATE, "the upgrade case left no conversation in progress")
    unit, before = STATE["each_unit"], STATE["each_before"]
    check(state(unit) == "active" and program_of(unit)[0] == before[0],
          f"the per-connection server {unit} did not outlive the upgrade: {state(unit)}")
    check(program_of(unit)[1] == "/usr/bin/sealed-lines-server (deleted)",
          f"the per-connection server runs {program_of(unit)[1]}, not the old program")
    client = STATE["clients"]["each"]
    client.send("after the upgrade")
    client.send("\\quit")
    status = client.close(60)
    check(status == 0 and client.output().count(AUTHENTICATED) == 2,
          f"the per-connection conversation did not finish (status {status}):\n{client.output()}")
    answered_conversation(settings_values(EACH[1]), ["on the new program"])


@case("package.removal_stops_every_unit")
def removal():
    systemctl("start", STANDALONE[0], PASSED[0], EACH[0])
    wait_until(lambda: listening(STANDALONE[1]), "the standalone server to listen")
    check(len(active_units()) >= 3, f"before the removal: {active_units()}")
    STATE["files"] = package_files()
    run("dpkg", "--remove", "sealed-lines")
    check(active_units() == [], f"after the removal these still run: {active_units()}")
    for port in (STANDALONE[1], PASSED[1], EACH[1]):
        check(not listening(port), f"port {port} still listens after the removal")


@case("package.purge_leaves_nothing_of_the_package")
def purge():
    files = STATE.get("files") or []
    check(files, "the removal case recorded no files")
    run("dpkg", "--purge", "sealed-lines")
    left = [path for path in files if os.path.lexists(path) and not os.path.isdir(path)]
    left += [path for path in files if os.path.isdir(path) and "sealed-lines" in path]
    check(not left, "after the purge these remain:\n" + "\n".join(left))
    status = run("dpkg-query", "-W", "-f=${Status}", "sealed-lines", check_status=False)
    check("installed" not in status.replace("not-installed", ""), f"dpkg still knows the package: {status}")
