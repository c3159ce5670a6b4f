/*
 * Runs the checking, writing and key rotation of .env files on real files, ports, links and
 * owners, and compares the reports. Tests on ToolFixture work in a scratch directory with the
 * settings unset, because check_env reads both the file and the process environment; the plain
 * tests work on text and bytes in memory. Many rows start from the one clean file of clean_lines,
 * changed on a single line by clean_with, so that a report can be traced to that change. Its port
 * is claimed once for the program, since check_env also tries to bind it. Rows that need a file of
 * another owner are added only when the tests run as root.
 */
#include "env_tool.h"
#include "env_texts.h"
#include "file_safety.h"
#include "file_write.h"
#include "freed_memory.h"
#include "key_material.h"
#include "output.h"
#include "ports.h"
#include "scratch_dir.h"
#include "value_checks.h"
#include "value_forms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using socket_ptr = std::unique_ptr<fd_owner>;

// A failed socket() is not reported here. It shows in the bind, listen or connect that follows,
// whose result the callers test.
socket_ptr tcp_socket() {
    return std::make_unique<fd_owner>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The sockets passed in have no SO_REUSEADDR, so on Linux this also fails while a connection, or
// one in TIME_WAIT, still holds the port. claimed_port depends on that to choose a port with
// nothing left on it.
bool bind_to(const fd_owner& socket, const sockaddr_in& address) {
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A port below the ephemeral range that nothing holds, claimed with an
// abstract unix socket named as the end-to-end cases name theirs, so that
// tests running at the same time never pick the same one.
class claimed_port {
public:
    // Tries up to 500 random ports and leaves port_ at 0 when none could be claimed, so a user of
    // the class has to test for 0. With the usual lower bound of 32768 it draws from 10000 to
    // 32767; with a bound of 11000 or less, such as 1024, it draws from 61000 to 65535. The bound
    // stays at 32768 when the file cannot be opened.
    claimed_port() {
        int low = 32768;
        std::ifstream{"/proc/sys/net/ipv4/ip_local_port_range"} >> low;
        std::uniform_int_distribution<int> pick = low > 11000 ? std::uniform_int_distribution<int>{10000, low - 1}
                                                              : std::uniform_int_distribution<int>{61000, 65535};
        std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 500 && port_ == 0; ++attempt) {
            const int port = pick(random);
            // A new socket for each attempt. When the attempt is given up, this one closes at the
            // end of the loop body and its name is free again for other processes.
            auto claim = std::make_unique<fd_owner>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un name{};
            name.sun_family = AF_UNIX;
            // The text starts after a zero first byte, which makes the name abstract: no file
            // appears, and the name goes when the socket closes. The size passed to bind must be
            // exact, since every counted byte belongs to an abstract name. For port 23456 the text
            // has 27 characters, so the size is 2 for the family, 1 for the zero byte and 27,
            // which is 30.
            const int length =
                std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "sealed-lines-e2e-port-%d", port);
            const auto size =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(length));
            // Fails when another process, or another claimed_port in this one, holds the same
            // name.
            if (::bind(claim->get(), reinterpret_cast<const sockaddr*>(&name), size) != 0) continue;
            // The probing socket is a temporary that closes as soon as the condition has been
            // evaluated, so the port is free for the test to bind. What keeps other tests off it
            // from then on is the abstract name alone.
            if (!bind_to(*tcp_socket(), loopback(port))) continue;
            claim_ = std::move(claim);
            port_ = port;
        }
    }
    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    // Open for as long as the object lives; closing it gives the name up.
    socket_ptr claim_;
    // 0 means that no port could be claimed.
    int port_ = 0;
};

// The port of the clean file, one for the whole test program.
const claimed_port& clean_port() {
    // Made at the first call and kept until the program ends, so the clean file has the same port
    // in every test and no other claimed_port can draw it meanwhile.
    static const claimed_port port;
    return port;
}

// 64 hex digits for the 32 key bytes, and 32 below for the 16 bytes of the IV. Both are in
// uppercase, as check reports lowercase digits, and both hold letters, so that lowercase() really
// changes them. Rows cut them or add to them to get wrong lengths, such as 62 and 66 characters.
const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string iv = "0123456789ABCDEF0123456789ABCDEF";

// Moves only A to F, which is enough for hex digits: 'A' is 65 and becomes 97, 'a'. Other
// characters, quotes included, stay as they are.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    return text;
}

// The clean file, line by line: SERVER_IP, SERVER_PORT, SECRET_KEY,
// INITIAL_VECTOR, ADD on lines 1 to 5.
std::vector<std::string> clean_lines() {
    // The tests rely on this order and on there being five lines: they expect places such as
    // ".env:3: SECRET_KEY: ", index the lines directly, and use number 6 to append. A line
    // inserted here shifts all of that.
    return {"SERVER_IP=127.0.0.1", "SERVER_PORT=" + clean_port().text(), "SECRET_KEY=" + key, "INITIAL_VECTOR=" + iv,
            "ADD=sealed-lines"};
}

// The last line gets a line end too. A row that needs a file without a final newline adds that
// text after the joined lines.
std::string joined(const std::vector<std::string>& lines, const char* line_end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + line_end;
    return text;
}

// The clean file with line number (from 1) replaced by text; an empty text
// drops the line, and a number past the end appends the text.
std::string clean_with(std::size_t number, const std::string& text) {
    std::vector<std::string> lines = clean_lines();
    // Tested before the empty text, so that a number past the end never reaches erase with a
    // position outside the vector.
    if (number > lines.size()) {
        lines.push_back(text);
    } else if (text.empty()) {
        lines.erase(lines.begin() + static_cast<long>(number) - 1);
    } else {
        lines[number - 1] = text;
    }
    return joined(lines);
}

// A fresh working directory per test, with the settings unset before and
// after, and the old directory restored.
class ToolFixture : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. Without the test for port 0, the
    // clean file would hold SERVER_PORT=0 and each row that expects no problem would fail with a
    // misleading message.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_NE(clean_port().port(), 0);
        unset_settings();
    }
    // Runs after a failed test as well, so settings that a row exported do not reach the next test
    // in the same process.
    void TearDown() override { unset_settings(); }
    // The stream is a temporary, so the contents are written out and the file is closed before
    // chmod. The mode is set by chmod because the umask would alter one given at creation, and an
    // existing file would keep its old one. A failed assertion in here ends this function only,
    // not the test that called it.
    static void write_file(const std::string& contents, ::mode_t mode = 0600, const char* name = ".env") {
        std::ofstream{name, std::ios::binary | std::ios::trunc} << contents;
        ASSERT_EQ(::chmod(name, mode), 0);
    }

private:
    // Built before SetUp and destroyed after TearDown, so everything in between runs inside the
    // new directory, and relative names such as ".env" lie there.
    scratch_dir dir_{"sealed-lines-tool"};
};

// expect_lines takes place as the start of a line and says as text anywhere in it, so the two
// together pick out one report without fixing its whole wording.
struct expected_problem {
    const char* place;  // how the line starts: ".env:3: SECRET_KEY: "
    const char* says;   // a part of what it says
};

// What stands at the path of a row.
enum class made { file, nothing, folder };

// Rows are filled in by position, and the fields after want have defaults, so a row for an
// ordinary .env stops early. A row that sets only the mode must still give notes as {} to reach
// it.
struct check_row {
    const char* label;
    std::string contents;
    std::vector<std::pair<const char*, std::string>> exported;
    std::vector<expected_problem> want;
    std::vector<expected_problem> notes = {};
    ::mode_t mode = 0600;
    const char* path = ".env";
    made what = made::file;
};

// Compares the number of lines and then looks for each expected one, in whatever order they come.
// The count catches a report that nobody expected, and also a second report of the same problem.
// Two expected lines may share a place, as the two notes on absent.env do; what they say then
// tells them apart.
void expect_lines(const std::vector<std::string>& lines, const std::vector<expected_problem>& want) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_EQ(lines.size(), want.size()) << all;
    for (const expected_problem& w : want) {
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(w.place, 0) == 0 && line.find(w.says) != std::string::npos;
        });
        EXPECT_TRUE(found) << "no line " << w.place << "... " << w.says << "\n" << all;
    }
}

