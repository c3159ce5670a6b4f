"""Around the conversation: the command line, a .env that is not a small
regular file, a .env that names another cipher configuration, configurations
that name providers and engines, errno after
start-up, and the programs' memory closed to other processes of their user."""

import errno
import os
import re
import socket
import time

from cases_server import HELLO, serve, verifies
from sealed_lines_test import programs
from sealed_lines_test.harness import CaseSkipped, case, wait_until
from sealed_lines_test.peers import blocked_in
from sealed_lines_test.settings import REQUIRED, required_but
from sealed_lines_test.texts import (HELP_AFTER_SETTINGS, HELP_BEFORE_SETTINGS, HELP_SETTINGS, MISMATCH_LINE, PROMPT,
                                     QUIT_LINE, REPLY_AUTHENTICATED, REPLY_FAILED, SENDER_LABEL, SERVER_STARTING_LINE,
                                     STDIN_ENDED, USAGE_STATUS, client_start_lines, missing_line, no_env_line, seal,
                                     unwritable_output_line, usage_refusal, version_line)

NAMES = {"server": b"sealed-lines-server", "client": b"sealed-lines-client"}


def project_version():
    """The version that CMakeLists.txt gives project()."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top) as cmake:
        return re.search(r"project\(\S+\s+VERSION\s+(\S+)", cmake.read()).group(1).encode()


# (arguments, exit status, stdout (a function of the program's name, or
# None for the help text), stderr).
ARGUMENTS = {
    "help": (["--help"], 0, None, lambda n: b""),
    "short_help": (["-h"], 0, None, lambda n: b""),
    "version": (["--version"], 0, lambda n: version_line(n, project_version()), lambda n: b""),
    "option_with_value": (["--port", "9000"], USAGE_STATUS, lambda n: b"",
                          lambda n: usage_refusal(n, b'too many arguments, from "--port" on')),
    "operand": (["extra"], USAGE_STATUS, lambda n: b"", lambda n: usage_refusal(n, b'unknown argument "extra"')),
    "help_and_more": (["--help", "extra"], USAGE_STATUS, lambda n: b"",
                      lambda n: usage_refusal(n, b'too many arguments, from "--help" on')),
    "invisible_bytes_shown": (["-\x1b[2J"], USAGE_STATUS, lambda n: b"",
                              lambda n: usage_refusal(n, b'unknown argument "-\\x1B[2J"')),
}


def answers_arguments(c, program, args, status, stdout, stderr):
    """With a sound .env whose port the test itself listens on, the program
    answers or refuses its arguments and neither listens nor connects."""
    settings = c.settings()
    listener = c.listen(settings.listen_port)
    run = c.start(program, settings, args=args)
    code = run.wait()
    name = NAMES[program]
    out, err = run.stdout(), run.stderr()
    c.expect(f"{program} {args} exit status", status, code)
    c.expect(f"{program} {args} stderr", stderr(name), err)
    if stdout is None:
        c.expect_true(out.startswith(b"Usage: %s [--help | -h | --version]\n" % name) and b"SECRET_KEY" in out
                      and b"%s(1)" % name in out, f"{program} {args}: no help text on stdout: {out!r}")
        settings_lines = HELP_BEFORE_SETTINGS + HELP_SETTINGS[program] + HELP_AFTER_SETTINGS
        c.expect_true(settings_lines in out, f"{program} {args}: the help's settings are not {settings_lines!r}: {out!r}")
    else:
        c.expect(f"{program} {args} stdout", stdout(name), out)
    listener.setblocking(False)
    try:
        listener.accept()
        c.failures.append(f"{program} {args} connected to the port of its .env")
    except BlockingIOError:
        pass


for _program in NAMES:
    for _name, _row in ARGUMENTS.items():
        case(f"entry.{_program}_arguments_{_name}")(
            lambda c, program=_program, row=_row: answers_arguments(c, program, *row))


# A .env that is not a regular file of at most 1 MiB is taken for a missing
# one, at once: the settings come from the environment alone. Each holds, or
# would give, an ADD line that the environment lacks.
def make_fifo(path):
    os.mkfifo(path)


def make_sparse(path):
    with open(path, "wb") as sparse:
        sparse.write(b"ADD=from the file\n")
        sparse.truncate(1 << 40)


def make_socket(path, c):
    unix = socket.socket(socket.AF_UNIX)
    c.sockets.append(unix)
    unix.bind(path)
    unix.listen(1)


ODD_ENV_FILES = {
    "fifo": lambda path, c: make_fifo(path),
    "link_to_dev_zero": lambda path, c: os.symlink("/dev/zero", path),
    "directory": lambda path, c: os.mkdir(path),
    "socket": make_socket,
    "sparse_file_of_1_tib": lambda path, c: make_sparse(path),
}


def ignores_odd_env_file(c, program, make):
    settings = c.settings().move_to_environment(*required_but("ADD")).replace(ADD=None)
    make(os.path.join(c.directory, ".env"), c)
    started = time.monotonic()
    run = c.start(program, settings)
    stdout = SERVER_STARTING_LINE if program == "server" else b""
    c.expect_finished(run, stdout, missing_line("ADD") + no_env_line(os.path.realpath(c.directory)), 1)
    took = time.monotonic() - started
    # A loader that waited on the FIFO or read the device would never end.
    c.expect_true(took < 2.0, f"{program} took {took:.2f} s over an odd .env")


for _program in NAMES:
    for _name, _make in ODD_ENV_FILES.items():
        case(f"entry.{_program}_env_file_{_name}")(
            lambda c, program=_program, make=_make: ignores_odd_env_file(c, program, make))


# OPENSSL_CONF naming a FIFO: a program that opens it for its configuration
# blocks there, and the test sees it as a reader of the FIFO.
def fifo_has_reader(path):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        return True
    except OSError as error:
        if error.errno != errno.ENXIO:
            raise
        return False


@case("entry.env_file_cannot_choose_the_cipher_configuration")
def _(c):
    fifo = os.path.join(c.directory, "openssl.cnf")
    os.mkfifo(fifo)
    # The environment the program starts with is read: the probe works.
    control = c.start("server", c.settings().export(OPENSSL_CONF=fifo))
    wait_until(lambda: fifo_has_reader(fifo), "the server to open OPENSSL_CONF from its environment", control)
    control.kill()
    # Named in .env, the same file is never opened, and the pair still opens.
    settings = c.settings().replace(OPENSSL_CONF=fifo)
    ciphertext, tag = seal(settings, HELLO)
    serve(c, [(ciphertext, None), (tag, verifies(HELLO))], settings=settings)
    c.expect_true(not fifo_has_reader(fifo), "a program still holds OPENSSL_CONF open")


# Configurations that name providers and engines, read from the environment
# the server starts with: (its modules section, that section's lines, whether
# the pair opens). The server opens a pair with whatever the configuration
# leaves it; where that has no AES-256-GCM, it says why in the library's words.
OPENSSL_CONFIGURATIONS = {
    "default_and_legacy_providers": ("providers", "default = chosen_default\nlegacy = chosen_legacy\n"
                                     "[chosen_default]\nactivate = 1\n[chosen_legacy]\nactivate = 1\n", True),
    "an_engine": ("engines", "afalg = chosen_engine\n[chosen_engine]\ndefault_algorithms = ALL\ninit = 1\n", True),
    "an_engine_that_is_not_there": ("engines", "none_such = chosen_engine\n[chosen_engine]\ninit = 1\n", True),
    "a_provider_that_is_not_there": ("providers", "none_such = chosen\n[chosen]\nactivate = 1\n", False),
    "the_legacy_provider_alone": ("providers", "legacy = chosen\n[chosen]\nactivate = 1\n", False),
}
NO_CIPHER_LINE = re.compile(rb"[0-9A-F]+:error:[0-9A-F]+:digital envelope routines:[a-z_]+:unsupported:[^\n]*"
                            rb"Algorithm \(id-aes256-GCM : \d+\), Properties \(\)\n")


def opens_under_configuration(c, section, lines, opens):
    path = os.path.join(c.directory, "openssl.cnf")
    with open(path, "w") as conf:
        conf.write(f"openssl_conf = init\n[init]\n{section} = modules\n[modules]\n{lines}")
    settings = c.settings().export(OPENSSL_CONF=path)
    ciphertext, tag = seal(settings, HELLO)
    if opens:
        serve(c, [(ciphertext, None), (tag, verifies(HELLO))], settings=settings)
        return
    server = c.start_server(settings)
    peer = c.connect(server, settings.listen_port)
    peer.send(ciphertext)
    # The tag apart, as the client sends it: once the server has read on
    # after the ciphertext and waits for the next message.
    wait_until(lambda: blocked_in(server, "recvfrom"), "the server to wait for the tag", server)
    peer.send(tag)
    c.expect("the reply", REPLY_FAILED, peer.receive("the reply"))
    peer.close()
    server.wait()
    # Each decryption tried says why it could not start, then fails the pair.
    c.expect_true(re.fullmatch(rb"(%s)+%s" % (NO_CIPHER_LINE.pattern, re.escape(MISMATCH_LINE)), server.stderr()),
                  f"not the library's reason and the mismatch line: {server.stderr()!r}")


for _name, _row in OPENSSL_CONFIGURATIONS.items():
    case(f"entry.cipher_configuration_naming_{_name}")(lambda c, row=_row: opens_under_configuration(c, *row))


# Start-up keeps errno: a perror after it names only the call that failed.
ERRNO_ROWS = {
    "clean_env_file": lambda c, s: s,
    "env_file_is_a_directory": lambda c, s: os.mkdir(os.path.join(c.directory, ".env"))
    or s.move_to_environment(*REQUIRED),
    "env_file_with_empty_name": lambda c, s: s.replace(**{"": "orphan"}),
}


def stdin_error_after_start_up(c, change):
    settings = change(c, c.settings())
    listener = c.listen(settings.listen_port)
    client = c.start("client", settings)
    c.accept(listener, client)
    c.expect_finished(client, client_start_lines(settings) + PROMPT, STDIN_ENDED, 1)


for _name, _change in ERRNO_ROWS.items():
    case(f"entry.client_errno_kept_with_{_name}")(lambda c, change=_change: stdin_error_after_start_up(c, change))


# Non-dumpable: run as another user, the program's environment and memory
# belong to root, so that user's other processes cannot read the key there.
UNPRIVILEGED = "65534"


def status_uid(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(line.split()[1] for line in status if line.startswith("Uid:"))


@case("entry.server_not_dumpable")
def _(c):
    if not programs.may_become(int(UNPRIVILEGED)):
        raise CaseSkipped(f"needs root, in a user namespace that maps user {UNPRIVILEGED}, to run the server as "
                          "another user")
    c.lay_out_for_another_user("server")
    wrapper = ["setpriv", f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups"]
    server = c.start_server(c.settings(), wrapper=wrapper)
    c.expect("the server's user", UNPRIVILEGED, status_uid(server.pid))
    c.expect("the owner of the server's /proc/PID/environ", 0, os.stat(f"/proc/{server.pid}/environ").st_uid)
    server.kill()


# An answer that cannot be written is a failure, not a success: status 1 and
# the write error, and never a death by SIGPIPE when the reader has gone.
def full_device(c):
    with open("/dev/full", "wb") as full:
        return os.dup(full.fileno()), b"No space left on device"


def pipe_without_reader(c):
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end, b"Broken pipe"


UNWRITABLE_OUTPUTS = {"a_full_device": full_device, "a_pipe_without_reader": pipe_without_reader}


def answer_to_unwritable_output(c, program, args, output):
    descriptor, error = output(c)
    try:
        run = c.start(program, c.settings(), stdout=descriptor, args=args)
    finally:
        os.close(descriptor)
    name = NAMES[program]
    c.expect_finished(run, b"", unwritable_output_line(name, error), 1)


for _program in NAMES:
    for _option in ("--help", "--version"):
        for _output_name, _output in UNWRITABLE_OUTPUTS.items():
            case(f"entry.{_program}_{_option.strip('-')}_to_{_output_name}")(
                lambda c, program=_program, option=_option, output=_output:
                answer_to_unwritable_output(c, program, [option], output))


# A standard descriptor closed at the start is opened on /dev/null, so that
# the socket cannot take its number: the client's log never reaches the
# connection, and its input is never read from it.
CLOSED = {"stdout": ">&-", "stdin": "<&-"}


@case("entry.client_with_stdout_closed_sends_only_sealed_bytes")
def _(c):
    # Three long lines log more than a buffer's worth, which the C library
    # writes out to descriptor 1 while the conversation is still going.
    line = b"x" * 1000 + b"\n"
    settings = c.settings()
    listener = c.listen(settings.listen_port)
    client = c.start("client", settings, line * 3 + QUIT_LINE, wrapper=["sh", "-c", 'exec "$0" ' + CLOSED["stdout"]])
    connection = c.accept(listener, client)
    ciphertext, tag = seal(settings, SENDER_LABEL + line)
    for index in (1, 2, 3):
        c.expect(f"ciphertext message {index}", ciphertext, connection.receive(f"ciphertext {index}"))
        c.expect(f"tag message {index}", tag, connection.receive(f"tag {index}"))
        connection.send(REPLY_AUTHENTICATED, wait_read=False)
    connection.expect_closed("the client to close the connection")
    c.expect_finished(client, b"", b"", 0)


@case("entry.client_with_stdin_closed_reads_no_input")
def _(c):
    settings = c.settings()
    listener = c.listen(settings.listen_port)
    client = c.start("client", settings, wrapper=["sh", "-c", 'exec "$0" ' + CLOSED["stdin"]])
    c.accept(listener, client)
    c.expect_finished(client, client_start_lines(settings) + PROMPT, STDIN_ENDED, 1)
