/*
 * Checks the AES-GCM encrypt and decrypt functions from both ends, against published vectors and
 * through round trips, along with the helpers that compose, seal and display text. Most cipher
 * tests share one fixed key and IV: seal turns text into ciphertext and tag, a test may alter one
 * input, and open reports the plaintext length or 0 for a refusal. The vector test calls the
 * cipher functions directly because each vector brings its own key and IV. The last test compares
 * the client's sealing path with the same seal helper, so both must agree byte for byte.
 */
#include "client.h"
#include "server.h"
#include "wycheproof_vectors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Decodes hex of either case, independently of the code under test.
std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    // Testing i + 1 keeps an empty string from being read and drops an unpaired last digit: "0A1"
    // yields the single byte 0x0A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Built before any test runs and never changed; 64 digits give 32 key bytes, and the IV below has
// 16.
const std::vector<unsigned char> key = from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
const std::vector<unsigned char> iv = from_hex("F0E0D0C0B0A090807060504030201000");

struct sealed {
    std::vector<unsigned char> ciphertext;
    // Allocated up front because gcm_encrypt writes the tag through a raw pointer.
    std::vector<unsigned char> tag = std::vector<unsigned char>(tag_size);
    int result = 0;
};

sealed seal(const std::string& text, const std::string& aad) {
    sealed out;
    // The spare byte keeps data() pointing at real storage when the text is empty; the resize
    // after the call trims the buffer to the reported length.
    out.ciphertext.resize(text.size() + 1);
    out.result = gcm_encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()),
                             key.data(), iv.data(), iv_size, out.ciphertext.data(), out.tag.data());
    out.ciphertext.resize(static_cast<std::size_t>(out.result));
    return out;
}

// Takes the IV as a parameter so that a test can pass a changed one. The plaintext buffer is
// cleared on each call and stays 16 bytes longer than the ciphertext, so callers must read only as
// many bytes as the result says.
int open(const std::vector<unsigned char>& ciphertext, const std::string& aad, const std::vector<unsigned char>& tag,
         const std::vector<unsigned char>& iv_used, std::vector<unsigned char>& plaintext) {
    plaintext.assign(ciphertext.size() + 16, 0);
    return gcm_decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()),
                       reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()), tag.data(),
                       key.data(), iv_used.data(), iv_size, plaintext.data());
}

TEST(Wycheproof, SealsAndOpensKnownAnswers) {
    for (const gcm_vector& v : wycheproof_vectors) {
        SCOPED_TRACE("tcId " + std::to_string(v.tc_id));
        const auto k = from_hex(v.key), n = from_hex(v.iv), msg = from_hex(v.msg);
        const auto ct = from_hex(v.ct), tag = from_hex(v.tag);
        std::vector<unsigned char> got_ct(msg.size() + 1), got_tag(tag_size);
        const int sealed_len = gcm_encrypt(msg.data(), static_cast<int>(msg.size()), nullptr, 0, k.data(),
                                           n.data(), iv_size, got_ct.data(), got_tag.data());
        // Drops the spare byte, since comparing vectors also compares their sizes.
        got_ct.resize(msg.size());
        EXPECT_EQ(sealed_len, static_cast<int>(msg.size()));
        EXPECT_EQ(got_ct, ct);
        EXPECT_EQ(got_tag, tag);

        std::vector<unsigned char> plain(ct.size() + 16, 0);
        const int opened = gcm_decrypt(ct.data(), static_cast<int>(ct.size()), nullptr, 0, tag.data(), k.data(),
                                       n.data(), iv_size, plain.data());
        // An empty ciphertext opens to nothing, which counts as a failure.
        EXPECT_EQ(opened, static_cast<int>(msg.size()));
        plain.resize(msg.size());
        EXPECT_EQ(plain, msg);
    }
}

TEST(Cipher, RoundTripIsDeterministic) {
    const std::string text = "Velmorante: abc\n";
    const sealed first = seal(text, "channel");
    const sealed second = seal(text, "channel");
    // The label with its colon and space takes 12 bytes, "abc" and the newline 4 more; GCM adds no
    // padding, so the ciphertext has the same length.
    ASSERT_EQ(first.result, 16);
    EXPECT_EQ(first.ciphertext, second.ciphertext);
    EXPECT_EQ(first.tag, second.tag);
    std::vector<unsigned char> plain;
    ASSERT_EQ(open(first.ciphertext, "channel", first.tag, iv, plain), 16);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 16), text);
}

TEST(Cipher, ZeroBytesInCiphertextOpenLikeAnyOther) {
    // The explicit length is needed because a plain literal would end at its first zero byte.
    const std::string text("a\0b\0\0c", 6);
    const sealed s = seal(text, "");
    std::vector<unsigned char> plain;
    ASSERT_EQ(open(s.ciphertext, "", s.tag, iv, plain), 6);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 6), text);
}

