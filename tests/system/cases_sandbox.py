"""The sandbox of each way of serving as the manager applies it: the running
server's user, and what a probe run in the server's place by the same unit
(a drop-in's ExecStart=) may read, write and open; and systemd-analyze
security of each running unit against the README's rating."""

import json
import os
import re

from guest_cases import (case, check, connect, run, install_each_pair, install_package, journal, listening,
                         settings_values, setup, show, systemctl, units, wait_until, write_file, write_listen_drop_in,
                         write_settings, UNIT_FOLDER)
import service_claims

PROBE = "/exchange/system/sandbox_probe.py"
# The three ways of serving: a unit that runs the server, and one that runs the probe in its place.
WAYS = {
    "standalone": {"name": "dave", "port": 5500, "service": "sealed-lines-server@dave.service",
                   "probe": "sealed-lines-server@probea.service", "probe_name": "probea"},
    "one at a time": {"name": "erin", "port": 5501, "service": "sealed-lines-server-passed@erin.service",
                      "socket": "sealed-lines-server@erin.socket", "probe": "sealed-lines-server-passed@probeb.service",
                      "probe_socket": "sealed-lines-server@probeb.socket", "probe_name": "probeb", "probe_port": 5511},
    "per connection": {"name": "frank", "port": 5502, "service": "sealed-lines-each-frank@*.service",
                       "socket": "sealed-lines-each-frank.socket", "probe_socket": "sealed-lines-each-probec.socket",
                       "probe": "sealed-lines-each-probec@*.service", "probe_name": "probec", "probe_port": 5512},
}
DYNAMIC_USERS = range(61184, 65520)  # systemd's range for DynamicUser=
HELD = []  # connections that keep the socket-activated servers running
PROBES = {}


def main_pid(way):
    unit = WAYS[way]["service"]
    if "*" in unit:
        unit = units(unit, "running")[0]
    return show(unit, "MainPID")["MainPID"]


def probe_drop_in(unit_file, name):
    write_file(os.path.join(UNIT_FOLDER, unit_file + ".d", "probe.conf"),
               f"[Service]\nExecStart=\nExecStart=/usr/bin/python3 {PROBE} /etc/sealed-lines/{name}.env\n")


@setup("sandbox")
def start_every_way():
    install_package()
    for way in WAYS.values():
        write_settings(way["name"], settings_values(way["port"]))
        write_settings(way["probe_name"], settings_values(way.get("probe_port", way["port"] + 10)))
    standalone, passed, each = WAYS["standalone"], WAYS["one at a time"], WAYS["per connection"]
    write_listen_drop_in(passed["name"], "127.0.0.1", passed["port"])
    write_listen_drop_in(passed["probe_name"], "127.0.0.1", passed["probe_port"])
    install_each_pair(each["name"], "127.0.0.1", each["port"])
    install_each_pair(each["probe_name"], "127.0.0.1", each["probe_port"])
    probe_drop_in("sealed-lines-server@probea.service", "probea")
    probe_drop_in("sealed-lines-server-passed@probeb.service", "probeb")
    probe_drop_in("sealed-lines-each-probec@.service", "probec")
    systemctl("daemon-reload")
    systemctl("start", standalone["service"], passed["socket"], each["socket"], passed["probe_socket"],
              each["probe_socket"])
    wait_until(lambda: listening(standalone["port"]), "the standalone server to listen")
    for way in (passed, each):
        HELD.append(connect(way["port"]))
        wait_until(lambda way=way: units(way["service"], "running"), f"{way['service']} to run")
    systemctl("start", WAYS["standalone"]["probe"], check_status=False)
    for way in (passed, each):
        connect(way["probe_port"]).close()
    for way_name, way in WAYS.items():
        def found(way=way):
            for entry in journal("-u", way["probe"]):
                if entry["MESSAGE"].startswith("probe: "):
                    return json.loads(entry["MESSAGE"][len("probe: "):])
            return None
        PROBES[way_name] = wait_until(found, f"the probe of {way['probe']} to report")


@case("sandbox.the_running_server_is_a_dynamic_user")
def dynamic_user():
    for way in WAYS:
        pid = main_pid(way)
        with open(f"/proc/{pid}/status") as status:
            uids = re.search(r"(?m)^Uid:\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", status.read()).groups()
        check(len(set(uids)) == 1 and int(uids[0]) in DYNAMIC_USERS,
              f"the {way} server (PID {pid}) runs as {uids}, not as one dynamic user")
        with open("/etc/passwd") as passwd:
            check(f":{uids[0]}:" not in passwd.read(), f"the {way} server's user is in /etc/passwd")
        check(PROBES[way]["uid"] not in (0, 65534), f"the {way} probe ran as {PROBES[way]['uid']}")


@case("sandbox.it_cannot_read_the_settings_file_itself")
def settings_unreadable():
    for way, found in PROBES.items():
        check(found["read the settings file"] != "allowed" and found["read ./.env"] == "allowed",
              f"the {way} unit's sandbox: {found}")


@case("sandbox.it_cannot_write_outside_its_runtime_folders")
def writes():
    for way, found in PROBES.items():
        allowed = [what for what in found if what.startswith("write ") and found[what] == "allowed"]
        check(sorted(set(allowed) - {"write /dev/shm"}) == ["write /tmp", "write /var/tmp"],
              f"the {way} unit may write: {allowed}")


@case("sandbox.it_cannot_make_a_socket_where_the_unit_forbids_it")
def sockets():
    expected = {"standalone": ["socket AF_INET"], "one at a time": [], "per connection": []}
    for way, found in PROBES.items():
        allowed = [what for what in found if what.startswith("socket ") and found[what] == "allowed"]
        check(allowed == expected[way], f"the {way} unit may make sockets of {allowed}, not of {expected[way]}")


@case("sandbox.each_running_units_exposure_is_the_documented_one")
def exposure():
    claims = {"standalone": service_claims.rating("Without a socket unit"),
              "one at a time": service_claims.rating("One conversation at a time")}
    # docs/SERVICE.md: every per-connection server runs in the sandbox of the passed services.
    claims["per connection"] = claims["one at a time"]
    shown = {}
    for way in WAYS:
        unit = WAYS[way]["service"]
        if "*" in unit:
            unit = units(unit, "running")[0]
        text = run("systemd-analyze", "security", unit, check_status=False)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d)", text)
        shown[way] = found.group(1) if found else text[-500:]
    check(shown == claims, f"systemd-analyze security of the running units: {shown}; docs/SERVICE.md: {claims}")
