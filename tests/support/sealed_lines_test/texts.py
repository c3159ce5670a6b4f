"""Everything the two programs print and send, each text stated here on its
own, apart from the programs' headers, and modelled from settings; the fixed
cipher material of the cases, and the independent cipher the peers use."""

import re

from sealed_lines_test.protocol import TAG_SIZE

# Fixed cipher material, so every transcript is deterministic.
KEY_HEX = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4"
IV_HEX = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"
ADD_TEXT = "sealed-lines end-to-end"

SENDER_LABEL = b"Velmorante: "
REPLY_AUTHENTICATED = b"Server: Hello from server, message authenticated!\n"
REPLY_FAILED = b"Server: Hello from server, message failed authentication!\n"
EXIT_MESSAGE = b"\\exit\n"
QUIT_LINE = b"\\quit\n"
PROMPT = b"Enter message sent to the server (type \\quit to exit): "

INVALID_KEY_LINE = b"Invalid key/IV size for AES-256-GCM\n"
MISMATCH_LINE = b"TAG mismatch or invalid message\n"
SERVER_STARTING_LINE = b"Server starting...\n"
DECRYPTED_LINE = b"Decryption success\n"

# Where a call fails, perror's line: the text that names the call, then
# why (the system's error text).
SOCKET_FAILED = b"Failed to create socket"  # both programs
BIND_FAILED = b"Failed to bind socket"
LISTEN_FAILED = b"Failed to listen on socket"
ACCEPT_FAILED = b"Failed to accept connection"
RECEIVE_FAILED = b"recv"
SEND_FAILED = b"Send failed"
CONNECT_FAILED = b"Failed to connect to server"
STDIN_FAILED = b"Error reading from stdin"
CIPHERTEXT_SEND_FAILED = b"No message sent to server"
TAG_SEND_FAILED = b"No TAG sent to server"
REPLY_RECEIVE_FAILED = b"No message received from server"


def failed_line(call, why):
    """perror's line for the failed call, why being the error's text."""
    return b"%s: %s\n" % (call, why)


# The client's two ends that no failed call names.
STDIN_ENDED = b"Error reading from stdin: end of input\n"
SERVER_CLOSED = b"No message received from server: the server closed the connection\n"
TAG_RESET = failed_line(TAG_SEND_FAILED, b"Connection reset by peer")

assert len(REPLY_AUTHENTICATED) == 50 and len(REPLY_FAILED) == 58

# The settings' lines of each program's help, with the lines around them.
HELP_SETTINGS = {
    "server": (b"  SERVER_IP       local IPv4 address to listen on, dotted decimal\n"
               b"  SERVER_PORT     TCP port, a decimal number\n"
               b"  SECRET_KEY      AES-256 key: 64 uppercase hexadecimal digits\n"
               b"  INITIAL_VECTOR  GCM IV: 32 uppercase hexadecimal digits\n"
               b"  ADD             associated data: any text, the same at both ends\n"
               b"  CLIENT_IP       optional: an IPv4 address serves only that peer; other\n"
               b"                  text is only a label shown when the client connects\n"),
    "client": (b"  SERVER_IP       the server's IPv4 address, dotted decimal\n"
               b"  SERVER_PORT     the server's TCP port, a decimal number\n"
               b"  SECRET_KEY      AES-256 key: 64 uppercase hexadecimal digits\n"
               b"  INITIAL_VECTOR  GCM IV: 32 uppercase hexadecimal digits\n"
               b"  ADD             associated data: any text, the same at both ends\n"),
}
HELP_BEFORE_SETTINGS = b"directory has been applied (a value from the file wins over the shell):\n"
HELP_AFTER_SETTINGS = b".env holds NAME=value lines, read as they stand: no quotes, no blanks\n"


def text(value):
    """A setting's text as the programs read it."""
    return value.encode("latin-1")


def escaped(data, keep):
    """data with every byte for which keep is false escaped as C writes it:
    quote and backslash, \\n, \\r, \\t, and \\xHH for every other byte."""
    named = {ord('"'): b'\\"', ord("\\"): b"\\\\", ord("\n"): b"\\n", ord("\r"): b"\\r", ord("\t"): b"\\t"}
    return b"".join(bytes([byte]) if keep(byte) else named.get(byte, b"\\x%02X" % byte) for byte in data)


# The bidirectional embeddings, overrides and isolates, and their ends.
BIDI_CONTROLS = frozenset(range(0x202A, 0x202F)) | frozenset(range(0x2066, 0x206A))


def _utf8_character(data, start):
    """The well-formed UTF-8 character at data[start:], as Python's strict
    decoder reads it, or None."""
    for size in range(1, 5):
        try:
            return data[start:start + size].decode("utf-8")
        except UnicodeDecodeError:
            continue
    return None


def shown_setting(value):
    """A setting's text as the announce and connected lines show it, with no
    quotes: control bytes, C1 controls (raw, or U+0080 to U+009F in UTF-8)
    and every byte outside well-formed UTF-8 escaped as C writes them, and
    the bidirectional controls as \\uHHHH; the rest as it is."""
    data, shown, start = text(value), b"", 0
    while start < len(data):
        character = _utf8_character(data, start)
        size = len(character.encode()) if character is not None else 1
        piece = data[start:start + size]
        if character is None or ord(character) < 0x20 or 0x7F <= ord(character) <= 0x9F:
            shown += escaped(piece, lambda byte: False)
        elif ord(character) in BIDI_CONTROLS:
            shown += b"\\u%04X" % ord(character)
        else:
            shown += piece
        start += size
    return shown


