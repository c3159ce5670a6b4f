#include "env_tool.h"
#include "scratch_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string iv = "0123456789ABCDEF0123456789ABCDEF";

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    return text;
}

// The clean file, line by line: SERVER_IP, SERVER_PORT, SECRET_KEY,
// INITIAL_VECTOR, ADD on lines 1 to 5.
std::vector<std::string> clean_lines() {
    return {"SERVER_IP=127.0.0.1", "SERVER_PORT=45123", "SECRET_KEY=" + key, "INITIAL_VECTOR=" + iv,
            "ADD=sealed-lines"};
}

std::string joined(const std::vector<std::string>& lines, const char* line_end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + line_end;
    return text;
}

// The clean file with line number (from 1) replaced by text; an empty text
// drops the line, and a number past the end appends the text.
std::string clean_with(std::size_t number, const std::string& text) {
    std::vector<std::string> lines = clean_lines();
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
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        unset_settings();
    }
    void TearDown() override { unset_settings(); }
    static void write_file(const std::string& contents, ::mode_t mode = 0600, const char* name = ".env") {
        std::ofstream{name, std::ios::binary | std::ios::trunc} << contents;
        ASSERT_EQ(::chmod(name, mode), 0);
    }

private:
    scratch_dir dir_{"sealed-lines-tool"};
};

struct expected_problem {
    const char* place;  // how the line starts: ".env:3: SECRET_KEY: "
    const char* says;   // a part of what it says
};

struct check_row {
    const char* label;
    std::string contents;
    std::vector<std::pair<const char*, std::string>> exported;
    std::vector<expected_problem> want;
    ::mode_t mode = 0600;
    const char* path = ".env";
    bool path_is_folder = false;
};

TEST_F(ToolFixture, CheckNamesEachProblemOnce) {
    const std::vector<std::pair<const char*, std::string>> all_exported = {{"SERVER_IP", "127.0.0.1"},
                                                                           {"SERVER_PORT", "45123"},
                                                                           {"SECRET_KEY", key},
                                                                           {"INITIAL_VECTOR", iv},
                                                                           {"ADD", "sealed-lines"}};
    const std::string sixty_four_a(64, 'A');
    const check_row rows[] = {
        {"clean", joined(clean_lines()), {}, {}},
        {"clean, with blanks, a sign and leading zeros before the port",
         clean_with(2, "SERVER_PORT=  +045123"),
         {},
         {}},
        {"clean, with comments and other names", "# note\n\nOTHER=x\n" + joined(clean_lines()), {}, {}},
        {"clean, with a label for CLIENT_IP", clean_with(6, "CLIENT_IP=laptop"), {}, {}},
        {"clean, with an address for CLIENT_IP", clean_with(6, "CLIENT_IP=10.1.2.3"), {}, {}},
        {"clean, from the environment alone", "", all_exported, {}},
        {"clean, the shell exporting the same value", joined(clean_lines()), {{"SERVER_PORT", "45123"}}, {}},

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

        {"name set twice", clean_with(6, "SERVER_PORT=45124"), {}, {{".env:6: SERVER_PORT: ", "first on line 2"}}},
        {"file overriding the shell",
         joined(clean_lines()),
         {{"SERVER_PORT", "1111"}},
         {{".env:2: SERVER_PORT: ", "exported in the environment"}}},

        {"short address", clean_with(1, "SERVER_IP=127.1"), {}, {{".env:1: SERVER_IP: ", "not a dotted IPv4"}}},
        {"host name", clean_with(1, "SERVER_IP=localhost"), {}, {{".env:1: SERVER_IP: ", "\"localhost\" is not"}}},
        {"port with letters after it",
         clean_with(2, "SERVER_PORT=80x"),
         {},
         {{".env:2: SERVER_PORT: ", "read only 80"}}},
        {"port without digits", clean_with(2, "SERVER_PORT=http"), {}, {{".env:2: SERVER_PORT: ", "no digits"}}},
        {"port 0", clean_with(2, "SERVER_PORT=0"), {}, {{".env:2: SERVER_PORT: ", "port 0"}}},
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

        {"readable by others", joined(clean_lines()), {}, {{".env: ", "mode 0644"}}, 0644},
        {"writable by the group", joined(clean_lines()), {}, {{".env: ", "mode 0620"}}, 0620},
        {"missing file, environment complete",
         "",
         all_exported,
         {{"absent.env: ", "cannot be read"}},
         0600,
         "absent.env"},
        {"missing file, environment empty",
         "",
         {},
         {{"absent.env: ", "cannot be read"},
          {"absent.env: SERVER_IP: ", "not set"},
          {"absent.env: SERVER_PORT: ", "not set"},
          {"absent.env: SECRET_KEY: ", "not set"},
          {"absent.env: INITIAL_VECTOR: ", "not set"},
          {"absent.env: ADD: ", "not set"}},
         0600,
         "absent.env"},
        {"a folder for the file",
         "",
         all_exported,
         {{"folder.env: ", "cannot be read (Is a directory)"}},
         0600,
         "folder.env",
         true},
    };
    for (const check_row& r : rows) {
        SCOPED_TRACE(r.label);
        unset_settings();
        for (const auto& [name, value] : r.exported) ::setenv(name, value.c_str(), 1);
        write_file(r.contents, r.mode);
        if (r.path_is_folder) fs::create_directory(r.path);
        const check_report report = check_env(r.path);

        std::string all;
        for (const std::string& line : report.problems) all += line + "\n";
        EXPECT_EQ(report.problems.size(), r.want.size()) << all;
        for (const expected_problem& want : r.want) {
            const bool found = std::any_of(report.problems.begin(), report.problems.end(), [&](const std::string& p) {
                return p.rfind(want.place, 0) == 0 && p.find(want.says) != std::string::npos;
            });
            EXPECT_TRUE(found) << "no line " << want.place << "... " << want.says << "\n" << all;
        }
    }
}

