"""Start-up of both programs: where settings come from, and every refusal."""

import os

from cases_client import HELLO, converse
from cases_server import serve, verifies
from sealed_lines_test.harness import case
from sealed_lines_test.settings import REQUIRED, required_but
from sealed_lines_test.texts import (INVALID_KEY_LINE, IV_HEX, KEY_HEX, QUIT_LINE, REPLY_AUTHENTICATED,
                                     SERVER_STARTING_LINE, client_announce, client_announce_line, invalid_ip_line,
                                     missing_line, no_env_line, printed_port, seal, server_announce,
                                     server_announce_line, shown_setting)

LOWER_KEY = KEY_HEX.lower()
NO_ENV = b"@NO_ENV@"  # the line naming the working directory, which only the case knows

# Refusals: (change to the default settings, whether the announce line comes
# before the refusal, the refusal's lines on stderr).
REFUSALS = {
    "lowercase_key": (lambda s: s.replace(SECRET_KEY=LOWER_KEY), True, lambda s: INVALID_KEY_LINE),
    "short_key": (lambda s: s.replace(SECRET_KEY=KEY_HEX[:32]), True, lambda s: INVALID_KEY_LINE),
    "long_iv": (lambda s: s.replace(INITIAL_VECTOR=IV_HEX * 2), True, lambda s: INVALID_KEY_LINE),
    "key_with_one_pair_too_many": (lambda s: s.replace(SECRET_KEY=KEY_HEX + "00"), True,
                                   lambda s: INVALID_KEY_LINE),
    "short_form_ip_refused": (lambda s: s.replace(SERVER_IP="127.1"), True, invalid_ip_line),
    "host_name_ip_refused": (lambda s: s.replace(SERVER_IP="localhost"), True, invalid_ip_line),
    "key_checked_before_ip": (lambda s: s.replace(SERVER_IP="localhost", SECRET_KEY=LOWER_KEY), True,
                              lambda s: INVALID_KEY_LINE),
    # With CRLF line ends every value keeps its CR: the key and IV pass (a
    # lone last character is ignored), the address does not.
    "crlf_env_keeps_cr_in_ip": (lambda s: s.with_line_end("\r\n"), True, invalid_ip_line),
    # The refusal shows what the address holds: control bytes, bytes above
    # 0x7E, quotes and backslashes are escaped.
    "tab_in_ip": (lambda s: s.replace(SERVER_IP="127.0.0.1\t"), True, invalid_ip_line),
    "byte_above_7e_in_ip": (lambda s: s.replace(SERVER_IP="127.0.0.\xe91"), True, invalid_ip_line),
    "quote_and_backslash_in_ip": (lambda s: s.replace(SERVER_IP='"127.0.0.1\\"'), True, invalid_ip_line),
    # No .env at all: the refusal says where it was looked for.
    "missing_all_settings": (lambda s: s.replace(**dict.fromkeys(REQUIRED)), False,
                             lambda s: b"".join(missing_line(name) for name in REQUIRED) + NO_ENV),
    "missing_setting_without_env_file": (lambda s: s.move_to_environment(*required_but("ADD")).replace(ADD=None), False,
                                         lambda s: missing_line("ADD") + NO_ENV),
    "missing_add": (lambda s: s.replace(ADD=None), False, lambda s: missing_line("ADD")),
    "missing_setting_before_key_check": (lambda s: s.replace(SERVER_PORT=None, SECRET_KEY=LOWER_KEY), False,
                                         lambda s: missing_line("SERVER_PORT")),
}


def refused(c, program, change, announced, refusal):
    settings = change(c.settings())
    if program == "server":
        stdout = server_announce(settings) if announced else SERVER_STARTING_LINE
    else:
        stdout = client_announce(settings) if announced else b""
    stderr = refusal(settings).replace(NO_ENV, no_env_line(os.path.realpath(c.directory)))
    c.expect_finished(c.start(program, settings), stdout, stderr, 1)


# Accepted settings: the server verifies a pair sealed with them, and the
# client's messages match an independent sealing with them.
ACCEPTED = {
    "key_and_iv_with_one_extra_character": lambda c, s: s.replace(SECRET_KEY=KEY_HEX + "Z",
                                                                  INITIAL_VECTOR=IV_HEX + "Z"),
    "empty_add": lambda c, s: s.replace(ADD=""),
    "environment_used_and_overridden_by_env_file": lambda c, s: s.move_to_environment(
        "SERVER_IP", "INITIAL_VECTOR", "ADD").export(SERVER_PORT=str(c.reserve_port()), SECRET_KEY=LOWER_KEY),
    "crlf_env_key_and_iv_accepted": lambda c, s: s.move_to_environment(
        "SERVER_IP", "SERVER_PORT", "ADD").with_line_end("\r\n"),
    # The announce lines print the number; the socket uses its low 16 bits.
    "port_above_16_bits": lambda c, s: s.replace(SERVER_PORT=str(s.listen_port + 65536)),
}


def accepted(c, program, change):
    settings = change(c, c.settings())
    if program == "server":
        ciphertext, tag = seal(settings, HELLO)
        serve(c, [(ciphertext, None), (tag, verifies(HELLO))], settings=settings)
    else:
        converse(c, b"hello\n" + QUIT_LINE, [(HELLO, REPLY_AUTHENTICATED)], settings=settings)


for _program in ("server", "client"):
    for _name, _row in REFUSALS.items():
        case(f"startup.{_program}_{_name}")(lambda c, program=_program, row=_row: refused(c, program, *row))
    for _name, _change in ACCEPTED.items():
        case(f"startup.{_program}_{_name}")(lambda c, program=_program, change=_change: accepted(c, program, change))


# What a terminal would obey or reorder in SERVER_IP is escaped in the
# announce lines, which show the value before it is refused: (SERVER_IP, how
# the announce line shows it).
SHOWN_ADDRESSES = {
    "utf8_c1_csi_in_ip": ("127.0.0.1\xc2\x9b2J", b"127.0.0.1\\xC2\\x9B2J"),
    "utf8_c1_osc_in_ip": ("\xc2\x9d0;owned\xc2\x9c127.0.0.1", b"\\xC2\\x9D0;owned\\xC2\\x9C127.0.0.1"),
    "raw_c1_in_ip": ("127.0.0.1\x9b2J\x80", b"127.0.0.1\\x9B2J\\x80"),
    "invalid_utf8_in_ip": ("127.0.0.\xe91\xc0\xaf\xe2\x80", b"127.0.0.\\xE91\\xC0\\xAF\\xE2\\x80"),
    "bidi_controls_in_ip": ("1\xe2\x80\xae2.0.0.721\xe2\x81\xa6", b"1\\u202E2.0.0.721\\u2066"),
    "utf8_text_in_ip_as_it_is": ("127.0.0.1 Zo\xc3\xab \xe2\x82\xac", b"127.0.0.1 Zo\xc3\xab \xe2\x82\xac"),
}


def shows_address(c, program, address, shown):
    settings = c.settings().replace(SERVER_IP=address)
    c.expect("the test's own model of the escaping", shown, shown_setting(address))
    port = printed_port(settings.value("SERVER_PORT"))
    if program == "server":
        stdout = SERVER_STARTING_LINE + server_announce_line(shown, port)
    else:
        stdout = client_announce_line(shown, port)
    c.expect_finished(c.start(program, settings), stdout, invalid_ip_line(settings), 1)


for _program in ("server", "client"):
    for _name, (_address, _shown) in SHOWN_ADDRESSES.items():
        case(f"startup.{_program}_{_name}")(
            lambda c, program=_program, address=_address, shown=_shown: shows_address(c, program, address, shown))
