// Ports on this machine: the system's port ranges, what holds a port (from
// /proc/net/tcp), and binding as the server would, without connecting.
#pragma once

#include "output.h"

#include <string>

// The ports the system hands to outgoing connections, from
// /proc/sys/net/ipv4/ip_local_port_range, and the first port that is not
// privileged, from ip_unprivileged_port_start; Linux's defaults where the
// files cannot be read.
struct port_bounds {
    int local_low = 32768;
    int local_high = 60999;
    int unprivileged = 1024;
};
port_bounds read_port_bounds();

// A random port that no socket of this machine holds now, on any address,
// outside the range the system hands to outgoing connections (which could
// take it before the server binds it) and at or above the first
// unprivileged port; 0 after a message on stderr.
int pick_free_port(const port_bounds& bounds);

// Does what the server does first, as this user: binds a TCP socket to the
// address and port, without SO_REUSEADDR, which the server does not set
// either, and adds to list, at line, why it could not. Nothing connects: the
// server would take a probe for its client. An address that is not this
// machine's is the client's side, and says nothing.
void check_bind(problem_list& list, int line, const std::string& ip, unsigned port);

// Whether the server could bind an address on this machine: false only when
// the system says it is none of this machine's. Binds port 0 and sends nothing.
bool is_local_address(const std::string& ip);
