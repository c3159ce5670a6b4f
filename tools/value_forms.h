// How a text stands in a ".env" line: blanks, quotes, a carriage return and
// "export" around it, the settings' names, and the forms of an address.
#pragma once

#include <string_view>

bool is_blank(char c);

std::string_view without_final_cr(std::string_view text);

// True when the text, without blanks and a final carriage return, starts or
// ends with a quote character.
bool starts_quoted(std::string_view text);

// What a person most likely meant by a name or value that a common dotenv
// loader would clean up: no byte-order mark, "export", quotes, blanks or CR.
std::string_view meant_text(std::string_view text);

// The row of setting_table that a name is, or -1 when it is no setting's.
int setting_of(std::string_view name);

// The setting a line without "=" starts with, as in "SERVER_IP 127.0.0.1";
// -1 when none.
int setting_at_start(std::string_view line);

bool is_ipv4(std::string_view text);

// True when a text for ADD or CLIENT_IP could not stand in a ".env" line
// as it is meant: it holds a line break, or starts or ends with a blank or a
// quote character.
bool has_value_form_problem(std::string_view text);

// True when a CLIENT_IP text looks like an address (digits and dots, an
// IPv6 address, or an IPv4 address with blanks, quotes or a carriage return
// around it) but is not a dotted IPv4 address, so the server would check no
// peer.
bool looks_like_address_but_is_not(std::string_view text);
