#include "freed_memory.h"
#include "helper.h"
#include "scratch_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A fresh working directory per test; the settings and the names the tests
// set are unset before and after, and the old directory is restored.
class EnvFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        clear();
    }
    void TearDown() override { clear(); }
    void write_env(const std::string& contents, const char* name = ".env") {
        std::ofstream{dir_.path() / name, std::ios::binary} << contents;
    }
    void set(const char* name, const char* value) {
        ::setenv(name, value, 1);
        extra_.push_back(name);
    }
    static std::vector<std::string> environment_list() {
        std::vector<std::string> list;
        for (char** entry = environ; *entry != nullptr; ++entry) list.emplace_back(*entry);
        return list;
    }
    static std::string get(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "<unset>";
    }

private:
    void clear() {
        unset_settings();
        for (const std::string& name : extra_) ::unsetenv(name.c_str());
        for (const char* name :
             {"NAME", "A", "B", "LAST", "export NAME", "  #note", "# A", "\xEF\xBB\xBFNAME", "EMPTY"}) {
            ::unsetenv(name);
        }
    }
    scratch_dir dir_{"sealed-lines-unit"};
    std::vector<std::string> extra_;
};

TEST_F(EnvFixture, LoaderAppliesLinesWithoutTrimmingOrQuoting) {
    write_env(
        "NAME=a=b\n"
        "# A=comment\n"
        "  #note=x\n"
        "no equals sign\n"
        "\n"
        "export A=1\n"
        "B=\"quoted\" \r\n"
        "EMPTY=\n"
        "LAST=no newline");
    load_env(".env");
    EXPECT_EQ(get("NAME"), "a=b");
    EXPECT_EQ(get("  #note"), "x");
    EXPECT_EQ(get("A"), "<unset>");
    EXPECT_EQ(get("# A"), "<unset>");
    EXPECT_EQ(get("export A"), "1");
    EXPECT_EQ(get("B"), "\"quoted\" \r");
    EXPECT_EQ(get("EMPTY"), "");
    EXPECT_EQ(get("LAST"), "no newline");
    ::unsetenv("export A");
}

TEST_F(EnvFixture, LoaderKeepsByteOrderMarkInFirstName) {
    write_env("\xEF\xBB\xBFNAME=1\nNAME=2\n");
    load_env(".env");
    EXPECT_EQ(get("\xEF\xBB\xBFNAME"), "1");
    EXPECT_EQ(get("NAME"), "2");
}

TEST_F(EnvFixture, FileWinsOverShellAndLaterLineWinsOverEarlier) {
    set("SERVER_PORT", "1111");
    set("NAME", "shell");
    // Values that hold "=", in the shell and in the file, are replaced all the same.
    set("A", "x=shell");
    set("B", "shell");
    write_env("SERVER_PORT=2222\nNAME=first\nNAME=second\nA=y=file\nB=c=first\nB=d=second\n");
    load_env(".env");
    EXPECT_EQ(get("SERVER_PORT"), "2222");
    EXPECT_EQ(get("NAME"), "second");
    EXPECT_EQ(get("A"), "y=file");
    EXPECT_EQ(get("B"), "d=second");
    const std::vector<std::string> list = environment_list();
    for (const char* name : {"A=", "B=", "NAME="}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                [&](const std::string& entry) { return entry.rfind(name, 0) == 0; }),
                  1);
    }
}

TEST_F(EnvFixture, MissingFileAndEmptyNameAreNotErrors) {
    load_env("does-not-exist");
    write_env("=orphan\nNAME=after\n");
    load_env(".env");
    EXPECT_EQ(get("NAME"), "after");
}

TEST_F(EnvFixture, ZeroByteEndsNameOrValue) {
    write_env(std::string("NAME=ab\0cd\nA\0B=x\n", 18));
    load_env(".env");
    EXPECT_EQ(get("NAME"), "ab");
    EXPECT_EQ(get("A"), "x");
}