TEST_F(ToolFixture, CheckNamesEachProblemOnce) {
    const std::string port = clean_port().text();
    // The same values as in the clean file, so a row whose file is empty, missing or a folder
    // still has every required setting and expects no problem, at most notes.
    const std::vector<std::pair<const char*, std::string>> all_exported = {{"SERVER_IP", "127.0.0.1"},
                                                                           {"SERVER_PORT", port},
                                                                           {"SECRET_KEY", key},
                                                                           {"INITIAL_VECTOR", iv},
                                                                           {"ADD", "sealed-lines"}};
    const std::string sixty_four_a(64, 'A');
    // The port rows give both the number the programs print and the port that its low 16 bits
    // make: 70000 - 65536 = 4464, 65536 gives 0, and -1 gives 65535. The number of twenty nines is
    // past the largest long; the low 32 bits of that largest value are all ones, which as an int
    // is -1 again, and so port 65535.
    const check_row rows[] = {
        {"clean", joined(clean_lines()), {}, {}},
        {"clean, with blanks, a sign and leading zeros before the port",
         clean_with(2, "SERVER_PORT=  +0" + port),
         {},
         {}},
        {"clean, with comments and other names", "# note\n\nOTHER=x\n" + joined(clean_lines()), {}, {}},
        {"clean, with a label for CLIENT_IP", clean_with(6, "CLIENT_IP=laptop"), {}, {}},
        {"clean, with an address for CLIENT_IP", clean_with(6, "CLIENT_IP=10.1.2.3"), {}, {}},
        {"clean, with names too far from any setting",
         clean_with(6, "ADDED=x") + "SECRET=x\nSERVER_PORT_RANGE=x\nODDS=x\n",
         {},
         {}},
        {"clean, from the environment alone", "", all_exported, {}},
        {"clean, no .env and the environment complete",
         "",
         all_exported,
         {},
         {{".env: note: ", "cannot be read (No such file or directory); the programs would use the environment alone"}},
         0600,
         ".env",
         made::nothing},
        {"clean, the shell exporting the same value", joined(clean_lines()), {{"SERVER_PORT", port}}, {}},
        {"clean, a value holding \"=\", exported the same",
         clean_with(5, "ADD=seal=ed=lines"),
         {{"ADD", "seal=ed=lines"}},
         {}},

        {"lowercase key", clean_with(3, "SECRET_KEY=" + lowercase(key)), {}, {{".env:3: SECRET_KEY: ", "lowercase"}}},
        {"lowercase IV",
         clean_with(4, "INITIAL_VECTOR=" + lowercase(iv)),
         {},
         {{".env:4: INITIAL_VECTOR: ", "lowercase"}}},
        {"short key",
         clean_with(3, "SECRET_KEY=" + key.substr(0, 62)),
         {},
         {{".env:3: SECRET_KEY: ", "62 characters"}}},
        {"long key", clean_with(3, "SECRET_KEY=" + key + "00"), {}, {{".env:3: SECRET_KEY: ", "66 characters"}}},
        {"short IV",
         clean_with(4, "INITIAL_VECTOR=" + iv.substr(0, 30)),
         {},
         {{".env:4: INITIAL_VECTOR: ", "30 characters"}}},
        {"long IV", clean_with(4, "INITIAL_VECTOR=" + key), {}, {{".env:4: INITIAL_VECTOR: ", "64 characters"}}},
        {"key with a letter past F",
         clean_with(3, "SECRET_KEY=" + key.substr(0, 9) + "G" + key.substr(10)),
         {},
         {{".env:3: SECRET_KEY: ", "\"G\" at position 10"}}},
        {"key with a colon, which the programs take for a digit",
         clean_with(3, "SECRET_KEY=:" + key.substr(1)),
         {},
         {{".env:3: SECRET_KEY: ", "\":\" at position 1"}}},
        {"key with a lone extra character",
         clean_with(3, "SECRET_KEY=" + key + "Z"),
         {},
         {{".env:3: SECRET_KEY: ", "lone character \"Z\""}}},
        {"IV with a lone extra character",
         clean_with(4, "INITIAL_VECTOR=" + iv + "0"),
         {},
         {{".env:4: INITIAL_VECTOR: ", "lone character \"0\""}}},
        {"key missing", clean_with(3, ""), {}, {{".env: SECRET_KEY: ", "not set"}}},
        {"lowercase key from the environment",
         clean_with(3, ""),
         {{"SECRET_KEY", lowercase(key)}},
         {{"environment: SECRET_KEY: ", "lowercase"}}},

        {"CR after ADD", clean_with(5, "ADD=sealed-lines\r"), {}, {{".env:5: ADD: ", "carriage return"}}},
        {"CRLF line ends",
         joined(clean_lines(), "\r\n"),
         {},
         {{".env:1: SERVER_IP: ", "carriage return (CRLF line end), which stays part of it, so both programs refuse"},
          {".env:2: SERVER_PORT: ", "carriage return"},
          {".env:3: SECRET_KEY: ", "carriage return"},
          {".env:4: INITIAL_VECTOR: ", "carriage return"},
          {".env:5: ADD: ", "the associated data and the fingerprint change"}}},
        {"CR inside a value", clean_with(5, "ADD=sealed\rlines"), {}, {{".env:5: ADD: ", "holds a carriage return"}}},
        {"CR after CLIENT_IP",
         clean_with(6, "CLIENT_IP=10.1.2.3\r"),
         {},
         {{".env:6: CLIENT_IP: ", "carriage return (CRLF line end), which stays part of it, so the server takes"}}},

        {"export before the name",
         clean_with(3, "export SECRET_KEY=" + key),
         {},
         {{".env:3: SECRET_KEY: ", "\"export SECRET_KEY\""}, {".env: SECRET_KEY: ", "not set"}}},
        {"blanks around the equals sign",
         clean_with(2, "SERVER_PORT = 45123"),
         {},
         {{".env:2: SERVER_PORT: ", "\"SERVER_PORT \""}, {".env: SERVER_PORT: ", "not set"}}},
        {"quoted name",
         clean_with(1, "\"SERVER_IP\"=127.0.0.1"),
         {},
         {{".env:1: SERVER_IP: ", "\"\\\"SERVER_IP\\\"\""}, {".env: SERVER_IP: ", "not set"}}},
        {"byte-order mark before the first name",
         "\xEF\xBB\xBF" + joined(clean_lines()),
         {},
         {{".env:1: SERVER_IP: ", "\"\\xEF\\xBB\\xBFSERVER_IP\""}, {".env: SERVER_IP: ", "not set"}}},
        {"misspelt name",
         clean_with(2, "SERVER_PROT=" + port),
         {},
         {{".env:2: ", "SERVER_PROT is not a setting; did you mean SERVER_PORT?"}, {".env: SERVER_PORT: ", "not set"}}},
        {"name short of a letter",
         clean_with(3, "SECRET_KY=" + key),
         {},
         {{".env:3: ", "SECRET_KY is not a setting; did you mean SECRET_KEY?"}, {".env: SECRET_KEY: ", "not set"}}},
        {"name in lowercase",
         clean_with(5, "add=sealed-lines"),
         {},
         {{".env:5: ", "add is not a setting; did you mean ADD?"}, {".env: ADD: ", "not set"}}},
        {"name two slips away, in mixed case",
         clean_with(4, "Initial_Vectr=" + iv),
         {},
         {{".env:4: ", "Initial_Vectr is not a setting; did you mean INITIAL_VECTOR?"},
          {".env: INITIAL_VECTOR: ", "not set"}}},
        {"name close to two settings",
         clean_with(6, "SERVER_POT=x") + "SERVER_IPRT=x\n",
         {},
         {{".env:6: ", "SERVER_POT is not a setting; did you mean SERVER_PORT?"},
          {".env:7: ", "SERVER_IPRT is not a setting; did you mean SERVER_IP?"}}},
        {"misspelt name with a blank",
         clean_with(2, "SERVER_PROT =" + port),
         {},
         {{".env:2: ", "\"SERVER_PROT \" is not a setting; did you mean SERVER_PORT?"},
          {".env: SERVER_PORT: ", "not set"}}},
        {"no equals sign",
         clean_with(1, "SERVER_IP 127.0.0.1"),
         {},
         {{".env:1: SERVER_IP: ", "no \"=\""}, {".env: SERVER_IP: ", "not set"}}},
        {"quoted ADD", clean_with(5, "ADD=\"sealed-lines\""), {}, {{".env:5: ADD: ", "quotes stay part"}}},
        {"quoted key",
         clean_with(3, "SECRET_KEY=\"" + key + "\""),
         {},
         {{".env:3: SECRET_KEY: ", "quotes stay part of the value, so the programs refuse the key"}}},
        {"blank before ADD", clean_with(5, "ADD= sealed-lines"), {}, {{".env:5: ADD: ", "blank at the start"}}},
        {"blank after the key",
         clean_with(3, "SECRET_KEY=" + key + " "),
         {},
         {{".env:3: SECRET_KEY: ", "blank at the end"}}},
        {"zero byte in a value", clean_with(5, std::string("ADD=seal\0ed", 11)), {}, {{".env:5: ADD: ", "zero byte"}}},

        {"name set twice", clean_with(6, "SERVER_PORT=" + port), {}, {{".env:6: SERVER_PORT: ", "first on line 2"}}},
        {"file overriding the shell",
         joined(clean_lines()),
         {{"SERVER_PORT", "1111"}},
         {{".env:2: SERVER_PORT: ", "exported in the environment"}}},
        {"file overriding the shell, a value holding \"=\"",
         clean_with(5, "ADD=seal=ed"),
         {{"ADD", "seal"}},
         {{".env:5: ADD: ", "exported in the environment"}}},
        {"value holding \"=\" set twice", clean_with(6, "ADD=a=b"), {}, {{".env:6: ADD: ", "first on line 5"}}},

        {"short address", clean_with(1, "SERVER_IP=127.1"), {}, {{".env:1: SERVER_IP: ", "not a dotted IPv4"}}},
        {"host name", clean_with(1, "SERVER_IP=localhost"), {}, {{".env:1: SERVER_IP: ", "\"localhost\" is not"}}},
        {"port with letters after it",
         clean_with(2, "SERVER_PORT=80x"),
         {},
         {{".env:2: SERVER_PORT: ", "read only 80"}}},
        {"port without digits", clean_with(2, "SERVER_PORT=http"), {}, {{".env:2: SERVER_PORT: ", "no digits"}}},
        {"port 0", clean_with(2, "SERVER_PORT=0"), {}, {{".env:2: SERVER_PORT: ", "port 0"}}},
        {"port 65536, the first past the range",
         clean_with(2, "SERVER_PORT=65536"),
         {},
         {{".env:2: SERVER_PORT: ", "print 65536 and use port 0"}}},
        {"port above 65535",
         clean_with(2, "SERVER_PORT=70000"),
         {},
         {{".env:2: SERVER_PORT: ", "print 70000 and use port 4464"}}},
        {"negative port",
         clean_with(2, "SERVER_PORT=-1"),
         {},
         {{".env:2: SERVER_PORT: ", "print -1 and use port 65535"}}},
        {"port beyond a long",
         clean_with(2, "SERVER_PORT=99999999999999999999"),
         {},
         {{".env:2: SERVER_PORT: ", "print -1 and use port 65535"}}},
        {"CLIENT_IP out of range",
         clean_with(6, "CLIENT_IP=10.0.0.300"),
         {},
         {{".env:6: CLIENT_IP: ", "looks like an address"}}},
        {"CLIENT_IP in IPv6", clean_with(6, "CLIENT_IP=::1"), {}, {{".env:6: CLIENT_IP: ", "looks like an address"}}},

        {"readable by others", joined(clean_lines()), {}, {{".env: ", "mode 0644"}}, {}, 0644},
        {"readable by others alone", joined(clean_lines()), {}, {{".env: ", "mode 0604"}}, {}, 0604},
        {"writable by the group", joined(clean_lines()), {}, {{".env: ", "mode 0620"}}, {}, 0620},
        {"missing file, environment complete",
         "",
         all_exported,
         {},
         {{"absent.env: note: ", "cannot be read (No such file or directory)"},
          {"absent.env: note: ", "the programs read only .env in their working directory, not this file"}},
         0600,
         "absent.env",
         made::nothing},
        {"missing file, environment empty",
         "",
         {},
         {{"absent.env: SERVER_IP: ", "not set"},
          {"absent.env: SERVER_PORT: ", "not set"},
          {"absent.env: SECRET_KEY: ", "not set"},
          {"absent.env: INITIAL_VECTOR: ", "not set"},
          {"absent.env: ADD: ", "not set"}},
         {{"absent.env: note: ", "cannot be read"}, {"absent.env: note: ", "not this file"}},
         0600,
         "absent.env",
         made::nothing},
        {"a folder for the file",
         "",
         all_exported,
         {},
         {{"folder.env: note: ", "cannot be read (is a directory); the programs would use the environment alone"},
          {"folder.env: note: ", "not this file"}},
         0600,
         "folder.env",
         made::folder},
    };
    // All rows share one process and one directory, so each begins by clearing what the row before
    // may have exported or left at its path.
    for (const check_row& r : rows) {
        SCOPED_TRACE(r.label);
        unset_settings();
        for (const auto& [name, value] : r.exported) ::setenv(name, value.c_str(), 1);
        // remove_all, because the path may hold a file or a folder from an earlier row, and it
        // does not mind when nothing is there. A row with made::nothing needs the path to be
        // empty.
        fs::remove_all(r.path);
        if (r.what == made::file) write_file(r.contents, r.mode, r.path);
        if (r.what == made::folder) fs::create_directory(r.path);
        const check_report report = check_env(r.path);
        expect_lines(report.problems, r.want);
        expect_lines(report.notes, r.notes);
    }
}