TEST_F(ToolFixture, FingerprintOnlyWhenKeyAndIvAreSound) {
    write_file(joined(clean_lines()));
    EXPECT_FALSE(check_env(".env").fingerprint.empty());
    write_file(clean_with(3, "SECRET_KEY=" + lowercase(key)));
    EXPECT_TRUE(check_env(".env").fingerprint.empty());
    write_file(clean_with(4, "INITIAL_VECTOR=" + iv.substr(2)));
    EXPECT_TRUE(check_env(".env").fingerprint.empty());
}

// check reads a file as the programs' start-up does: its fingerprint is
// that of the key, IV and ADD that load_channel_settings puts in place.
TEST_F(ToolFixture, CheckSeesWhatTheProgramsSee) {
    const std::string files[] = {
        joined(clean_lines()),
        joined(clean_lines(), "\r\n"),
        "export ADD=ignored\n" + clean_with(6, "ADD=later line wins"),
        clean_with(3, "SECRET_KEY=" + key + "Z") + "INITIAL_VECTOR=" + std::string(32, '9') + "\nlast=no newline",
        clean_with(5, std::string("ADD=up to\0here", 14)),
    };
    for (const std::string& contents : files) {
        SCOPED_TRACE(contents);
        unset_settings();
        ::setenv("ADD", "from the shell", 1);
        write_file(contents);
        const std::string seen_by_check = check_env(".env").fingerprint;
        ASSERT_FALSE(seen_by_check.empty());

        channel_settings settings;
        const key_iv_results decoded = load_channel_settings(settings);
        ASSERT_EQ(decoded.key, key_size);
        ASSERT_EQ(decoded.iv, iv_size);
        EXPECT_EQ(seen_by_check, material_fingerprint(settings.key, settings.iv, settings.aad));
        ::unsetenv("last");
        ::unsetenv("export ADD");
    }
}

TEST(ReadNumberedLines, SplitsAsTheProgramsLoaderDoes) {
    using namespace std::string_literals;
    const std::string contents =
        "A=1\n\n# c=2\r\n  B = x \nno equals\nC=a=b\r\nD\0E=zero\nF="s + std::string(10000, 'v');
    const auto open = [&] { return ::fmemopen(const_cast<char*>(contents.data()), contents.size(), "r"); };

    const std::vector<env_assignment> loader = parse_env_text(contents);

    std::FILE* file = open();
    ASSERT_NE(file, nullptr);
    int read_error = -1;
    const std::vector<numbered_line> lines = read_numbered_lines(file, read_error);
    std::fclose(file);
    EXPECT_EQ(read_error, 0);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5].number, 6);
    EXPECT_EQ(lines[5].text, "C=a=b\r");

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
    EXPECT_EQ(material_fingerprint(k, v, "ADD"), base);
    k[31] = 1;
    EXPECT_NE(material_fingerprint(k, v, "ADD"), base);
    k[31] = 0;
    v[0] = 0x80;
    EXPECT_NE(material_fingerprint(k, v, "ADD"), base);
    v[0] = 0;
    EXPECT_NE(material_fingerprint(k, v, "ADD\r"), base);
}

TEST(OptionTexts, RefuseWhatCheckWouldReport) {
    struct row {
        const char* text;
        bool form_problem;
        bool almost_address;
    };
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

}  // namespace