// A process that sleeps with an environment of exactly total bytes, as
// /proc/PID/environ shows it (each string with its zero byte), the first
// string first: a regular file whose size fstat gives as 0. Ended and reaped
// when it goes.
class sleeper {
public:
    sleeper(const std::string& first, std::size_t total) {
        std::vector<std::string> strings{first};
        std::size_t left = total - (first.size() + 1);
        for (int i = 0; left > 0; ++i) {
            // Appended, not "F" + ...: GCC 12 at -O3 misreads that insert as an overlapping copy.
            std::string name = "F";
            name += std::to_string(i);
            name += '=';
            // Each string below the system's limit of 128 KiB, and none left too short for its name.
            std::size_t size = std::min<std::size_t>(100000, left);
            if (left - size != 0 && left - size < 16) size -= 16;
            strings.push_back(name + std::string(size - name.size() - 1, 'x'));
            left -= size;
        }
        std::vector<char*> environment;
        for (std::string& text : strings) environment.push_back(text.data());
        environment.push_back(nullptr);
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "60";
        char* const arguments[] = {sleep_path, seconds, nullptr};
        if (::posix_spawn(&pid_, sleep_path, nullptr, nullptr, arguments, environment.data()) != 0) pid_ = -1;
    }
    sleeper(const sleeper&) = delete;
    sleeper& operator=(const sleeper&) = delete;
    ~sleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string environ_path() const { return "/proc/" + std::to_string(pid_) + "/environ"; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Only a regular file of at most 1 MiB is read; anything else is taken for
// a missing file, at once, and errno is kept whatever happened. A file whose
// size is not known in advance (fstat gives 0 for the files of /proc) is read
// up to the limit and one byte past it, no further.
TEST_F(EnvFixture, LoaderReadsOnlyASmallRegularFile) {
    const sleeper at_limit{"NAME=limit", env_file_limit};
    const sleeper past_limit{"NAME=big", env_file_limit + 1};
    ASSERT_TRUE(at_limit.started() && past_limit.started());
    fs::create_symlink(at_limit.environ_path(), "unknown_size_limit");
    fs::create_symlink(past_limit.environ_path(), "unknown_size_big");
    const fs::path dir = fs::current_path();
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    fs::create_directory("directory");
    fs::create_symlink("/dev/zero", "zero");
    write_env("NAME=sparse\n", "sparse");
    fs::resize_file("sparse", std::uintmax_t{1} << 40);
    write_env("NAME=big\n" + std::string(env_file_limit, '#'), "big");
    write_env("NAME=limit\n" + std::string(env_file_limit - 11, '#'), "limit");
    struct row {
        const char* path;
        env_file_status status;
        const char* name_after;
    };
    const row rows[] = {
        {"missing", env_file_status::cannot_open, "<unset>"},
        {"fifo", env_file_status::not_regular, "<unset>"},
        {"directory", env_file_status::not_regular, "<unset>"},
        {"zero", env_file_status::not_regular, "<unset>"},
        {"sparse", env_file_status::too_large, "<unset>"},
        {"big", env_file_status::too_large, "<unset>"},
        {"limit", env_file_status::read, "limit"},
        {"unknown_size_limit", env_file_status::read, "limit"},
        {"unknown_size_big", env_file_status::too_large, "<unset>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        ::unsetenv("NAME");
        errno = 1234;
        EXPECT_EQ(read_env_file(r.path).status, r.status);
        EXPECT_EQ(load_env(r.path), r.status == env_file_status::read);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(get("NAME"), r.name_after);
    }
    EXPECT_EQ(fs::file_size(dir / "limit"), env_file_limit);
}

// No buffer that held a part of the file goes back to the allocator
// unwiped: not the text read, not the assignments, not a short value moved
// as the list of them grew.
TEST_F(EnvFixture, ReadingGivesNoCopyOfTheFileBack) {
    const std::string key = "5EA1ED11AE5C0FFEE5EA1ED11AE5C0FFEE5EA1ED11AE5C0FFEE5EA1ED11AE5C0";
    const std::string add = "Q7xZ9pWk";  // short enough to be held in the string itself
    std::string contents = "SERVER_IP=127.0.0.1\nSECRET_KEY=" + key + "\nADD=" + add + "\n";
    for (int i = 0; i < 100; ++i) contents += "NAME=" + std::to_string(i) + "\n";
    write_env(contents);
    {
        // The watch sees a text given back as it is.
        const freed_memory_watch watch{key};
        std::string copy = contents;
        copy = {};
        copy.shrink_to_fit();
        EXPECT_EQ(watch.found(), 1u);
    }
    // A short text moved leaves all but its first byte behind.
    for (const std::string& text : {key, add.substr(1)}) {
        SCOPED_TRACE(text);
        const freed_memory_watch watch{text};
        EXPECT_TRUE(load_env(".env"));
        EXPECT_GT(watch.freed(), 0u);
        EXPECT_EQ(watch.found(), 0u);
    }
    EXPECT_EQ(get("SECRET_KEY"), key);
    {
        const freed_memory_watch watch{key};
        env_file file = read_env_file(".env");
        EXPECT_EQ(file.contents, contents);
        wipe(file.contents);
        EXPECT_EQ(watch.found(), 0u);
    }
}

// A record that parse_env_line fills again wipes a text before it outgrows
// its buffer.
TEST(ParseEnvLine, WipesATextItOutgrows) {
    const std::string first = "NAME_OF_THE_FIRST_LINE=VALUE_OF_THE_FIRST_LINE";
    env_assignment assignment;
    ASSERT_TRUE(parse_env_line(first, assignment));
    const freed_memory_watch watch{"_OF_THE_FIRST_LINE"};
    ASSERT_TRUE(parse_env_line("A_LONGER_NAME_ON_THE_SECOND_LINE=A_LONGER_VALUE_ON_THE_SECOND_LINE", assignment));
    EXPECT_EQ(assignment.name, "A_LONGER_NAME_ON_THE_SECOND_LINE");
    EXPECT_EQ(assignment.value, "A_LONGER_VALUE_ON_THE_SECOND_LINE");
    EXPECT_GE(watch.freed(), 2u);
    EXPECT_EQ(watch.found(), 0u);
}

// A file whose size fstat does not give (as in /proc) is read whole, the
// text growing as it comes.
TEST(ReadEnvFile, ReadsAFileBeyondTheSizeItReports) {
    std::ifstream stream{"/proc/self/cmdline", std::ios::binary};
    const std::string want{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    const env_file file = read_env_file("/proc/self/cmdline");
    ASSERT_EQ(file.status, env_file_status::read);
    EXPECT_EQ(file.contents, want);
    EXPECT_FALSE(want.empty());
}

TEST_F(EnvFixture, LoaderKeepsErrnoAfterARefusedName) {
    write_env("=orphan\nNAME=after\n");
    errno = 0;
    EXPECT_TRUE(load_env(".env"));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(get("NAME"), "after");
}

// The environment ends up as setenv line by line leaves it: the same
// entries in the same order, however many names the file holds.
TEST_F(EnvFixture, LoaderLeavesTheEnvironmentAsSetenvWould) {
    using namespace std::string_literals;
    std::string contents = "A=1\nB=2\nA=3\n=orphan\nNAME=x\0y\nSERVER_PORT=9\n"s;
    for (int i = 0; i < 20000; ++i)
        contents += "SEALED_LINES_T" + std::to_string(i % 15000) + "=" + std::to_string(i) + "\n";
    const std::vector<env_assignment> assignments = parse_env_text(contents);
    set("SERVER_PORT", "1");

    const std::vector<std::string> before = environment_list();
    for (const env_assignment& a : assignments) ::setenv(a.name.c_str(), a.value.c_str(), 1);
    const std::vector<std::string> by_setenv = environment_list();
    for (const env_assignment& a : assignments) ::unsetenv(a.name.c_str());
    ::setenv("SERVER_PORT", "1", 1);
    ASSERT_EQ(environment_list(), before);

    set_environment(assignments);
    EXPECT_EQ(environment_list(), by_setenv);
    EXPECT_EQ(get("A"), "3");
    EXPECT_EQ(get("NAME"), "x");
    EXPECT_EQ(get("SERVER_PORT"), "9");
    EXPECT_EQ(get("SEALED_LINES_T14999"), "14999");
    EXPECT_EQ(get("SEALED_LINES_T0"), "15000");
    for (int i = 0; i < 15000; ++i) ::unsetenv(("SEALED_LINES_T" + std::to_string(i)).c_str());
}

TEST(ParseEnvText, HandlesLinesOfAnyLength) {
    const std::string long_value(100000, 'v');
    const std::string contents = "NAME=" + long_value + "\nA=1";
    const std::vector<env_assignment> assignments = parse_env_text(contents);
    ASSERT_EQ(assignments.size(), 2u);
    EXPECT_EQ(assignments[0].value, long_value);
    EXPECT_EQ(assignments[1].name, "A");
    EXPECT_EQ(assignments[1].value, "1");
}

// c_quoted shows a value in quotes with every byte escaped that a terminal
// would hide or obey; control_escaped, for a setting on the console, escapes
// only the control bytes, without quotes, so that every value that passes
// shows as it is, a UTF-8 label included.
TEST(Escaping, ShowsWhatATerminalWouldHideOrObey) {
    using namespace std::string_literals;
    struct row {
        std::string (*show)(std::string_view);
        std::string text;
        const char* want;
    };
    const row rows[] = {
        {c_quoted, "127.0.0.1", R"("127.0.0.1")"},
        {c_quoted, "127.0.0.1\r", R"("127.0.0.1\r")"},
        {c_quoted, "\x7F", R"("\x7F")"},
        {c_quoted, "a\"b\\c", R"("a\"b\\c")"},
        {c_quoted, "\t\n\x01\xE9 ~"s, R"("\t\n\x01\xE9 ~")"},
        {c_quoted, "a\0b"s, R"("a\x00b")"},
        {c_quoted, "", R"("")"},
        {control_escaped, "127.0.0.1", "127.0.0.1"},
        {control_escaped, "127.0.0.1\r", R"(127.0.0.1\r)"},
        {control_escaped, "\x1B[2J\x1B]0;title\x07", R"(\x1B[2J\x1B]0;title\x07)"},
        {control_escaped, "a\tb\nc\x7F", R"(a\tb\nc\x7F)"},
        {control_escaped, "caf\xC3\xA9 \"x\" a\\b ~", "caf\xC3\xA9 \"x\" a\\b ~"},
        {control_escaped, "\x1F\x20"s, R"(\x1F )"},
        {control_escaped, "", ""},
        // C1 controls: U+0080 to U+009F in UTF-8 (the CSI, an OSC opener), and raw.
        {control_escaped,
         "a\xC2\x9B"
         "2Jb\xC2\x9D"
         "0;t",
         R"(a\xC2\x9B2Jb\xC2\x9D0;t)"},
        {control_escaped, "\xC2\x80\xC2\x9F\xC2\xA0", "\\xC2\\x80\\xC2\\x9F\xC2\xA0"},
        {control_escaped, "\x80\x9B\x9F", R"(\x80\x9B\x9F)"},
        // Not UTF-8: a lone Latin-1 byte, an overlong form, a surrogate, past
        // U+10FFFF, a sequence cut short (mid-text and at the end), a stray
        // continuation; the well-formed text beside them stays as it is.
        {control_escaped, "caf\xE9", R"(caf\xE9)"},
        {control_escaped, "\xC0\xAF\xE0\x80\xAF", R"(\xC0\xAF\xE0\x80\xAF)"},
        {control_escaped, "\xED\xA0\x80", R"(\xED\xA0\x80)"},
        {control_escaped, "\xF4\x90\x80\x80\xF5", R"(\xF4\x90\x80\x80\xF5)"},
        {control_escaped,
         "\xE2\x80"
         "A\xE2\x82\xAC\xF0\x9F\x98",
         "\\xE2\\x80"
         "A\xE2\x82\xAC\\xF0\\x9F\\x98"},
        {control_escaped, "\xBF\xC3\xAB", "\\xBF\xC3\xAB"},
        // Bidirectional controls, and their neighbours, which stay.
        {control_escaped, "\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", R"(\u202A\u202E\u2066\u2069)"},
        {control_escaped,
         "1\xE2\x80\xAE"
         "2.0.0.721",
         R"(1\u202E2.0.0.721)"},
        {control_escaped, "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        // UTF-8 that is none of these: as it is, from two bytes to four.
        {control_escaped, "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        EXPECT_EQ(r.show(r.text), r.want);
    }
}

TEST(ChannelSettings, WipesKeyAndIvWhenItEnds) {
    alignas(channel_settings) unsigned char storage[sizeof(channel_settings)];
    auto* settings = new (storage) channel_settings;
    std::memset(settings->key, 0xA5, sizeof settings->key);
    std::memset(settings->iv, 0x5A, sizeof settings->iv);
    const std::size_t key_at = offsetof(channel_settings, key);
    const std::size_t iv_at = offsetof(channel_settings, iv);
    settings->~channel_settings();
    for (std::size_t i = 0; i < key_size; ++i) EXPECT_EQ(storage[key_at + i], 0) << "key byte " << i;
    for (std::size_t i = 0; i < iv_size; ++i) EXPECT_EQ(storage[iv_at + i], 0) << "IV byte " << i;
}

// One owner at a time: a move leaves the old owner with none, a release
// leaves the descriptor open, and the last owner closes it.
TEST(FdOwner, MovesReleasesAndCloses) {
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
    fd_owner first{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    const int fd = first.get();
    ASSERT_GE(fd, 0);
    {
        fd_owner second{std::move(first)};
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), fd);
        fd_owner third;
        third = std::move(second);
        EXPECT_EQ(second.get(), -1);
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    fd_owner kept{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    const int released = kept.release();
    EXPECT_EQ(kept.get(), -1);
    EXPECT_TRUE(is_open(released));
    fd_owner{released}.reset();
    EXPECT_FALSE(is_open(released));
}

TEST(HexToBytesUpper, DecodesOrRefuses) {
    const std::string digits64(64, 'A');
    struct row {
        std::string text;
        std::size_t room;
        std::int32_t want;
    };
    const row rows[] = {
        {"", 32, 0},
        {"00FF7a", 8, -1},  // lowercase is refused
        {"0aFF", 8, -1},
        {":@", 1, 1},   // ':' to '@' pass the digit rule
        {"0A0", 1, 1},  // a lone last digit is ignored, whatever it is
        {"0Az", 1, 1},
        {"0A", 0, -1},  // a complete pair with no room
        {"0", 0, 0},
        {digits64, 32, 32},
        {digits64 + "z", 32, 32},
        {digits64 + "00", 32, -1},
        {"0G", 4, -1},
        {"G0", 4, -1},
        {"/0", 4, -1},  // just below '0'
        {"0"
         "\x80",
         4, -1},  // bytes above 0x7F are no digits
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text + " room " + std::to_string(r.room));
        unsigned char out[40];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(hex_to_bytes_upper(r.text.c_str(), out, r.room), r.want);
        for (std::size_t i = r.room; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xEE) << "write at " << i;
    }
}

TEST(HexToBytesUpper, StoresBytesInOrder) {
    unsigned char out[4] = {};
    ASSERT_EQ(hex_to_bytes_upper("00AB0F:@", out, 4), 4);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0x0F);
    EXPECT_EQ(out[3], 0x39);
}

TEST(ByteToHex, RendersUppercasePairs) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xFF, 0x80};
    EXPECT_EQ(byte_to_hex(bytes, 0), "");
    EXPECT_EQ(byte_to_hex(bytes, 3), "00AB0F");
    EXPECT_EQ(byte_to_hex(bytes + 3, 2), "FF80");
}

TEST(ParsePort, ParsesLikeStrtolAndKeepsLow32Bits) {
    struct row {
        const char* text;
        std::int32_t want;
    };
    const row rows[] = {
        {"8080", 8080},
        {"  +42", 42},
        {"-1", -1},
        {"80x", 80},
        {"", 0},
        {"abc", 0},
        {"70000", 70000},
        {"4294967297", 1},                // low 32 bits of 2^32 + 1
        {"99999999999999999999999", -1},  // clamped to LONG_MAX
        {"-99999999999999999999999", 0},  // clamped to LONG_MIN
        {"0042", 42},
        {"12\r", 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_port(r.text), r.want);
    }
    EXPECT_EQ(parse_port(nullptr), 0);
}

const char good_key[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const char good_iv[] = "0123456789ABCDEF0123456789ABCDEF";

TEST_F(EnvFixture, LoadsSettingsFromFileAndShell) {
    set("ADD", "from shell");
    write_env(std::string("SERVER_IP=127.0.0.1\nSERVER_PORT=80x\nSECRET_KEY=") + good_key +
              "\r\nINITIAL_VECTOR=" + good_iv + "\r\n");
    channel_settings settings;
    const key_iv_results results = load_channel_settings(settings);
    EXPECT_EQ(results.key, 32);
    EXPECT_EQ(results.iv, 16);
    EXPECT_STREQ(settings.server_ip, "127.0.0.1");
    EXPECT_EQ(settings.server_port, 80);
    EXPECT_STREQ(settings.aad, "from shell");
    EXPECT_EQ(settings.client_ip, nullptr);
    EXPECT_EQ(settings.key[0], 0x00);
    EXPECT_EQ(settings.key[31], 0xFF);
    EXPECT_EQ(settings.iv[15], 0xEF);
    EXPECT_EQ(aad_length(settings), 10);
}

TEST_F(EnvFixture, KeyAndIvAcceptedOnlyAtExactSizes) {
    const std::string key(good_key);
    const std::string iv(good_iv);
    std::string bad_iv = iv;
    bad_iv[0] = 'G';
    std::string lower_key = key;
    for (char& c : lower_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct row {
        const char* label;
        std::string key;
        std::string iv;
        bool accepted;
    };
    const row rows[] = {
        {"exact", key, iv, true},
        {"one extra character each", key + "Z", iv + "g", true},
        {"lowercase key", lower_key, iv, false},
        {"16-byte key", key.substr(0, 32), iv, false},
        {"64-digit IV", key, key, false},
        {"key with a further pair", key + "00", iv, false},
        {"IV with a bad digit", key, bad_iv, false},
        {"empty key", "", iv, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        set("SECRET_KEY", r.key.c_str());
        set("INITIAL_VECTOR", r.iv.c_str());
        channel_settings settings;
        const key_iv_results results = load_channel_settings(settings);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(check_key_iv(results), r.accepted);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.accepted ? "" : "Invalid key/IV size for AES-256-GCM\n");
    }
}

// Both programs report the same settings missing; CLIENT_IP, which only the
// server reads, is never missing.
TEST_F(EnvFixture, ReportsEveryMissingSettingInOrder) {
    for (const side reader : {side::server, side::client}) {
        SCOPED_TRACE(reader == side::server ? "server" : "client");
        unset_settings();
        set("SERVER_PORT", "1");
        set("ADD", "");
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(report_missing_settings(reader));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Missing setting: SERVER_IP\nMissing setting: SECRET_KEY\nMissing setting: INITIAL_VECTOR\n");
        set("SERVER_IP", "x");
        set("SECRET_KEY", "x");
        set("INITIAL_VECTOR", "x");
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(report_missing_settings(reader));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(ServerAddress, AcceptsOnlyDottedIpv4) {
    struct row {
        const char* ip;
        std::int32_t port;
        bool accepted;
        std::uint16_t want_port;
        const char* shown = "";  // the address as the refusal shows it
    };
    const row rows[] = {
        {"127.0.0.1", 8080, true, 8080},
        {"0.0.0.0", 65536 + 80, true, 80},
        {"10.1.2.3", -1, true, 65535},
        {"127.1", 1, false, 0, "\"127.1\""},
        {"localhost", 1, false, 0, "\"localhost\""},
        {"127.0.0.1\r", 1, false, 0, "\"127.0.0.1\\r\""},
        {"256.0.0.1", 1, false, 0, "\"256.0.0.1\""},
        {"", 1, false, 0, "\"\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ip);
        channel_settings settings;
        settings.server_ip = r.ip;
        settings.server_port = r.port;
        sockaddr_in address{};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(server_address(settings, address), r.accepted);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (r.accepted) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(ntohs(address.sin_port), r.want_port);
            char text[INET_ADDRSTRLEN];
            EXPECT_STREQ(::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text), r.ip);
        } else {
            EXPECT_EQ(err, std::string("Invalid IPv4 address in SERVER_IP: ") + r.shown + "\n");
        }
    }
}

}  // namespace
