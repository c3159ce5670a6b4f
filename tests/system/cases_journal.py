"""The journal as the manager gives it the server's output: each line as it
is printed, standard error's among standard output's."""

from guest_cases import (Client, case, check, install_package, journal, listening, settings_values, setup, systemctl,
                         wait_until, write_settings)

NAME = "carol"
PORT = 5400
SERVICE = f"sealed-lines-server@{NAME}.service"
VALUES = settings_values(PORT)


def conversation_entries():
    """The server's entries since its last "Client connected" line: (priority, text)."""
    entries = [entry for entry in journal("-u", SERVICE) if entry.get("SYSLOG_IDENTIFIER") == "sealed-lines-server"]
    starts = [index for index, entry in enumerate(entries) if entry["MESSAGE"].startswith("Client connected")]
    return [(entry.get("PRIORITY"), entry["MESSAGE"]) for entry in entries[starts[-1]:]] if starts else []


@setup("journal")
def start_the_service():
    install_package()
    write_settings(NAME, VALUES)
    systemctl("start", SERVICE)
    wait_until(lambda: listening(PORT), f"{SERVICE} to listen")


@case("journal.a_conversations_lines_appear_while_it_goes_on_in_the_order_printed")
def lines_as_they_come():
    client = Client(VALUES)
    try:
        for number in range(1, 3):
            client.send(f"line {number}")
            wait_until(lambda: sum(text.startswith("Response sent to client: ")
                                   for _, text in conversation_entries()) == number,
                       f"the journal to show answer {number} while the client is still connected "
                       f"(it shows: {conversation_entries()})")
            check(client.process.poll() is None, "the client ended before its input did")
    finally:
        client.close()
    texts = [text for _, text in conversation_entries()]
    # Standard output (Msg, Response) and standard error (Decryption success,
    # the decrypted line), one stream to the journal, in the order printed.
    shape = [text.split(":")[0] if ":" in text else text for text in texts if text]
    one = ["Msg from client", "Msg from client", "Decryption success", ", decrypted message", "Response sent to client"]
    check(shape[:1 + 2 * len(one)] == ["Client connected at IP"] + one + one,
          "the journal's lines are not in the order printed:\n" + "\n".join(texts))