// The states of the sockets on a local port, as /proc/net/tcp writes them.
std::vector<std::string> port_states(int port) {
    // One entry for each socket whose local port matches, whatever its address. The client's end
    // of a loopback connection has the port as its remote one, so it is not listed.
    std::vector<std::string> states;
    std::ifstream table{"/proc/net/tcp"};
    std::string row;
    // The first line holds the column titles.
    std::getline(table, row);
    while (std::getline(table, row)) {
        std::istringstream fields{row};
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The local field is an address and a port in hex, as in 0100007F:B043. The digits after
        // the colon are read in base 16: B043 is 45123.
        if (std::strtol(local.c_str() + local.find(':') + 1, nullptr, 16) == port) states.push_back(state);
    }
    return states;
}

// A loopback connection whose accepting end holds the port, as the server's
// does once it has its client: the listener is closed again.
struct connection {
    socket_ptr client;
    socket_ptr served;
};

// One thread can do both ends, because the kernel completes the connection as soon as the socket
// listens, before accept is called. When it returns false, out may hold a client socket with
// served still empty.
bool open_connection(int port, connection& out) {
    const sockaddr_in address = loopback(port);
    const socket_ptr listener = tcp_socket();
    out.client = tcp_socket();
    if (!bind_to(*listener, address) || ::listen(listener->get(), 1) != 0 ||
        ::connect(out.client->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // The accepted socket keeps the listener's port as its local one. The listener closes when
    // this function returns, so afterwards the port is held by the connection alone.
    out.served = std::make_unique<fd_owner>(::accept(listener->get(), nullptr, nullptr));
    return out.served->get() >= 0;
}

// Leaves the port in TIME_WAIT the way a conversation does when the server's
// side closes first. Returns whether the system shows it so within 5 s.
bool leave_in_time_wait(int port) {
    connection ended;
    if (!open_connection(port, ended)) return false;
    // The order matters: the end that closes first is the one that goes through TIME_WAIT. Closing
    // the client first would leave that state on the client's own ephemeral port, and the port
    // under test would become free.
    ended.served.reset();
    ended.client.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> states = port_states(port);
        // 06 is the kernel's code for TIME_WAIT. The whole list is compared, so the loop goes on
        // while the socket is still in a closing state before it, or while another socket is on
        // the port as well.
        if (states == std::vector<std::string>{"06"}) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ToolFixture, CheckTellsWhyTheServerCouldNotBindItsPort) {
    // What occupies the port while check_env runs; time_wait is a connection that both ends have
    // closed.
    enum class hold { nothing, listener, connection, time_wait };
    struct row {
        const char* label;
        const char* ip;
        hold how;
        const char* says;  // after "SERVER_PORT: the server cannot bind IP:PORT now: "; nullptr for no problem
    };
    const row rows[] = {
        {"free", "127.0.0.1", hold::nothing, nullptr},
        {"a socket listens on it", "127.0.0.1", hold::listener,
         "a socket listens on it already (a server started with these settings, or another program)"},
        {"a socket listens on it, the server on every address", "0.0.0.0", hold::listener,
         "a socket listens on it already (a server started with these settings, or another program)"},
        {"an open connection holds it", "127.0.0.1", hold::connection, "another socket holds it"},
        {"a closed conversation holds it", "127.0.0.1", hold::time_wait,
         "a connection from an earlier conversation still holds it; this passes within about a minute"},
        // The client's side of a two-machine setup: nothing here to bind or
        // say, whatever listens on the same port on this machine.
        {"another machine's address, a socket listening here", "192.0.2.10", hold::listener, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A port in TIME_WAIT stays so for a minute: each row has its own.
        const claimed_port port;
        ASSERT_NE(port.port(), 0);
        // This and the connection below are declared outside the conditions so that their sockets
        // stay open until check_env has looked at the port.
        socket_ptr listener;
        if (r.how == hold::listener) {
            listener = tcp_socket();
            ASSERT_TRUE(bind_to(*listener, loopback(port.port())));
            ASSERT_EQ(::listen(listener->get(), 1), 0);
        }
        connection open;
        if (r.how == hold::connection) {
            ASSERT_TRUE(open_connection(port.port(), open));
        }
        if (r.how == hold::time_wait) {
            ASSERT_TRUE(leave_in_time_wait(port.port()));
        }
        std::vector<std::string> lines = clean_lines();
        lines[0] = std::string("SERVER_IP=") + r.ip;
        lines[1] = "SERVER_PORT=" + port.text();
        write_file(joined(lines));

        std::vector<std::string> want;
        if (r.says != nullptr) {
            want.push_back(".env:2: SERVER_PORT: the server cannot bind " + std::string(r.ip) + ":" + port.text() +
                           " now: " + r.says);
        }
        // The full list is compared, so a problem of any other kind fails the row too. The notes
        // are left out: the address of another machine brings one of its own, which
        // CheckNotesWhatAServerHereCouldNotBind covers.
        EXPECT_EQ(check_env(".env").problems, want);
    }
}

// Root may bind any port, so the check runs as nobody then, in a child.
TEST_F(ToolFixture, CheckNamesAPrivilegedPort) {
    // The value stays at 1024 when the file cannot be opened. The port tested is the highest
    // privileged one, so 1023 for 1024. From 1 downwards there is nothing to test, since start - 1
    // would not be a usable port.
    int start = 1024;
    std::ifstream{"/proc/sys/net/ipv4/ip_unprivileged_port_start"} >> start;
    if (start <= 1) GTEST_SKIP() << "every port is unprivileged here";
    const std::string port = std::to_string(start - 1);
    const std::pair<const char*, std::string> settings[] = {{"SERVER_IP", "127.0.0.1"},
                                                            {"SERVER_PORT", port},
                                                            {"SECRET_KEY", key},
                                                            {"INITIAL_VECTOR", iv},
                                                            {"ADD", "sealed-lines"}};
    // Everything comes from the environment, which the child inherits, and no .env is written: the
    // scratch directory is open to its owner alone, so a file there could not be read by the child
    // once it is nobody. The expected line therefore starts with "environment: ".
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const fd_owner reader{ends[0]};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave by _exit on both ways out. Returning or calling exit could run the test
    // framework's own ending, write inherited stdio buffers a second time, or run the scratch_dir
    // destructor, which removes the directory that the parent still uses.
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // Groups go first, then the group ids, then the user ids, because a process that has given
        // up root may no longer change its groups. Setting the real, effective and saved ids
        // together leaves no way back to root, and takes away the right to bind privileged ports.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                                 ::setresuid(nobody, nobody, nobody) != 0)) {
            ::_exit(1);
        }
        std::string text;
        for (const std::string& line : check_env(".env").problems) text += line + "\n";
        // The report is far smaller than a pipe's buffer, so one write takes it whole without
        // waiting for the parent. A short count ends the child with status 1.
        const bool written = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);

    // The parent has closed its own copy of the write end by now. If it kept that open, read would
    // not return 0 once the child is gone, and the loop below would run into its time limit.
    std::string text;
    char chunk[4096];
    pollfd ready{reader.get(), POLLIN, 0};
    bool all_read = false;
    // Waits up to 5 seconds for each piece. The end of the child also wakes poll, as a hang-up,
    // and the read that follows returns 0, which sets all_read. A negative count has to leave the
    // loop before append, where the cast would turn it into a huge length.
    while (!all_read && ::poll(&ready, 1, 5000) == 1) {
        const ssize_t got = ::read(reader.get(), chunk, sizeof chunk);
        if (got < 0) break;
        all_read = got == 0;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    // A child that hangs is killed so that waitpid returns. It then counts as ended by a signal,
    // and the assertion on its status fails.
    if (!all_read) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The exact text, line end included, so this must be the only problem reported.
    EXPECT_EQ(text, "environment: SERVER_PORT: the server cannot bind 127.0.0.1:" + port +
                        " as this user: ports below " + std::to_string(start) + " are privileged\n");
}

TEST_F(ToolFixture, CheckNamesAFolderOthersCanWrite) {
    struct row {
        ::mode_t mode;
        const char* problem;  // after "the folder FOLDER ", or nullptr
        const char* note;     // the same
    };
    // The write bits decide. 0755 gives group and others none, 0770 gives the group one, and 0703
    // gives others write and search. 01777 has both write bits, but with the sticky bit the report
    // moves from the problems to the notes.
    const row rows[] = {
        {0700, nullptr, nullptr},
        {0755, nullptr, nullptr},
        {0770, "can be written by group or others (mode 0770), who could put another file in its place", nullptr},
        {0703, "can be written by group or others (mode 0703), who could put another file in its place", nullptr},
        {01777, nullptr,
         "can be written by group or others, but it is sticky (mode 1777): they cannot replace a file they do not own, "
         "though they can create one where there is none"},
    };
    write_file(joined(clean_lines()));
    const std::string folder = fs::current_path().string();
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        // Each mode leaves the owner full access, so check_env can still enter the folder and read
        // the file.
        ASSERT_EQ(::chmod(".", r.mode), 0);
        const check_report report = check_env(".env");
        // Set back directly after the check, before the comparisons, so that the scratch directory
        // does not stay open to others.
        ASSERT_EQ(::chmod(".", 0700), 0);
        std::vector<std::string> problems;
        std::vector<std::string> notes;
        if (r.problem != nullptr) {
            problems.push_back(".env: the folder " + folder + " " + r.problem + "; run: chmod go-w " + folder);
        }
        if (r.note != nullptr) notes.push_back(".env: note: the folder " + folder + " " + r.note);
        EXPECT_EQ(report.problems, problems);
        EXPECT_EQ(report.notes, notes);
    }
}

// A name on the way is shown as the programs show a setting: what a terminal
// would obey or reorder escaped, UTF-8 as it is.
TEST_F(ToolFixture, CheckShowsNamesOnTheWayEscaped) {
    const std::string here = fs::current_path().string();
    // Holds one case of each kind: a valid two-byte letter, an escape character, a control
    // character written as valid UTF-8, two lone bytes that are not UTF-8, and a character that
    // reverses the reading direction. The literal is split after \x9B because a hex escape takes
    // in every hex digit that follows, and the 2 would become part of it.
    const std::string folder =
        "Zo\xC3\xAB\x1B[2J\xC2\x9B"
        "2J\x9B\xE9\xE2\x80\xAE";
    const std::string folder_shown =
        "Zo\xC3\xAB"
        R"(\x1B[2J\xC2\x9B2J\x9B\xE9\u202E)";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::string path = folder + "/.env";
    // Mode 0644 brings a problem about the file besides the one about the folder, so the escaped
    // name is checked at the start of both lines and inside both suggested commands.
    write_file(joined(clean_lines()), 0644, path.c_str());
    const check_report report = check_env(path.c_str());
    const std::string place = folder_shown + "/.env: ";
    EXPECT_EQ(report.problems,
              (std::vector<std::string>{
                  place + "group or others may read or change it (mode 0644); run: chmod 600 " + folder_shown + "/.env",
                  place + "the folder " + here + "/" + folder_shown +
                      " can be written by group or others (mode 0777), who could put another file in its place; run: "
                      "chmod go-w " +
                      here + "/" + folder_shown}));
    fs::remove_all(folder);
}

// The file as the programs open it: every link followed, and every folder
// on the way to the name given and to each link's target examined up to the
// root, as a careful daemon does before it trusts a key file.
// Whether the system refuses to follow a link in a sticky folder that
// anyone may write, unless the follower or the folder owns the link
// (fs.protected_symlinks is 1). Read, never set: the test takes the machine
// as it is.
bool protected_symlinks() {
    // When the file is missing or cannot be read, the answer is false, the same as for a setting
    // of 0.
    std::ifstream setting{"/proc/sys/fs/protected_symlinks"};
    int value = 0;
    return setting >> value && value != 0;
}

TEST_F(ToolFixture, CheckFollowsEveryLinkAndFolderOnTheWay) {
    constexpr uid_t nobody = 65534;
    const std::string here = fs::current_path().string();
    // Builds the whole problem line for a folder given relative to the scratch directory. The mode
    // is passed as text in the form of the report, with its leading zero.
    const auto folder_open = [&](const std::string& folder, const char* mode) {
        return ".env: the folder " + here + "/" + folder + " can be written by group or others (mode " + mode +
               "), who could put another file in its place; run: chmod go-w " + here + "/" + folder;
    };
    // One layout of folders, a file and links, with the reports it must bring. The three flags
    // change the owner of the last folder, the file or the last link, and are set only in rows
    // added for root.
    struct row {
        const char* label;
        std::vector<std::pair<std::string, ::mode_t>> folders;   // made in order, with their modes
        std::string file;                                        // where the file really lies
        std::vector<std::pair<std::string, std::string>> links;  // link, target; the first is .env
        std::vector<std::string> problems;
        std::vector<std::string> notes = {};
        bool foreign_folder = false;  // the last folder belongs to nobody
        bool foreign_file = false;    // the file belongs to nobody
        bool foreign_link = false;    // the last link belongs to nobody
    };
    // When several folders are at fault, only the first one from the root down is expected: up,
    // not up/in. A folder that a target enters and leaves again by ".." is not expected at all, so
    // open/../safe/real.env brings nothing although open has mode 0777. Relative targets start
    // from the folder of the link itself, which is why links/link leads to ../open/real.env.
    std::vector<row> rows = {
        {"a link into a folder anyone may write",
         {{"open", 0777}},
         "open/real.env",
         {{".env", "open/real.env"}},
         {folder_open("open", "0777")}},
        {"a link to a link into it",
         {{"open", 0777}, {"links", 0700}},
         "open/real.env",
         {{".env", "links/link"}, {"links/link", "../open/real.env"}},
         {folder_open("open", "0777")}},
        {"a link by an absolute path",
         {{"open", 0770}},
         "open/real.env",
         {{".env", here + "/open/real.env"}},
         {folder_open("open", "0770")}},
        {"the first folder at fault is named",
         {{"up", 0777}, {"up/in", 0777}},
         "up/in/real.env",
         {{".env", "up/in/real.env"}},
         {folder_open("up", "0777")}},
        {"an open folder above a safe one",
         {{"up", 0703}, {"up/in", 0700}},
         "up/in/real.env",
         {{".env", "up/in/real.env"}},
         {folder_open("up", "0703")}},
        {"a link into a safe folder", {{"safe", 0700}}, "safe/real.env", {{".env", "safe/real.env"}}, {}},
        {"a link out of a folder that is left again",
         {{"safe", 0755}, {"open", 0777}},
         "safe/real.env",
         {{".env", "open/../safe/real.env"}},
         {}},
        {"a link into a sticky folder",
         {{"shared", 01777}},
         "shared/real.env",
         {{".env", "shared/real.env"}},
         {},
         {".env: note: the folder " + here +
          "/shared can be written by group or others, but it is sticky (mode 1777): they cannot replace a file "
          "they do not own, though they can create one where there is none"}},
    };
    // The system follows up to 40 links on the way: so does check, and it
    // still examines the folder that the 40th leads into.
    row forty{"a chain of exactly 40 links", {{"open", 0777}, {"chain", 0700}}, "open/real.env", {}, {}};
    // .env is the first link and chain/1 the second, so chain/39 is the 40th.
    forty.links.emplace_back(".env", "chain/1");
    // Links 1 to 38 in chain each point to the next. The target is the bare number because it is
    // resolved inside chain.
    for (int i = 1; i < 39; ++i) forty.links.emplace_back("chain/" + std::to_string(i), std::to_string(i + 1));
    forty.links.emplace_back("chain/39", "../open/real.env");
    forty.problems.push_back(folder_open("open", "0777"));
    rows.push_back(forty);
    // Giving a file to another user takes root. The expected texts below also need uid 65534 to
    // bear the name nobody on this machine.
    if (::geteuid() == 0) {
        rows.push_back({"a folder of another user",
                        {{"theirs", 0755}},
                        "theirs/real.env",
                        {{".env", "theirs/real.env"}},
                        {".env: the folder " + here +
                         "/theirs belongs to user nobody (uid 65534), neither root nor this user, who could put "
                         "another file in its place"},
                        {},
                        true});
        rows.push_back(
            {"a file of another user",
             {{"safe", 0700}},
             "safe/real.env",
             {{".env", "safe/real.env"}},
             {".env: it belongs to user nobody (uid 65534), neither root nor this user, who could change it"},
             {},
             false,
             true});
        // Sticky or not, the folder lets the link's owner replace the link.
        row foreign_link{"a link of another user in a sticky folder",
                         {{"shared", 01777}, {"safe", 0700}},
                         "safe/real.env",
                         {{".env", "shared/link"}, {"shared/link", "../safe/real.env"}},
                         {".env: the link " + here +
                          "/shared/link belongs to user nobody (uid 65534), neither root nor this user, who could "
                          "point it at another file"},
                         {},
                         false,
                         false,
                         true};
        // Where the system protects such links (fs.protected_symlinks is 1,
        // as systemd sets it), it follows none in a sticky folder that
        // anyone may write unless the follower or the folder owns it: the
        // file cannot be read, by check as by the programs, and check still
        // names the link, and then every setting the environment lacks.
        if (protected_symlinks()) {
            foreign_link.notes.push_back(
                ".env: note: cannot be read (Permission denied); the programs would use the environment alone");
            // These follow the problem about the link, in the order of the clean file. The lists
            // are compared as a whole, so the order counts.
            for (const char* name : {"SERVER_IP", "SERVER_PORT", "SECRET_KEY", "INITIAL_VECTOR", "ADD"}) {
                foreign_link.problems.push_back(std::string(".env: ") + name +
                                                ": not set, neither in this file nor in the environment");
            }
        }
        rows.push_back(foreign_link);
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Parents stand before the folders inside them. The mode is set by chmod because the umask
        // would take the write bits from a folder just made.
        for (const auto& [folder, mode] : r.folders) {
            ASSERT_TRUE(fs::create_directory(folder));
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        }
        write_file(joined(clean_lines()), 0600, r.file.c_str());
        // The target may be missing when a link is made, so .env can come before the links it
        // leads through.
        for (const auto& [link, target] : r.links) fs::create_symlink(target, link);
        if (r.foreign_folder) {
            ASSERT_EQ(::chown(r.folders.back().first.c_str(), nobody, nobody), 0);
        }
        if (r.foreign_file) {
            ASSERT_EQ(::chown(r.file.c_str(), nobody, nobody), 0);
        }
        // lchown changes the link itself; chown would follow it and give the file to the other
        // user.
        if (r.foreign_link) {
            ASSERT_EQ(::lchown(r.links.back().first.c_str(), nobody, nobody), 0);
        }
        const check_report report = check_env(".env");
        EXPECT_EQ(report.problems, r.problems);
        EXPECT_EQ(report.notes, r.notes);
        // remove takes the link away and not what it points to. Folders go in reverse, inner ones
        // first. Later rows use the same names, and create_directory returns false for a folder
        // that exists, which would fail the assertion above.
        for (const auto& [link, target] : r.links) fs::remove(link);
        for (auto folder = r.folders.rbegin(); folder != r.folders.rend(); ++folder) fs::remove_all(folder->first);
    }
}

// Notes on what a server here could not do with the settings: bind a port
// below the first unprivileged one as the packaged service (check as root
// binds it), or bind an address of no interface (a client's .env is right).
TEST_F(ToolFixture, CheckNotesWhatAServerHereCouldNotBind) {
    const int start = read_port_bounds().unprivileged;
    const bool root = ::geteuid() == 0;
    struct row {
        std::string ip;
        std::string port;
        std::vector<std::string> notes;
    };
    std::vector<row> rows = {
        {"127.0.0.1", clean_port().text(), {}},
        {"0.0.0.0", clean_port().text(), {}},
        {"127.0.0.2", clean_port().text(), {}},
        {"192.0.2.10",
         clean_port().text(),
         {".env: note: SERVER_IP: 192.0.2.10 is not an address of this machine: right for a client, but a server "
          "here could not bind it"}},
    };
    // The rows for root test both sides of the boundary: with a start of 1024, port 1024 brings
    // only the note about the address, and 1023 brings the one about the port as well. They use
    // the address of another machine, so it makes no difference whether something on this one
    // holds those ports.
    if (root) {
        // The first unprivileged port is one the packaged service binds.
        rows.push_back({"192.0.2.10",
                        std::to_string(start),
                        {".env: note: SERVER_IP: 192.0.2.10 is not an address of this machine: right for a client, but "
                         "a server here could not bind it"}});
    }
    // With a start of 1 or less there is no port below it to put in the file.
    if (root && start > 1) {
        const std::string below = std::to_string(start - 1);
        rows.push_back({"192.0.2.10",
                        below,
                        {".env: note: SERVER_IP: 192.0.2.10 is not an address of this machine: right for a client, but "
                         "a server here could not bind it",
                         ".env: note: SERVER_PORT: port " + below + " is below " + std::to_string(start) +
                             ", the first unprivileged port: root may bind it, but the packaged service, which runs "
                             "unprivileged, cannot"}});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.ip + ":" + r.port);
        std::vector<std::string> lines = clean_lines();
        lines[0] = "SERVER_IP=" + r.ip;
        lines[1] = "SERVER_PORT=" + r.port;
        write_file(joined(lines));
        const check_report report = check_env(".env");
        EXPECT_EQ(report.problems, std::vector<std::string>{});
        EXPECT_EQ(report.notes, r.notes);
    }
}

