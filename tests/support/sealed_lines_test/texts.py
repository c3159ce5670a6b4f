"""What the two programs print and send, modelled from settings, the fixed
cipher material of the cases, and the independent cipher the peers use."""

import re

# Fixed cipher material, so every transcript is deterministic.
KEY_HEX = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4"
IV_HEX = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"
ADD_TEXT = "sealed-lines end-to-end"

SENDER_LABEL = b"Velmorante: "
TAG_SIZE = 16
REPLY_AUTHENTICATED = b"Server: Hello from server, message authenticated!\n"
REPLY_FAILED = b"Server: Hello from server, message failed authentication!\n"
EXIT_MESSAGE = b"\\exit\n"
QUIT_LINE = b"\\quit\n"
PROMPT = b"Enter message sent to the server (type \\quit to exit): "

INVALID_KEY_LINE = b"Invalid key/IV size for AES-256-GCM\n"
MISMATCH_LINE = b"TAG mismatch or invalid message\n"
SERVER_STARTING_LINE = b"Server starting...\n"
DECRYPTED_LINE = b"Decryption success\n"
TAG_RESET = b"No TAG sent to server: Connection reset by peer\n"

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

def server_announce(settings):
    return SERVER_STARTING_LINE + b"Server starting at IP: %s, Port: %d\n" % (
        shown_setting(settings.value("SERVER_IP")), printed_port(settings.value("SERVER_PORT")))


def server_start_lines(settings):
    return (server_announce(settings)
            + b"Done with binding with IP: %s, Port: %d\n" % (
                text(settings.value("SERVER_IP")), printed_port(settings.value("SERVER_PORT")))
            + b"Listening for incoming connections...\n")


def connected_line(label):
    return b"Client connected at IP: %s \n" % label


def received_line(message):
    return b"Msg from client: %s \n" % hex_upper(message)


def response_line(reply):
    return b"Response sent to client: %s\n" % reply


def opened_line(plaintext):
    return DECRYPTED_LINE + b", decrypted message: %s\n" % plaintext.split(b"\0")[0]


def refused_peer_line(peer_ip, client_ip):
    return b"Refused connection from %s: CLIENT_IP is %s\n" % (peer_ip, client_ip)


# Client console.

def client_announce(settings):
    return b"Connecting to server %s:%d\n" % (
        shown_setting(settings.value("SERVER_IP")), printed_port(settings.value("SERVER_PORT")))


def client_start_lines(settings):
    return (client_announce(settings) + b"Socket created successfully\n"
            + b"Connected to server successfully\n")


def client_message_lines(settings, composed):
    """What the client prints while it seals and sends one composed text."""
    ciphertext, tag = seal(settings, composed)
    return (b"Message sent to server: %s, length: %d \n" % (composed, len(composed))
            + b"Ciphertext sent to server: %s\n" % hex_upper(ciphertext)
            + b"TAG sent to server: %s\n" % hex_upper(tag))


def server_response_line(reply):
    return b"Server's response: %s\n" % shown_reply(reply)


SHOWN_AUTHENTICATED = server_response_line(REPLY_AUTHENTICATED)
SHOWN_FAILED = server_response_line(REPLY_FAILED)


# Both.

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