def shown_reply(reply):
    """A reply as the client shows it: up to a zero byte, printable ASCII
    but the backslash as it came, the final newline kept, the rest escaped."""
    reply = reply.split(b"\0")[0]
    final = reply.endswith(b"\n")
    return escaped(reply[:-1] if final else reply, lambda byte: 0x20 <= byte <= 0x7E and byte != ord("\\")) + (
        b"\n" if final else b"")


def printed_port(port_text):
    """The number the announce lines print for a SERVER_PORT text of digits,
    possibly followed by other characters: the low 32 bits, signed."""
    digits = re.match(r"\d*", port_text).group()
    number = int(digits) if digits else 0
    number &= 0xFFFFFFFF
    return number - (1 << 32) if number >= 1 << 31 else number


def hex_upper(data):
    return data.hex().upper().encode()


def seal(settings, plaintext):
    """Ciphertext and tag of plaintext under the settings' key, IV and ADD."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # here, so that a script's --help works without it
    sealed = AESGCM(settings.key).encrypt(settings.iv, plaintext, settings.aad)
    return sealed[:-TAG_SIZE], sealed[-TAG_SIZE:]


# Server console.

def server_announce_line(shown_ip, port):
    return b"Server starting at IP: %s, Port: %d\n" % (shown_ip, port)


def server_announce(settings):
    return SERVER_STARTING_LINE + server_announce_line(shown_setting(settings.value("SERVER_IP")),
                                                       printed_port(settings.value("SERVER_PORT")))


def server_start_lines(settings):
    return (server_announce(settings)
            + b"Done with binding with IP: %s, Port: %d\n" % (
                text(settings.value("SERVER_IP")), printed_port(settings.value("SERVER_PORT")))
            + b"Listening for incoming connections...\n")


CONNECTED_PREFIX = b"Client connected at IP: "
MESSAGE_PREFIX = b"Msg from client: "


def connected_line(label):
    return CONNECTED_PREFIX + b"%s \n" % label


def received_line(message):
    return MESSAGE_PREFIX + b"%s \n" % hex_upper(message)


def response_line(reply):
    return b"Response sent to client: %s\n" % reply


def opened_line(plaintext):
    return DECRYPTED_LINE + b", decrypted message: %s\n" % plaintext.split(b"\0")[0]


def refused_peer_line(peer_ip, client_ip):
    return b"Refused connection from %s: CLIENT_IP is %s\n" % (peer_ip, client_ip)


# A passed socket refused.

def refused_kind_line(kind):
    """A passed descriptor 3 that is not what the server takes."""
    return (b"Refused descriptor 3 from the service manager: it is %s, and the server takes one IPv4 stream socket,"
            b" listening or connected\n" % kind)


def refused_count_line(count):
    """A LISTEN_FDS other than 1, given as count."""
    return (b"Refused what the service manager passed: LISTEN_FDS is %s, and the server takes one IPv4 stream socket,"
            b" listening or connected\n" % c_quoted(count))


def refused_address_line(what, local, settings_address):
    """A passed socket (what: "socket", a listener, or "connection") whose
    local (address, port) is not SERVER_IP:SERVER_PORT's."""
    verb = b"listens on" if what == "socket" else b"arrived at"
    return b"Refused the %s from the service manager: it %s %s:%d, but SERVER_IP:SERVER_PORT is %s:%d\n" % (
        what.encode(), verb, local[0].encode(), local[1], settings_address[0].encode(), settings_address[1])


# Client console.

def client_announce_line(shown_ip, port):
    return b"Connecting to server %s:%d\n" % (shown_ip, port)


def client_announce(settings):
    return client_announce_line(shown_setting(settings.value("SERVER_IP")), printed_port(settings.value("SERVER_PORT")))


SOCKET_CREATED_LINE = b"Socket created successfully\n"


def client_start_lines(settings):
    return client_announce(settings) + SOCKET_CREATED_LINE + b"Connected to server successfully\n"


def client_message_lines(settings, composed):
    """What the client prints while it seals and sends one composed text."""
    ciphertext, tag = seal(settings, composed)
    return (b"Message sent to server: %s, length: %d \n" % (composed, len(composed))
            + b"Ciphertext sent to server: %s\n" % hex_upper(ciphertext)
            + b"TAG sent to server: %s\n" % hex_upper(tag))


SHOWN_REPLY_PREFIX = b"Server's response: "


def server_response_line(reply):
    return SHOWN_REPLY_PREFIX + b"%s\n" % shown_reply(reply)


SHOWN_AUTHENTICATED = server_response_line(REPLY_AUTHENTICATED)
SHOWN_FAILED = server_response_line(REPLY_FAILED)


# Both.

def usage_refusal(name, what):
    """The two lines of a refused command line of the program called name."""
    return b"%s: %s: the settings come from .env and the environment\nTry '%s --help' for more information.\n" % (
        name, what, name)


def version_line(name, version):
    return b"%s %s\n" % (name, version)


def unwritable_output_line(name, why):
    return b"%s: cannot write to standard output: %s\n" % (name, why)


USAGE_STATUS = 2  # the status of a refused command line, in all three programs


def c_quoted(data):
    """data in double quotes, escaped as C writes it: quote and backslash,
    \\n, \\r, \\t, and \\xHH for every other byte outside printable ASCII."""
    return b'"' + escaped(data, lambda byte: 0x20 <= byte <= 0x7E and byte not in b'"\\') + b'"'


def invalid_ip_line(settings):
    return b"Invalid IPv4 address in SERVER_IP: %s\n" % c_quoted(text(settings.value("SERVER_IP")))


def no_env_line(directory):
    return b"No readable .env in %s: the settings come from the environment alone\n" % directory.encode()


def missing_line(name):
    return b"Missing setting: %s\n" % name.encode()