TEST_F(ToolFixture, CheckNotesAFileTheProgramsDoNotRead) {
    write_file(joined(clean_lines()));
    write_file(joined(clean_lines()), 0600, "other.env");
    fs::create_symlink(".env", "link.env");
    // Kept in a variable because the rows store only a pointer to its characters.
    const std::string absolute = (fs::current_path() / ".env").string();
    // The note depends on which file the path leads to and not on how it is written: "./.env", the
    // absolute path and a link to .env all count as the programs' own file. other.env has the same
    // contents and still gets the note.
    const std::pair<const char*, bool> rows[] = {
        {".env", false}, {"./.env", false}, {absolute.c_str(), false}, {"link.env", false}, {"other.env", true},
    };
    for (const auto& [path, noted] : rows) {
        SCOPED_TRACE(path);
        const check_report report = check_env(path);
        EXPECT_EQ(report.problems, std::vector<std::string>{});
        std::vector<std::string> notes;
        if (noted)
            notes.push_back(std::string(path) +
                            ": note: the programs read only .env in their working directory, not this file (the "
                            "service unit hands its file over as that .env)");
        EXPECT_EQ(report.notes, notes);
    }
}

// One sound file, then one fault at a time: a key in lowercase, and an IV of 30 characters, since
// substr(2) drops two of its 32.
TEST_F(ToolFixture, FingerprintOnlyWhenKeyAndIvAreSound) {
    write_file(joined(clean_lines()));
    EXPECT_FALSE(check_env(".env").fingerprint.empty());
    write_file(clean_with(3, "SECRET_KEY=" + lowercase(key)));
    EXPECT_TRUE(check_env(".env").fingerprint.empty());
    write_file(clean_with(4, "INITIAL_VECTOR=" + iv.substr(2)));
    EXPECT_TRUE(check_env(".env").fingerprint.empty());
}

