// Where the server's socket comes from: its own, or one that a service
// manager passed to it (socket activation, by the protocol of sd_listen_fds(3):
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, the descriptors from 3 on).
#pragma once

#include <netinet/in.h>

#include <string>

// The descriptor a passed socket arrives in.
inline constexpr int passed_fd = 3;

// What the environment the program was started with said.
struct passed_sockets {
    enum class count { none, one, other } passed = count::none;
    std::string count_text;  // LISTEN_FDS as given, when LISTEN_PID named this process
};

// Reads LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and removes them from the
// environment, whatever they say. Something is passed only when LISTEN_PID is
// this process and LISTEN_FDS is not 0. Prints nothing.
passed_sockets take_passed_sockets();

enum class socket_origin { own, passed_listener, passed_connection, refused };

// What the server serves from: its own socket (nothing passed), the passed
// listening socket or the passed connection, when it is an IPv4 stream socket
// whose local port and address are those of address (SERVER_IP 0.0.0.0 takes
// a connection that arrived at any address); or else refused, with its one
// line on standard error. Reads no byte from the socket; keeps errno as it
// was.
socket_origin check_passed_sockets(const passed_sockets& passed, const sockaddr_in& address);

// For a server that ends without serving what the service manager passed:
// on each listening socket passed, takes the connection waiting there (the
// one that made the manager start the server; none, at once, when there is
// none) and resets it, since the manager starts the server again for as long
// as a connection waits; on each connection passed, resets that. Each client
// then costs one failed start, and learns at its first send that it will not
// be served. The listeners' status flags, which the manager's copies share,
// are as they were. What was passed is descriptors 3 to 3 + N - 1 when
// LISTEN_FDS is decimal digits alone, reading as N, and descriptor 3 alone
// for any other count (a sign, a blank, a tail): what the protocol never
// writes names no descriptor past the first for sure. The first descriptor
// in that row that is not open ends it, since a manager passes them without
// gaps. Anything that is no stream socket is left alone. Prints nothing;
// keeps errno as it was.
void turn_away_passed_client(const passed_sockets& passed);
