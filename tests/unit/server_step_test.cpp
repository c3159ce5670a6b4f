#include "client.h"
#include "server.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<unsigned char>;

bytes of(const std::string& text) { return bytes(text.begin(), text.end()); }

class ServerStep : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < key_size; ++i) settings_.key[i] = static_cast<unsigned char>(i);
        for (int i = 0; i < iv_size; ++i) settings_.iv[i] = static_cast<unsigned char>(0xA0 + i);
        settings_.aad = "step";
    }
    // Ciphertext and tag of text under the fixture's settings.
    std::pair<bytes, bytes> seal(const std::string& text) const {
        bytes ciphertext(text.size()), tag(tag_size);
        gcm_encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                    reinterpret_cast<const unsigned char*>(settings_.aad), aad_length(settings_), settings_.key,
                    settings_.iv, iv_size, ciphertext.data(), tag.data());
        return {ciphertext, tag};
    }
    step_result step(const bytes& message) {
        return server_step(state_, settings_, message.data(), message.size(), plaintext_);
    }
    std::string plaintext(const step_result& r) const {
        return std::string(reinterpret_cast<const char*>(plaintext_), static_cast<std::size_t>(r.plaintext_len));
    }

    channel_settings settings_;
    pairing_state state_;
    unsigned char plaintext_[receive_size];
};

TEST_F(ServerStep, PairsByCountAndChoosesTheReply) {
    const auto [ct, tag] = seal("Velmorante: hi\n");
    bytes bad_tag = tag;
    bad_tag[0] ^= 0x01;

    EXPECT_EQ(step(ct).outcome, step_outcome::ciphertext_stored);
    step_result r = step(bad_tag);
    EXPECT_EQ(r.outcome, step_outcome::pair_opened);
    EXPECT_EQ(r.plaintext_len, 0);
    EXPECT_EQ(r.reply, server_texts::reply_failed);

    // A failed pair does not shift the rhythm: the next message is a ciphertext.
    EXPECT_EQ(step(ct).outcome, step_outcome::ciphertext_stored);
    r = step(tag);
    ASSERT_EQ(r.outcome, step_outcome::pair_opened);
    EXPECT_EQ(r.reply, server_texts::reply_authenticated);
    EXPECT_EQ(plaintext(r), "Velmorante: hi\n");

    // Content never tells a ciphertext from a tag: a tag sent first is taken as a ciphertext.
    EXPECT_EQ(step(tag).outcome, step_outcome::ciphertext_stored);
    EXPECT_EQ(step(ct).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, TagIsTheFirstSixteenBytesOfItsMessage) {
    const auto [ct, tag] = seal("Velmorante: longer tag\n");
    bytes long_tag = tag;
    long_tag.insert(long_tag.end(), {'x', 'y', 'z'});
    step(ct);
    EXPECT_EQ(step(long_tag).reply, server_texts::reply_authenticated);

    step(ct);
    EXPECT_EQ(step(bytes(tag.begin(), tag.begin() + 15)).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, ShortTagIsCompletedWithZeroBytes) {
    // Find a line whose tag ends in a zero byte (about one in 256 do): its
    // first 15 bytes alone then verify.
    for (int i = 0; i < 100000; ++i) {
        const auto [ct, tag] = seal("Velmorante: " + std::to_string(i) + "\n");
        if (tag[15] != 0) continue;
        step(ct);
        EXPECT_EQ(step(bytes(tag.begin(), tag.begin() + 15)).reply, server_texts::reply_authenticated);
        return;
    }
    FAIL() << "no tag ending in a zero byte found";
}

TEST_F(ServerStep, ExitMessageIsRecognisedUpToItsFirstZeroByte) {
    struct row {
        std::string message;
        bool exits;
    };
    const row rows[] = {
        {"\\exit\n", true},
        {std::string("\\exit\n\0junk", 11), true},
        {std::string("\\exit\n\0", 7), true},
        {"\\exit", false},
        {"\\exit\nX", false},
        {" \\exit\n", false},
        {"\\EXIT\n", false},
        {std::string("\0\\exit\n", 7), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.message));
        EXPECT_EQ(is_exit_message(reinterpret_cast<const unsigned char*>(r.message.data()), r.message.size()),
                  r.exits);
    }
    // The exit message is not counted: the pair around it still opens.
    const auto [ct, tag] = seal("Velmorante: around\n");
    step(ct);
    EXPECT_EQ(step(of("\\exit\n")).outcome, step_outcome::exit);
    EXPECT_EQ(step(tag).reply, server_texts::reply_authenticated);
}

TEST_F(ServerStep, ZeroBytesAndLargestMessagesOpen) {
    const std::string with_zeros("Velmorante: a\0b\0\n", 17);
    auto [ct, tag] = seal(with_zeros);
    step(ct);
    step_result r = step(tag);
    ASSERT_EQ(r.plaintext_len, 17);
    EXPECT_EQ(plaintext(r), with_zeros);

    const std::string largest(receive_size, 'L');
    std::tie(ct, tag) = seal(largest);
    step(ct);
    r = step(tag);
    EXPECT_EQ(r.plaintext_len, static_cast<int>(receive_size));
    EXPECT_EQ(plaintext(r), largest);
}

TEST_F(ServerStep, EveryOpeningStartsFromZeroedPlaintext) {
    auto [ct, tag] = seal("Velmorante: a much longer first line\n");
    step(ct);
    step(tag);
    std::tie(ct, tag) = seal("Velmorante: b\n");
    step(ct);
    const step_result r = step(tag);
    EXPECT_STREQ(reinterpret_cast<const char*>(plaintext_), "Velmorante: b\n");
    EXPECT_EQ(r.plaintext_len, 14);
}

}  // namespace