// No fingerprint when a setting it covers is missing or refused, and check
// says why; what the programs accept as it is keeps its fingerprint.
TEST_F(ToolFixture, SaysWhyThereIsNoFingerprint) {
    struct row {
        const char* label;
        std::string contents;
        const char* why;  // nullptr: a fingerprint
    };
    // An ADD that is present but empty still counts as set. The CRLF file keeps its fingerprint
    // because the carriage return is a lone character after 64 good digits, which check reports
    // but the programs accept. Only one reason is given: with both the key and ADD missing, it is
    // the key.
    const row rows[] = {
        {"clean", joined(clean_lines()), nullptr},
        {"CRLF: an ADD that ends in a carriage return", joined(clean_lines(), "\r\n"), nullptr},
        {"an empty ADD", clean_with(5, "ADD="), nullptr},
        {"ADD unset", clean_with(5, ""), "ADD is not set"},
        {"no key", clean_with(3, ""), "SECRET_KEY is not set"},
        {"no key and no ADD", joined({clean_lines()[0], clean_lines()[1], "INITIAL_VECTOR=" + iv}),
         "SECRET_KEY is not set"},
        {"a lowercase key", clean_with(3, "SECRET_KEY=" + lowercase(key)), "the programs would refuse SECRET_KEY"},
        {"a short IV", clean_with(4, "INITIAL_VECTOR=" + iv.substr(2)), "the programs would refuse INITIAL_VECTOR"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(r.contents);
        const check_report report = check_env(".env");
        EXPECT_EQ(report.fingerprint.empty(), r.why != nullptr);
        EXPECT_EQ(report.no_fingerprint, r.why != nullptr ? r.why : "");
    }
}

// check reads a file as the programs' start-up does: its fingerprint is
// that of the key, IV and ADD that load_channel_settings puts in place.
TEST_F(ToolFixture, CheckSeesWhatTheProgramsSee) {
    // Each file has something the two readers could take differently: carriage returns, a name
    // that begins with "export", a second line for ADD or for the IV, a lone character after the
    // key, a last line without newline, and a zero byte inside ADD. The length of 14 is given
    // because a plain literal would end at that zero: 9 characters, the zero, and 4 more.
    const std::string files[] = {
        joined(clean_lines()),
        joined(clean_lines(), "\r\n"),
        "export ADD=ignored\n" + clean_with(6, "ADD=later line wins"),
        clean_with(3, "SECRET_KEY=" + key + "Z") + "INITIAL_VECTOR=" + std::string(32, '9') + "\nlast=no newline",
        clean_with(5, std::string("ADD=up to\0here", 14)),
    };
    for (const std::string& contents : files) {
        SCOPED_TRACE(contents);
        // Each file starts from the same environment, with nothing left of the one before and an
        // exported ADD that the file's own ADD has to replace.
        unset_settings();
        ::setenv("ADD", "from the shell", 1);
        write_file(contents);
        // Taken before load_channel_settings runs, so check sees only the environment prepared
        // above and not what the loader leaves behind.
        const std::string seen_by_check = check_env(".env").fingerprint;
        ASSERT_FALSE(seen_by_check.empty());

        channel_settings settings;
        const key_iv_results decoded = load_channel_settings(settings);
        // Full lengths show that the loader decoded both texts. Otherwise the fingerprint below
        // would be computed from buffers that were not filled.
        ASSERT_EQ(decoded.key, key_size);
        ASSERT_EQ(decoded.iv, iv_size);
        EXPECT_EQ(seen_by_check, material_fingerprint(settings.key, settings.iv, settings.aad));
        ::unsetenv("last");
        ::unsetenv("export ADD");
    }
}

// check finds no problem in a file new writes: a required setting that new
// leaves out, or writes in a form check refuses, fails here.
TEST_F(ToolFixture, CheckFindsNoProblemInWhatNewWrites) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. A null pointer means that no CLIENT_IP was asked for.
    for (const char* client_ip : {static_cast<const char*>(nullptr), "127.0.0.2", "laptop"}) {
        SCOPED_TRACE(client_ip != nullptr ? client_ip : "no CLIENT_IP");
        new_options options;
        options.client_ip = client_ip;
        // The claimed port is passed in, so the check of whether the server could bind it finds
        // nothing to report.
        const std::string text = env_file_text(options, clean_port().port(), key, iv);
        write_file(text);
        const check_report report = check_env(".env");
        EXPECT_EQ(report.problems, std::vector<std::string>{}) << text;
        EXPECT_FALSE(report.fingerprint.empty()) << report.no_fingerprint;
        EXPECT_EQ(text.find("CLIENT_IP=") != std::string::npos, client_ip != nullptr) << text;
    }
}

