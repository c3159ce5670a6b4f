"""The two programs together, and the server's check of CLIENT_IP."""

from cases_server import HELLO, pair, serve
from sealed_lines_test.harness import case
from sealed_lines_test.texts import (PROMPT, QUIT_LINE, REPLY_AUTHENTICATED, SENDER_LABEL, client_message_lines,
                                     client_start_lines, connected_line, opened_line, received_line, refused_peer_line,
                                     response_line, seal, server_response_line, server_start_lines)


@case("together.short_conversation")
def _(c):
    settings = c.settings().replace(CLIENT_IP="127.0.0.1")
    lines = [b"hello\n", b"see you later\n"]
    server = c.start_server(settings)
    client = c.start("client", settings, b"".join(lines) + QUIT_LINE)
    client_stdout = client_start_lines(settings) + PROMPT
    server_stdout = server_start_lines(settings) + connected_line(b"127.0.0.1")
    server_stderr = b""
    for line in lines:
        composed = SENDER_LABEL + line
        ciphertext, tag = seal(settings, composed)
        client_stdout += client_message_lines(settings, composed) + server_response_line(REPLY_AUTHENTICATED) + PROMPT
        server_stdout += received_line(ciphertext) + received_line(tag) + response_line(REPLY_AUTHENTICATED)
        server_stderr += opened_line(composed)
    c.expect_finished(client, client_stdout, b"", 0)
    c.expect_finished(server, server_stdout, server_stderr, 0)


@case("client_ip.refuses_other_peer")
def _(c):
    settings = c.settings().replace(CLIENT_IP="127.0.0.2")
    server = c.start_server(settings)
    intruder = c.connect(server, settings.listen_port)
    intruder.send(seal(settings, HELLO)[0], wait_read=False)
    intruder.expect_closed("the server to close the refused connection")
    peer = c.connect(server, settings.listen_port, bind_ip="127.0.0.2")
    ciphertext, tag = seal(settings, HELLO)
    peer.send(ciphertext)
    peer.send(tag)
    c.expect("reply", REPLY_AUTHENTICATED, peer.receive("the reply"))
    peer.close()
    c.expect_finished(server, server_start_lines(settings) + connected_line(b"127.0.0.2") + received_line(ciphertext)
                      + received_line(tag) + response_line(REPLY_AUTHENTICATED),
                      refused_peer_line(b"127.0.0.1", b"127.0.0.2") + opened_line(HELLO), 0)


# (CLIENT_IP or None for unset, the peer's address, the connected line's label)
LABEL_ROWS = {
    "client_ip.label_is_not_checked": ("my-laptop", "127.0.0.3", b"my-laptop"),
    "client_ip.unset_shows_peer_address": (None, "127.0.0.3", b"127.0.0.3"),
    # A label is shown with its control bytes escaped and nothing else changed.
    "client_ip.label_shows_control_bytes_escaped": ("my\x1b[2J\x1b]0;laptop\x07\r", "127.0.0.3",
                                                    b"my\\x1B[2J\\x1B]0;laptop\\x07\\r"),
    "client_ip.utf8_label_shown_as_it_is": ("caf\xc3\xa9 \"lab\" \\x", "127.0.0.3", b"caf\xc3\xa9 \"lab\" \\x"),
    "client_ip.utf8_name_shown_as_it_is": ("Zo\xc3\xab", "127.0.0.3", b"Zo\xc3\xab"),
    # C1 controls, in UTF-8 and raw, and bytes that are not UTF-8: each byte escaped.
    "client_ip.label_shows_c1_controls_escaped": ("my\xc2\x9b2J\xc2\x9d0;laptop\x9c", "127.0.0.3",
                                                  b"my\\xC2\\x9B2J\\xC2\\x9D0;laptop\\x9C"),
    "client_ip.label_shows_bytes_not_utf8_escaped": ("caf\xe9 \xed\xa0\x80", "127.0.0.3",
                                                     b"caf\\xE9 \\xED\\xA0\\x80"),
    # A right-to-left override would show "lab" as "bal"; each bidirectional control is named.
    "client_ip.label_shows_bidi_controls_escaped": ("\xe2\x80\xaelab\xe2\x80\xac \xe2\x81\xa7x\xe2\x81\xa9",
                                                    "127.0.0.3", b"\\u202Elab\\u202C \\u2067x\\u2069"),
}

for _name, (_client_ip, _peer_ip, _label) in LABEL_ROWS.items():
    case(_name)(lambda c, client_ip=_client_ip, peer_ip=_peer_ip, label=_label: serve(
        c, pair(HELLO), settings=c.settings().replace(CLIENT_IP=client_ip), peer_ip=peer_ip, label=label))
