#include "ports.h"

#include "env_texts.h"
#include "helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>

using namespace env_texts;

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

enum class port_holder { other, listener, closing };

// What holds a TCP port, by the system's socket tables.
port_holder holder_of(unsigned port) {
    constexpr unsigned listen_state = 0x0A;
    // FIN_WAIT1, FIN_WAIT2, TIME_WAIT, LAST_ACK and CLOSING end by themselves
    // within about a minute.
    constexpr unsigned closing_states[] = {0x04, 0x05, 0x06, 0x09, 0x0B};
    // A closing socket is remembered but the scan goes on, since a later row or the second table
    // may show a listener, which takes precedence.
    port_holder found = port_holder::other;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const file_ptr file{std::fopen(table, "re")};
        if (!file) continue;
        char row[512];
        while (std::fgets(row, sizeof row, file.get()) != nullptr) {
            // "   0: 0100007F:B03B 00000000:0000 0A ..."; the heading matches nothing.
            unsigned local_port = 0;
            unsigned state = 0;
            // Starred fields are skipped and not counted, so a full match is 2. The row above
            // gives local_port 0xB03B, which is 45115, and state 0x0A, a listener.
            if (std::sscanf(row, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &local_port, &state) != 2 ||
                local_port != port) {
                continue;
            }
            if (state == listen_state) return port_holder::listener;
            if (std::find(std::begin(closing_states), std::end(closing_states), state) != std::end(closing_states)) {
                found = port_holder::closing;
            }
        }
    }
    return found;
}

}  // namespace

port_bounds read_port_bounds() {
    port_bounds bounds;
    const file_ptr range{std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")};
    // A failed parse may have set local_low alone; resetting both avoids pairing it with a default
    // upper end.
    if (!range || std::fscanf(range.get(), "%d %d", &bounds.local_low, &bounds.local_high) != 2) bounds = {};
    const int fallback = bounds.unprivileged;
    const file_ptr start{std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")};
    if (!start || std::fscanf(start.get(), "%d", &bounds.unprivileged) != 1) bounds.unprivileged = fallback;
    return bounds;
}

// Draws from the ports below and above the outgoing range as if they were one row. With the
// defaults, first is 1024, below is 31744, above_first is 61000 and above is 4536, so chosen runs
// from 0 to 36279: 31743 gives port 32767, 31744 gives 61000 and 36279 gives 65535.
int pick_free_port(const port_bounds& bounds) {
    // At least 1, because binding port 0 would let the system choose and succeed without testing
    // anything.
    const int first = std::max(bounds.unprivileged, 1);
    const int below = std::max(bounds.local_low - first, 0);
    // Starting no lower than first keeps privileged ports out even when the outgoing range ends
    // below it.
    const int above_first = std::max(bounds.local_high + 1, first);
    const int above = std::max(65536 - above_first, 0);
    const char* why = no_port_there_text;
    if (below + above > 0) {
        std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> pick{0, below + above - 1};
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int chosen = pick(random);
            const int port = chosen < below ? first + chosen : above_first + chosen - below;
            const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (probe.get() >= 0 &&
                ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                // The probe is not handed on, so the port is found free but not reserved; another
                // process can still take it.
                return port;
            }
            // The last attempt's reason is the one reported if all 1000 fail.
            why = std::strerror(errno);
        }
    }
    std::fprintf(stderr, no_free_port_format, bounds.local_low, bounds.local_high, first, why);
    return 0;
}

void check_bind(problem_list& list, int line, const std::string& ip, unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return;
    const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return;
    }
    const int error = errno;
    const char* const name = setting_table[setting_index::server_port].name;
    if (error == EADDRNOTAVAIL) return;
    if (error == EACCES) {
        list.at(line, formatted(port_privileged_format, name, ip.c_str(), port, read_port_bounds().unprivileged));
    } else if (error != EADDRINUSE) {
        list.at(line, formatted(port_bind_failed_format, name, ip.c_str(), port, std::strerror(error)));
    } else if (const port_holder holder = holder_of(port); holder == port_holder::listener) {
        list.at(line, formatted(port_listened_format, name, ip.c_str(), port));
    } else if (holder == port_holder::closing) {
        list.at(line, formatted(port_lingering_format, name, ip.c_str(), port));
    } else {
        list.at(line, formatted(port_held_format, name, ip.c_str(), port));
    }
}

// Answers true when in doubt: for a text that is not an IPv4 address, when no socket can be made,
// and for bind errors other than EADDRNOTAVAIL. The port stays 0 from the zeroed address, so the
// system picks one and a busy or privileged port cannot affect the answer.
bool is_local_address(const std::string& ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return true;
    const fd_owner probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    return probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno != EADDRNOTAVAIL;
}