TEST(ReadNumberedLines, SplitsAsTheProgramsLoaderDoes) {
    using namespace std::string_literals;
    // Eight lines, with a blank one, a comment, one without "=", one with two of them, a zero byte
    // in a name, and a last line of 10002 characters without newline, which would show a reader
    // that cuts long lines. The s suffix keeps the text after the zero byte.
    const std::string contents =
        "A=1\n\n# c=2\r\n  B = x \nno equals\nC=a=b\r\nD\0E=zero\nF="s + std::string(10000, 'v');
    const std::vector<env_assignment> loader = parse_env_text(contents);
    const std::vector<numbered_line> lines = read_numbered_lines(contents);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5].number, 6);
    EXPECT_EQ(lines[5].text, "C=a=b\r");

    // read_numbered_lines keeps the lines that set nothing, so that numbers match the file, while
    // the loader returns assignments alone. Passing each line through parse_env_line drops the
    // others, and what is left must equal the loader's list in order.
    std::vector<env_assignment> parsed;
    for (const numbered_line& line : lines) {
        env_assignment assignment;
        if (parse_env_line(line.text, assignment)) parsed.push_back(assignment);
    }
    ASSERT_EQ(parsed.size(), loader.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].name, loader[i].name);
        EXPECT_EQ(parsed[i].value, loader[i].value);
    }
}