TEST(Cipher, AnyChangedBitIsRefused) {
    const std::string text = "Velmorante: tamper me\n";
    const sealed s = seal(text, "aad");
    std::vector<unsigned char> plain;
    ::testing::internal::CaptureStderr();
    // A step of 7 is shorter than a byte, so every byte is hit, and the position within the byte
    // shifts each time: bit 0 is byte 0 bit 0, bit 7 is byte 0 bit 7, bit 14 is byte 1 bit 6.
    for (std::size_t bit = 0; bit < s.ciphertext.size() * 8; bit += 7) {
        auto ct = s.ciphertext;
        ct[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_EQ(open(ct, "aad", s.tag, iv, plain), 0) << "ciphertext bit " << bit;
    }
    for (std::size_t bit = 0; bit < tag_size * 8; ++bit) {
        auto tag = s.tag;
        tag[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_EQ(open(s.ciphertext, "aad", tag, iv, plain), 0) << "tag bit " << bit;
    }
    // The ciphertext and tag are intact here; only the associated data differs, by one letter and
    // then by being absent.
    EXPECT_EQ(open(s.ciphertext, "aae", s.tag, iv, plain), 0);
    EXPECT_EQ(open(s.ciphertext, "", s.tag, iv, plain), 0);
    auto other_iv = iv;
    other_iv[15] ^= 1;
    EXPECT_EQ(open(s.ciphertext, "aad", s.tag, other_iv, plain), 0);
    // A tag that does not verify is an answer: nothing is printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The untouched input must still open, which shows that the refusals above came from the
    // changes.
    ASSERT_EQ(open(s.ciphertext, "aad", s.tag, iv, plain), static_cast<int>(text.size()));
}

TEST(Cipher, EmptyCiphertextIsRefusedEvenWithItsTag) {
    const sealed s = seal("", "aad");
    // Here 0 is the length of an empty ciphertext, whereas from open it means refusal.
    EXPECT_EQ(s.result, 0);
    std::vector<unsigned char> plain;
    EXPECT_EQ(open({}, "aad", s.tag, iv, plain), 0);
}

// What the client shows of a reply: printable ASCII but the backslash as it
// came, the final newline kept, everything else escaped.
TEST(ShownReply, ShowsWhatCameAndObeysNothing) {
    using namespace std::string_literals;
    struct row {
        std::string reply;
        std::string want;
    };
    // Raw strings spell the expected escapes literally, with the kept newline appended as an
    // ordinary literal. Of two newlines only the last survives, the first becoming a backslash and
    // an n. A backslash already in the reply is doubled, so it can't be mistaken for an escape.
    // The s suffix keeps the bytes after the embedded zero, proving that output stops there.
    const row rows[] = {
        {"Server: Hello from server, message authenticated!\n",
         "Server: Hello from server, message authenticated!\n"},
        {"Server: Hello from server, message failed authentication!\n",
         "Server: Hello from server, message failed authentication!\n"},
        {"ok", "ok"},
        {"\x1B[2J\x1B]0;owned\x07\x1B]52;c;ZWNobw==\x07\n", R"(\x1B[2J\x1B]0;owned\x07\x1B]52;c;ZWNobw==\x07)" "\n"},
        {"fine\nServer's response: fake\n", R"(fine\nServer's response: fake)" "\n"},
        {"\n\n", "\\n\n"},
        {"\n", "\n"},
        {"a\\nb \"q\" ~\r\t\x7F\xC3\xA9", R"(a\\nb "q" ~\r\t\x7F\xC3\xA9)"},
        {"up to\0\x1B hidden"s, "up to"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        EXPECT_EQ(shown_reply(r.reply), r.want);
    }
}

TEST(ComposeLine, PrefixesLabelAndStopsAtZeroByte) {
    char composed[composed_size];
    EXPECT_EQ(compose_line("hello\n", composed), 18);
    EXPECT_STREQ(composed, "Velmorante: hello\n");
    const char with_zero[] = "ab\0cd\n";
    // 12 bytes of label plus "ab" make 14; the bytes after the zero, newline included, aren't
    // counted.
    EXPECT_EQ(compose_line(with_zero, composed), 14);
    EXPECT_STREQ(composed, "Velmorante: ab");
    // The longest text an input buffer can hold beside its terminator, which must fit in composed
    // with the label in front.
    const std::string longest(input_size - 1, 'x');
    EXPECT_EQ(compose_line(longest.c_str(), composed), 12 + 1023);
}

TEST(SealText, UsesTheChannelMaterial) {
    channel_settings settings;
    // std::copy doesn't check the destination, so the settings arrays must hold at least 32 and 16
    // bytes.
    std::copy(key.begin(), key.end(), settings.key);
    std::copy(iv.begin(), iv.end(), settings.iv);
    settings.aad = "channel";
    unsigned char ciphertext[composed_size];
    unsigned char tag[tag_size];
    const std::string text = "Velmorante: abc\n";
    ASSERT_EQ(seal_text(settings, text.c_str(), 16, ciphertext, tag), 16);
    const sealed expected = seal(text, "channel");
    EXPECT_EQ(std::vector<unsigned char>(ciphertext, ciphertext + 16), expected.ciphertext);
    EXPECT_EQ(std::vector<unsigned char>(tag, tag + tag_size), expected.tag);
}

}  // namespace
