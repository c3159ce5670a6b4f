#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/, one file
per seed, named after what it holds. The formats are described at the top of
each target's source."""

import os
import struct

KEY = b"603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4"
IV = b"F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"


def hex_seed(room, text):
    return bytes([room]) + text


HEX_DECODE = {
    "empty": hex_seed(32, b""),
    "key_64_digits": hex_seed(32, KEY),
    "key_and_carriage_return": hex_seed(32, KEY + b"\r"),
    "key_66_characters": hex_seed(32, KEY + b"00"),
    "iv_16_bytes": hex_seed(16, IV),
    "iv_too_long": hex_seed(16, IV + IV),
    "lowercase": hex_seed(32, KEY.lower()),
    "colon_at": hex_seed(1, b":@"),
    "no_room": hex_seed(0, b"0A0"),
    "three_characters": hex_seed(1, b"ABz"),
    "invalid_second_pair": hex_seed(8, b"00G1"),
    "zero_ends_text": hex_seed(4, b"AB\0CD"),
    "high_bytes": hex_seed(4, b"\x80\xff0F"),
}

ENV_READER = {
    "settings": (b"SERVER_IP=127.0.0.1\nSERVER_PORT=45123\nSECRET_KEY=" + KEY + b"\nINITIAL_VECTOR=" + IV
                 + b"\nADD=header\n"),
    "crlf": b"SERVER_PORT=1\r\nADD=x\r\n",
    "comments_and_blanks": b"# a comment\n\n  #note=x\nplain line\n=starts with equals\n",
    "second_equals": b"NAME=a=b\n",
    "empty_value": b"NAME=\n",
    "no_final_newline": b"A=1\nB=2",
    "export_and_bom": b"\xef\xbb\xbfFIRST=1\nexport NAME=x\n",
    "zero_bytes": b"NA\0ME=va\0lue\n\0=\n",
    "quotes": b"Q=\"quoted\" 'and' \\n\n",
    "long_line": b"LONG=" + b"v" * 5000 + b"\n",
    "only_newlines": b"\n\n\n",
}


def record(op, n, payload=b""):
    return bytes([op]) + struct.pack("<H", n) + payload


def step_seed(aad, *records):
    return bytes([len(aad)]) + aad + b"".join(records)


HELLO = b"Velmorante: hello\n"
RAW, SEAL, TAG, EXIT, HEAD, TAIL_AND_TAG, TAIL, MORE_RAW, MORE_CIPHERTEXT, MORE_TAG, SILENCE = range(11)
LONG = b"Velmorante: " + b"l" * 700 + b"\n"

SERVER_STEP = {
    "sealed_pair": step_seed(b"header", record(SEAL, len(HELLO), HELLO), record(TAG, 0)),
    "failed_then_sealed_pair": step_seed(b"header", record(RAW, 18, b"r" * 18), record(RAW, 16, b"t" * 16),
                                         record(SEAL, len(HELLO), HELLO), record(TAG, 16)),
    "short_tag": step_seed(b"", record(SEAL, len(HELLO), HELLO), record(TAG, 15)),
    "long_tag": step_seed(b"a", record(SEAL, len(HELLO), HELLO), record(TAG, 20, b"tail")),
    "tag_first": step_seed(b"", record(SEAL, 5, b"hello"), record(TAG, 0), record(TAG, 0), record(TAG, 0)),
    "exit_between_pair": step_seed(b"header", record(SEAL, len(HELLO), HELLO), record(EXIT, 0), record(TAG, 0)),
    "exit_up_to_zero_byte": step_seed(b"", record(EXIT, 5, b"\0junk")),
    "near_miss_exit": step_seed(b"", record(EXIT, 1, b"X"), record(TAG, 0), record(RAW, 5, b"\\exit")),
    "zero_bytes": step_seed(b"", record(SEAL, 6, b"a\0b\0c\n"), record(TAG, 0), record(RAW, 1, b"\0")),
    "largest_messages": step_seed(b"header", record(SEAL, 2048, b"L" * 2048), record(TAG, 2048, b"x" * 2032)),
    # A sealing sends its ciphertext at once; a 16-byte message then closes
    # that pair, so that the next message is in a ciphertext's place again.
    "ciphertext_and_tag_together": step_seed(b"header", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                             record(TAIL_AND_TAG, 0)),
    "ciphertext_cut_in_two": step_seed(b"header", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                       record(HEAD, 524), record(TAIL, 524), record(TAG, 0)),
    "tail_glued_to_tag": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                   record(HEAD, 524), record(TAIL_AND_TAG, 524)),
    "late_tag_then_pair": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                    record(HEAD, 697), record(TAIL, 697), record(TAG, 0),
                                    record(SEAL, len(HELLO), HELLO), record(TAG, 0)),
    "flood": step_seed(b"", *[record(RAW, 1, bytes([i])) for i in range(64)]),
    # Read on: the pieces that come close together are one message.
    "read_on_in_three_parts": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                        record(HEAD, 200), record(MORE_CIPHERTEXT, 200), record(TAG, 0)),
    "read_on_to_the_tag": step_seed(b"", record(SEAL, len(HELLO), HELLO), record(RAW, 16, b"t" * 16),
                                    record(HEAD, 9), record(MORE_CIPHERTEXT, 9), record(MORE_TAG, 0)),
    "junk_read_on_between_pieces": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                             record(HEAD, 300), record(MORE_RAW, 3, b"jjj"),
                                             record(MORE_CIPHERTEXT, 300), record(TAG, 0)),
    "junk_glued_in_front_of_the_tag": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 1, b"j"),
                                                record(MORE_TAG, 0)),
    # Where bytes cannot tell a tag from a tail, the silence after it does.
    "junk_among_the_pieces_and_before_the_tag_then_silence": step_seed(
        b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16), record(HEAD, 300),
        record(MORE_RAW, 3, b"jjj"), record(MORE_CIPHERTEXT, 300), record(RAW, 1, b"j"), record(MORE_TAG, 0),
        record(SILENCE, 0), record(SEAL, len(HELLO), HELLO), record(TAG, 0)),
    "late_tail_then_silence_then_its_tag": step_seed(b"", record(SEAL, len(LONG), LONG), record(RAW, 16, b"t" * 16),
                                                     record(HEAD, 524), record(TAIL, 524), record(SILENCE, 0),
                                                     record(TAG, 0), record(SEAL, len(HELLO), HELLO),
                                                     record(TAG, 0)),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for target, seeds in {"hex_decode": HEX_DECODE, "env_reader": ENV_READER, "server_step": SERVER_STEP}.items():
        directory = os.path.join(here, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as seed:
                seed.write(data)


if __name__ == "__main__":
    main()