TEST(MaterialFingerprint, IsTheStartOfSha256InGroups) {
    // FIPS 180-2, appendix B.2: SHA-256 of this 56-byte text begins 248D6A61D20638B8.
    const char message[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The 56 bytes are dealt out in the order in which they are hashed: 32 as the key, 16 as the
    // IV and the last 8 as ADD. The published digest can only come out if the three are joined
    // directly, with no separator or length between them. The fingerprint is its first 8 bytes, 16
    // digits in groups of four.
    unsigned char k[key_size];
    unsigned char v[iv_size];
    std::memcpy(k, message, key_size);
    std::memcpy(v, message + key_size, iv_size);
    EXPECT_EQ(material_fingerprint(k, v, message + key_size + iv_size), "248D-6A61-D206-38B8");
}

TEST(MaterialFingerprint, ChangesWithEveryPart) {
    unsigned char k[key_size] = {};
    unsigned char v[iv_size] = {};
    const std::string base = material_fingerprint(k, v, "ADD");
    // Equal input must give an equal result, or the differences below would prove nothing.
    EXPECT_EQ(material_fingerprint(k, v, "ADD"), base);
    // One bit in the last byte of the key, then one in the first byte of the IV. Each is put back
    // before the next change, so every comparison with base differs in one part only.
    k[31] = 1;
    EXPECT_NE(material_fingerprint(k, v, "ADD"), base);
    k[31] = 0;
    v[0] = 0x80;
    EXPECT_NE(material_fingerprint(k, v, "ADD"), base);
    v[0] = 0;
    EXPECT_NE(material_fingerprint(k, v, "ADD\r"), base);
}

// K and V stand for the new key and IV texts in the rows' expected texts.
TEST(RotatedText, ChangesTheKeyAndIvValuesAlone) {
    using namespace std::string_literals;
    // The two line numbers are set only when a name occurs more than once, and are 0 otherwise.
    struct row {
        const char* label;
        std::string contents;
        std::string want;  // with K and V for the new texts; empty on a fault
        rotation_fault fault = rotation_fault::none;
        int lines[2] = {};
        const char* add = nullptr;  // the ADD value the fingerprint covers, when set
    };
    const std::string k = key;
    const std::string v = iv;
    std::vector<std::string> rotated_lines = clean_lines();
    rotated_lines[2] = "SECRET_KEY=K";
    rotated_lines[3] = "INITIAL_VECTOR=V";
    // A value runs to the line's end, but a carriage return there belongs to the line end and
    // stays, while quotes and blanks are replaced with the value. A missing key is named before a
    // missing IV, so an empty file gives no_key. Of three key lines on 1, 4 and 5, only the first
    // two are given. Names that differ by "export ", "#" or a leading blank are other names, and
    // their lines stay.
    const row rows[] = {
        {"the clean file", joined(clean_lines()), joined(rotated_lines), rotation_fault::none, {}, "sealed-lines"},
        {"comments, unknown lines, CRLF ends and a last line without newline",
         "# keys of the link\r\nSECRET_KEY=" + k + "\r\nPATH_HINT = x \n\nINITIAL_VECTOR=" + v + "\r\nno equals\n#end",
         "# keys of the link\r\nSECRET_KEY=K\r\nPATH_HINT = x \n\nINITIAL_VECTOR=V\r\nno equals\n#end"},
        {"the IV first, the key on the last line without newline",
         "ADD=a=b\nINITIAL_VECTOR=" + v + "\nSECRET_KEY=" + k,
         "ADD=a=b\nINITIAL_VECTOR=V\nSECRET_KEY=K",
         rotation_fault::none,
         {},
         "a=b"},
        {"values the programs refuse are replaced whole", "SECRET_KEY=\"" + lowercase(k) + "\" \nINITIAL_VECTOR=\r\n",
         "SECRET_KEY=K\nINITIAL_VECTOR=V\r\n"},
        {"a zero byte after the name, as setenv sees it", "SECRET_KEY\0x=1\nINITIAL_VECTOR=2\n"s,
         "SECRET_KEY\0x=K\nINITIAL_VECTOR=V\n"s},
        {"lines that set nothing stay",
         "export SECRET_KEY=1\n#SECRET_KEY=2\n SECRET_KEY=3\nSECRET_KEY=4\nINITIAL_VECTOR=5\n",
         "export SECRET_KEY=1\n#SECRET_KEY=2\n SECRET_KEY=3\nSECRET_KEY=K\nINITIAL_VECTOR=V\n"},
        {"no key", "INITIAL_VECTOR=" + v + "\n", "", rotation_fault::no_key},
        {"no IV", "SECRET_KEY=" + k + "\n", "", rotation_fault::no_iv},
        {"an empty file", "", "", rotation_fault::no_key},
        {"the key twice",
         "SECRET_KEY=1\nINITIAL_VECTOR=2\n\nSECRET_KEY=3\nSECRET_KEY=4\n",
         "",
         rotation_fault::several_keys,
         {1, 4}},
        {"the IV twice", "INITIAL_VECTOR=2\nSECRET_KEY=1\nINITIAL_VECTOR=2\n", "", rotation_fault::several_ivs, {1, 3}},
        {"the key exactly twice, the IV once",
         "SECRET_KEY=1\nINITIAL_VECTOR=2\nSECRET_KEY=3\n",
         "",
         rotation_fault::several_keys,
         {1, 3}},
    };
    const std::string new_key(64, 'A');
    const std::string new_iv(32, 'B');
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const rotation result = rotated_text(r.contents, new_key, new_iv);
        EXPECT_EQ(result.fault, r.fault);
        EXPECT_EQ(result.lines[0], r.lines[0]);
        EXPECT_EQ(result.lines[1], r.lines[1]);
        std::string want = r.want;
        // Only the letter after "=" is replaced. The new texts consist of A and B alone, so
        // putting in the key cannot create a false "=V" for the next step. On a fault the expected
        // text is empty, no marker is found, and the result must be empty too.
        if (const auto at = want.find("=K"); at != std::string::npos) want.replace(at + 1, 1, new_key);
        if (const auto at = want.find("=V"); at != std::string::npos) want.replace(at + 1, 1, new_iv);
        EXPECT_EQ(result.text, want);
        EXPECT_EQ(result.add_set, r.add != nullptr);
        EXPECT_EQ(result.add, r.add != nullptr ? r.add : "");
    }
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty text, which then differs
// from the contents the tests expect.
std::string file_text(const char* path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The file a link leads to gets the new text under its own mode and owner,
// by a rename: the link stays, and nothing else is left in the folder.
TEST_F(ToolFixture, RotateKeepsModeOwnerAndLink) {
    constexpr gid_t nogroup = 65534;
    const bool root = ::geteuid() == 0;
    ASSERT_TRUE(fs::create_directory("keys"));
    // The comment ends in CRLF and the last line has no newline, so a rewrite that made line ends
    // uniform would show.
    const std::string contents = "# ours\r\n" + joined(clean_lines()) + "LAST=no newline";
    // With mode 0400 an ordinary user cannot write into the file itself. Replacing it by a rename
    // needs write access to the folder only.
    write_file(contents, 0400, "keys/real.env");
    // As root the group is made to differ from the process's own, so that a new file which merely
    // took the group of its maker would be noticed.
    if (root) {
        ASSERT_EQ(::chown("keys/real.env", 0, nogroup), 0);
    }
    fs::create_symlink("keys/real.env", ".env");
    struct stat before {};
    ASSERT_EQ(::stat(".env", &before), 0);
    const std::string old_fingerprint = check_env(".env").fingerprint;

    ASSERT_EQ(run_rotate(".env"), 0);
    struct stat after {};
    ASSERT_EQ(::stat(".env", &after), 0);
    EXPECT_TRUE(fs::is_symlink(".env"));
    // stat follows the link, so a different inode shows that the file in keys was replaced and not
    // written over.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0400u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, root ? nogroup : before.st_gid);
    // Counts the entries in the folder: the new file is the only one, so no temporary file was
    // left.
    EXPECT_EQ(std::distance(fs::directory_iterator("keys"), fs::directory_iterator()), 1);

    const std::string text = file_text(".env");
    // Rotating the new text back to the old key and IV must give the original byte for byte, which
    // proves that nothing but the two values changed. The sizes agree because the new values are
    // as long as the old ones.
    const rotation back = rotated_text(text, key, iv);
    EXPECT_EQ(back.text, contents);
    EXPECT_EQ(text.size(), contents.size());
    const check_report report = check_env(".env");
    EXPECT_FALSE(report.fingerprint.empty());
    EXPECT_NE(report.fingerprint, old_fingerprint);
}

// Whatever check reports about the file's own safety stops a rotation, and
// the file stays as it was, byte for byte.
TEST_F(ToolFixture, RotateRefusesAFileCheckFindsUnsafe) {
    constexpr uid_t nobody = 65534;
    struct row {
        const char* label;
        ::mode_t file_mode;
        ::mode_t folder_mode;
        bool foreign_file;
    };
    // One fault in each row, on the file or on its folder, with everything else in order: 0640
    // lets the group read, and 0602 lets others write.
    std::vector<row> rows = {
        {"group may read it", 0640, 0700, false},
        {"others may change it", 0602, 0700, false},
        {"others may write its folder", 0600, 0777, false},
    };
    if (::geteuid() == 0) rows.push_back({"another user owns it", 0600, 0700, true});
    const std::string contents = joined(clean_lines());
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(fs::create_directory("in"));
        write_file(contents, r.file_mode, "in/.env");
        if (r.foreign_file) {
            ASSERT_EQ(::chown("in/.env", nobody, nobody), 0);
        }
        ASSERT_EQ(::chmod("in", r.folder_mode), 0);
        // Makes sure that the fault is really seen. Without this, run_rotate might return 1 for
        // some other reason and the row would still pass.
        EXPECT_FALSE(file_safety_problems("in/.env", read_env_file("in/.env")).empty());
        EXPECT_EQ(run_rotate("in/.env"), 1);
        EXPECT_EQ(file_text("in/.env"), contents);
        // The refusal must also leave no temporary file in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator("in"), fs::directory_iterator()), 1);
        fs::remove_all("in");
    }
}

// rotate gives back no buffer that held a line of the key, old or new, nor
// the old key's value alone.
TEST_F(ToolFixture, RotateGivesNoCopyOfEitherKeyBack) {
    // The new key is random and unknown to the test, so "SECRET_KEY=" stands in for it: that text
    // is in the line of either key. The second round looks for the old key's digits by themselves.
    for (const std::string& text : {std::string("SECRET_KEY="), key}) {
        SCOPED_TRACE(text);
        write_file(joined(clean_lines()));
        // Starts only after the file is written, because the strings that built it held the key
        // and were freed at the end of that statement; they would be counted otherwise.
        const freed_memory_watch watch{text};
        ASSERT_EQ(run_rotate(".env"), 0);
        // Shows that the replaced operator delete was in use during the rotation. With no block
        // looked through, a count of 0 below would mean nothing.
        EXPECT_GT(watch.freed(), 0u);
        EXPECT_EQ(watch.found(), 0u);
    }
}

// A file locked by another open of it, as another rotate holds it, is left
// as it is, also when rotate reaches it through a link.
TEST_F(ToolFixture, RotateLeavesALockedFile) {
    const std::string contents = joined(clean_lines());
    write_file(contents, 0600, "real.env");
    fs::create_symlink("real.env", ".env");
    // A flock lock belongs to the open file and not to the process, so this second open conflicts
    // with the one run_rotate makes, although both happen in the same process.
    const fd_owner other{::open("real.env", O_RDONLY | O_CLOEXEC)};
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(run_rotate(".env"), 1);
    EXPECT_EQ(file_text("real.env"), contents);
    // Two entries are expected: real.env and the link.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
    // After the lock is released the same call succeeds, so the lock was what stopped it before.
    ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
    EXPECT_EQ(run_rotate(".env"), 0);
    EXPECT_NE(file_text("real.env"), contents);
}

// The last look before the rename: the same file at the path, with the same
// bytes, mode and owner, and nothing else.
TEST_F(ToolFixture, StillAsReadSeesEveryChange) {
    // The changes are lambdas without captures, held as function pointers. An assertion that fails
    // inside one ends only that lambda.
    struct row {
        const char* label;
        void (*change)();
        bool still;
    };
    const row rows[] = {
        {"nothing changed", [] {}, true},
        {"a line appended",
         [] {
             std::ofstream{".env", std::ios::binary | std::ios::app} << "OWN=1\n";
         },
         false},
        {"a byte changed, the size kept",
         [] {
             // Opening for both reading and writing does not cut the file. The first byte, the S
             // of SERVER_IP, becomes X, so only the contents can give the change away.
             std::fstream file{".env", std::ios::binary | std::ios::in | std::ios::out};
             file.seekp(0);
             file << 'X';
         },
         false},
        {"cut short", [] { ASSERT_EQ(::truncate(".env", 5), 0); }, false},
        {"replaced by a rename, the same bytes",
         [] {
             // The copy has the same bytes, mode and owner, so only the identity of the file at
             // the path differs.
             fs::copy_file(".env", "copy.env");
             fs::rename("copy.env", ".env");
         },
         false},
        {"another mode", [] { ASSERT_EQ(::chmod(".env", 0400), 0); }, false},
    };
    // The padding makes the file more than 10000 bytes long, so comparing it involves more than a
    // short first block.
    const std::string contents = joined(clean_lines()) + std::string(10000, '#') + "\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(contents);
        // Opened before the change, so after the rename this still refers to the old file while
        // the path leads to the new one.
        const fd_owner fd{::open(".env", O_RDONLY | O_CLOEXEC)};
        struct stat status {};
        ASSERT_EQ(::fstat(fd.get(), &status), 0);
        // The mask leaves the permission bits and drops the file type, so a regular file's 0100600
        // becomes 0600.
        const file_form form{static_cast<::mode_t>(status.st_mode & 07777), true, status.st_uid, status.st_gid};
        r.change();
        EXPECT_EQ(still_as_read(fd.get(), ".env", contents, form), r.still);
        // The next row needs a new file: the one left with mode 0400 could not be opened for
        // writing by an ordinary user.
        fs::remove(".env");
    }
}

TEST(OptionTexts, RefuseWhatCheckWouldReport) {
    struct row {
        const char* text;
        bool form_problem;
        bool almost_address;
    };
    // A real address and a plain label are both accepted. The third column is for texts in
    // between: a part above 255, too few parts, or IPv6. A number without dots or colons counts as
    // a label.
    const row rows[] = {
        {"sealed-lines", false, false}, {"two words", false, false}, {"", false, false},
        {"a\nb", true, false},          {"a\r", true, false},        {" x", true, false},
        {"x\t", true, false},           {"\"x\"", true, false},      {"'x", true, false},
        {"127.0.0.1", false, false},    {"laptop", false, false},    {"10.0.0.300", false, true},
        {"127.1", false, true},         {"::1", false, true},        {"fe80::1", false, true},
        {"12345", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(has_value_form_problem(r.text), r.form_problem);
        EXPECT_EQ(looks_like_address_but_is_not(r.text), r.almost_address);
    }
}

// wipe clears the whole buffer, also what an earlier, longer value left past
// the end, and keeps the buffer.
TEST(Wipe, ClearsTheWholeCapacity) {
    // 150 characters are too many for the string's internal storage, so they lie on the heap. The
    // shorter assign keeps that buffer, and the letters K from the eleventh on remain past the end
    // of the text, where clearing only size() bytes would miss them.
    std::string text(150, 'K');
    text.assign(10, 'I');
    const char* const buffer = text.data();
    const std::size_t capacity = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    // Has to hold before the count, which reads through the old pointer: if the string had moved
    // to another buffer, that pointer would no longer be valid.
    ASSERT_EQ(text.data(), buffer);
    EXPECT_EQ(std::count(buffer, buffer + capacity, '\0'), static_cast<std::ptrdiff_t>(capacity));
}

// The help and new's and rotate's reports, with the widest address and
// numbers, fit a terminal of 80 columns.
TEST(ReportTexts, FitAnEightyColumnTerminal) {
    using namespace env_texts;
    // The longest values are used: 15 characters of address, five digits for each port, and a
    // fingerprint in its full form of 19 characters.
    const std::string texts[] = {
        usage_text,
        help_text,
        formatted(written_format, ".env", "255.255.255.255", 65535),
        formatted(picked_port_format, 65535, 65535, 65535, 65535),
        formatted(fingerprint_format, "3F2A-91C0-77DE-0B14"),
        copy_hint_text,
        formatted(rotated_format, ".env"),
        formatted(no_fingerprint_format, formatted(fingerprint_unset_format, "ADD").c_str()),
    };
    for (const std::string& text : texts) {
        std::istringstream lines{text};
        // Each line is measured without its newline, and 80 itself is allowed. size() counts
        // bytes, so it equals the columns as long as the texts are plain ASCII.
        for (std::string line; std::getline(lines, line);) {
            SCOPED_TRACE(line);
            EXPECT_LE(line.size(), 80U);
        }
    }
}

}  // namespace
