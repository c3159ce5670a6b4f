/*
 * Feeds the server's pairing logic with messages as a connection could deliver them and checks
 * what it makes of each: a ciphertext stored, a pair opened or failed, a late tag, an exit. The
 * fixture seals text under one fixed key, iv and aad, and its step helper hands bytes to
 * server_step with a pairing state and a plaintext buffer that last for the whole test. What a
 * step returns depends on the steps before it, so the order of calls is part of each check. The
 * last test asks reads_on whether more bytes should be awaited first.
 */
#include "client.h"
#include "server.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<unsigned char>;

bytes of(const std::string& text) {
    return bytes(text.begin(), text.end());
}

// Glues messages together, as TCP may do when several sends arrive in one receive; an empty part
// adds nothing.
bytes join(std::initializer_list<bytes> parts) {
    bytes joined;
    for (const bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Takes the half-open range from start up to but not including end, so cuts at 0 to 524 and 524 to
// 700 join back without overlap. The caller must keep start <= end <= from.size().
bytes cut(const bytes& from, std::size_t start, std::size_t end) {
    return bytes(from.begin() + static_cast<std::ptrdiff_t>(start), from.begin() + static_cast<std::ptrdiff_t>(end));
}

// A given seed yields the same bytes in every run, since the standard fixes the output of
// std::mt19937, so a row that expects random bytes to fail as a tag gives the same result each
// time.
bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator{seed};
    bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(generator());
    return out;
}

// GoogleTest builds a new fixture for each test, so no pairing state passes from one test to
// another; within a test, state_ carries over from step to step.
class ServerStep : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < key_size; ++i) settings_.key[i] = static_cast<unsigned char>(i);
        for (int i = 0; i < iv_size; ++i) settings_.iv[i] = static_cast<unsigned char>(0xA0 + i);
        settings_.aad = "step";
    }
    // Ciphertext and tag of text under the fixture's settings.
    std::pair<bytes, bytes> seal(const std::string& text) const {
        // GCM adds no padding, so the ciphertext is exactly as long as the text, and the tag is
        // kept apart from it.
        bytes ciphertext(text.size()), tag(tag_size);
        gcm_encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                    reinterpret_cast<const unsigned char*>(settings_.aad), aad_length(settings_), settings_.key,
                    settings_.iv, iv_size, ciphertext.data(), tag.data());
        return {ciphertext, tag};
    }
    step_result step(const bytes& message) {
        // The steps of a test share plaintext_, so what one step opened has to be read before the
        // next step is made.
        return server_step(state_, settings_, message.data(), message.size(), plaintext_);
    }
    std::string plaintext(const step_result& r) const {
        // The length comes from the result and not from a terminating zero, so text with zero
        // bytes inside comes back whole and text that fills the buffer needs no terminator.
        return std::string(reinterpret_cast<const char*>(plaintext_), static_cast<std::size_t>(r.plaintext_len));
    }

    channel_settings settings_;
    pairing_state state_;
    unsigned char plaintext_[receive_size];
};

TEST_F(ServerStep, PairsByCountAndChoosesTheReply) {
    const auto [ct, tag] = seal("Velmorante: hi\n");
    bytes bad_tag = tag;
    // One flipped bit makes the tag wrong while its length stays 16, so only verification can
    // reject it.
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
    // The 16 tag bytes now stand as the ciphertext and the 15 bytes of ct as their tag, which does
    // not verify.
    EXPECT_EQ(step(ct).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, TagIsTheFirstSixteenBytesOfItsMessage) {
    const auto [ct, tag] = seal("Velmorante: longer tag\n");
    bytes long_tag = tag;
    long_tag.insert(long_tag.end(), {'x', 'y', 'z'});
    step(ct);
    EXPECT_EQ(step(long_tag).reply, server_texts::reply_authenticated);

    step(ct);
    // A missing byte counts as zero, so this fails only because the tag of this text ends in a
    // nonzero byte. Changing the text or the fixture's settings could change that.
    EXPECT_EQ(step(bytes(tag.begin(), tag.begin() + 15)).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, ShortTagIsCompletedWithZeroBytes) {
    // Find a line whose tag ends in a zero byte (about one in 256 do): its
    // first 15 bytes alone then verify.
    for (int i = 0; i < 100000; ++i) {
        const auto [ct, tag] = seal("Velmorante: " + std::to_string(i) + "\n");
        if (tag[15] != 0) continue;
        // Only 15 bytes are sent, and the zero that completes them equals tag[15] here. At one hit
        // in about 256 lines, 100000 tries make it all but certain that one is found.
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
    // Strings with a zero byte inside are built with an explicit length, because a literal alone
    // would end at that byte. In the second row the command and its newline are 6 bytes, the zero
    // is the seventh, and junk brings the total to 11.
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
        EXPECT_EQ(is_exit_message(reinterpret_cast<const unsigned char*>(r.message.data()), r.message.size()), r.exits);
    }
    // The exit message is not counted: the pair around it still opens.
    const auto [ct, tag] = seal("Velmorante: around\n");
    step(ct);
    // Comes where the tag is due: if it were counted, its 6 bytes would be tried as the tag and
    // fail, and the real tag would not get the authenticated reply.
    EXPECT_EQ(step(of("\\exit\n")).outcome, step_outcome::exit);
    EXPECT_EQ(step(tag).reply, server_texts::reply_authenticated);
}

TEST_F(ServerStep, ZeroBytesAndLargestMessagesOpen) {
    // The 17 counts the 12 bytes of the prefix, then a, zero, b, zero and the newline.
    const std::string with_zeros("Velmorante: a\0b\0\n", 17);
    auto [ct, tag] = seal(with_zeros);
    step(ct);
    step_result r = step(tag);
    ASSERT_EQ(r.plaintext_len, 17);
    EXPECT_EQ(plaintext(r), with_zeros);

    // This plaintext fills plaintext_ to its last byte, the upper limit of what one step can
    // return here.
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
    // The first line is 37 bytes and the second 14. If the buffer were not zeroed in between, byte
    // 14 would still be the m of "much", and the string compared here would run on into the old
    // text.
    EXPECT_STREQ(reinterpret_cast<const char*>(plaintext_), "Velmorante: b\n");
    EXPECT_EQ(r.plaintext_len, 14);
}

// What one step must do: its outcome, its reply (for an opened pair) and the
// lengths of the pieces it logs.
struct want {
    step_outcome outcome;
    // Null where a step's reply is not checked.
    const char* reply;
    // In message order: {16, 18, 16} is a late tag, a ciphertext and a tag in one message of 50
    // bytes.
    std::vector<std::size_t> pieces;
};

TEST_F(ServerStep, RecoversOnlyThePairsTheBytesProve) {
    // A long line, as a path of MTU 576 cuts it (524 bytes a segment), and a short one.
    const auto [lct, ltag] = seal("Velmorante: " + std::string(687, 'L') + "\n");
    const auto [sct, stag] = seal("Velmorante: short\n");
    ASSERT_EQ(lct.size(), 700u);
    const std::size_t s = sct.size();
    // The tail has 176 bytes, so its length alone tells it from a 16-byte tag.
    const bytes head = cut(lct, 0, 524), tail = cut(lct, 524, 700);
    // Here the tail is exactly as long as a tag, so it is taken for one and fails. The real tag,
    // arriving later, verifies against all 684 + 16 = 700 bytes.
    const bytes last16_head = cut(lct, 0, 684), last16 = cut(lct, 684, 700);
    const char* ok = server_texts::reply_authenticated;
    const char* failed = server_texts::reply_failed;
    const auto stored = step_outcome::ciphertext_stored;
    const auto opened = step_outcome::pair_opened;
    const auto late = step_outcome::late_tag_taken;
    struct row {
        const char* name;
        std::vector<bytes> messages;
        std::vector<want> wants;
    };
    // Two rules meet in these rows: after a short ciphertext the next message is its tag whatever
    // its length, while after a long one other bytes may still be its tail. In the receive size
    // row the ciphertext grows to 700 + 1000 + 348 = 2048 bytes, and the single byte that follows
    // is then tried as the tag.
    const row rows[] = {
        {"ciphertext and tag in one message", {join({lct, ltag})}, {{opened, ok, {700, 16}}}},
        {"a short ciphertext and its tag in one message", {join({sct, stag})}, {{opened, ok, {s, 16}}}},
        {"a ciphertext in two parts, then its tag",
         {head, tail, ltag},
         {{stored, nullptr, {524}}, {stored, nullptr, {176}}, {opened, ok, {16}}}},
        {"a tail glued to the tag", {head, join({tail, ltag})}, {{stored, nullptr, {524}}, {opened, ok, {176, 16}}}},
        {"a tag longer than 16 bytes is tried on its first 16 first",
         {lct, join({ltag, of("xyz")})},
         {{stored, nullptr, {700}}, {opened, ok, {19}}}},
        {"a 16-byte tail fails, and its tag, late, shifts nothing",
         {last16_head, last16, ltag, sct, stag},
         {{stored, nullptr, {684}},
          {opened, failed, {16}},
          {late, nullptr, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a late tag in front of the next ciphertext",
         {last16_head, last16, join({ltag, sct}), stag},
         {{stored, nullptr, {684}}, {opened, failed, {16}}, {stored, nullptr, {16, s}}, {opened, ok, {16}}}},
        {"a late tag in front of the next pair",
         {last16_head, last16, join({ltag, sct, stag})},
         {{stored, nullptr, {684}}, {opened, failed, {16}}, {opened, ok, {16, s, 16}}}},
        {"the late tag of a pair whose tag message was not its tag",
         {sct, of("noise"), stag, sct, stag},
         {{stored, nullptr, {s}},
          {opened, failed, {5}},
          {late, nullptr, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a short ciphertext cut in two is a failed pair, as by count, and its tag comes late",
         {cut(sct, 0, 10), cut(sct, 10, s), stag, sct, stag},
         {{stored, nullptr, {10}},
          {opened, failed, {s - 10}},
          {late, nullptr, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a late tag is looked for once only",
         {sct, of("noise"), of("other"), stag},
         {{stored, nullptr, {s}}, {opened, failed, {5}}, {stored, nullptr, {5}}, {opened, failed, {16}}}},
        {"after a long ciphertext, 16 bytes that do not verify are a failed tag",
         {lct, random_bytes(16, 1), sct, stag},
         {{stored, nullptr, {700}}, {opened, failed, {16}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
        {"after a long ciphertext, other bytes are its tail up to the receive size, then a tag as by count",
         {lct, random_bytes(1000, 2), random_bytes(348, 3), random_bytes(1, 4), sct, stag},
         {{stored, nullptr, {700}},
          {stored, nullptr, {1000}},
          {stored, nullptr, {348}},
          {opened, failed, {1}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"after a short ciphertext, any message is its tag, as by count",
         {sct, random_bytes(40, 5), sct, stag},
         {{stored, nullptr, {s}}, {opened, failed, {40}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
        {"a pair under another key fails, and the next pair is in step",
         {sct, random_bytes(16, 6), sct, stag},
         {{stored, nullptr, {s}}, {opened, failed, {16}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.messages.size(), r.wants.size());
        // Without this, a row that ends on a failed pair would leave the next row's first message
        // to be searched for a late tag.
        state_ = {};
        for (std::size_t i = 0; i < r.messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i + 1));
            const step_result got = step(r.messages[i]);
            const want& w = r.wants[i];
            EXPECT_EQ(got.outcome, w.outcome);
            if (w.reply != nullptr) {
                EXPECT_EQ(got.reply, w.reply);
            }
            std::vector<std::size_t> pieces;
            std::size_t offset = 0;
            for (std::size_t p = 0; p < got.piece_count; ++p) {
                // Each piece must start where the one before it ended: lengths 16, 18 and 16 need
                // offsets 0, 16 and 34.
                EXPECT_EQ(got.pieces[p].offset, offset) << "the pieces leave out or repeat bytes";
                offset += got.pieces[p].length;
                pieces.push_back(got.pieces[p].length);
            }
            EXPECT_EQ(offset, r.messages[i].size()) << "the pieces are not the whole message";
            EXPECT_EQ(pieces, w.pieces);
            // Measures capacity and not size, so memory reserved beyond one receive fails the test
            // even when few bytes are stored.
            EXPECT_LE(state_.ciphertext.capacity(), receive_size);
        }
    }
}

TEST_F(ServerStep, OpensTheLongLineThatWasRecovered) {
    const std::string text = "Velmorante: " + std::string(1011, 'x') + "\n";
    const auto [ct, tag] = seal(text);
    // The line is 12 + 1011 + 1 = 1024 bytes, so the second message carries the other 500 and the
    // 16-byte tag.
    step(cut(ct, 0, 524));
    const step_result r = step(join({cut(ct, 524, ct.size()), tag}));
    ASSERT_EQ(r.plaintext_len, static_cast<int>(text.size()));
    EXPECT_EQ(plaintext(r), text);
    // An opened pair must leave nothing behind, so that the next message starts a new pair.
    EXPECT_TRUE(state_.ciphertext.empty());
    EXPECT_FALSE(state_.waiting_for_tag);
}

TEST_F(ServerStep, ReadsOnOnlyAfterWhatMayBeTheFirstSegmentOfALongerCiphertext) {
    const auto [lct, ltag] = seal("Velmorante: " + std::string(687, 'L') + "\n");
    const auto [sct, stag] = seal("Velmorante: short\n");
    bytes exit_and_zeros = of("\\exit\n");
    // At 600 bytes the message is past the 512 mark, so it is its content, not its length, that
    // must stop the reading.
    exit_and_zeros.resize(600, 0);
    const pairing_state fresh;
    pairing_state waiting;
    waiting.ciphertext = lct;
    waiting.waiting_for_tag = true;
    // A pair that failed: the long line's first 684 bytes, and its last 16 taken as their tag.
    pairing_state failed;
    failed.ciphertext = lct;
    // The ciphertext keeps all 700 bytes, including the 16 that failed as a tag, because the late
    // tag covers them all; this field marks where the split lay.
    failed.failed_ciphertext_size = 684;
    struct row {
        const char* name;
        const pairing_state& state;
        bytes message;
        bool reads_on;
    };
    // A late tag is taken off before the length is judged: 16 + 512 bytes read on, but 16 + 511 =
    // 527 do not, though 527 fresh bytes would pass the mark.
    const row rows[] = {
        {"a first segment at MTU 576", fresh, cut(lct, 0, 524), true},
        {"512 bytes", fresh, cut(lct, 0, 512), true},
        {"511 bytes", fresh, cut(lct, 0, 511), false},
        {"a ciphertext with its tag", fresh, join({lct, ltag}), false},
        {"a whole receive", fresh, random_bytes(receive_size, 7), false},
        {"one byte short of a whole receive", fresh, random_bytes(receive_size - 1, 8), true},
        {"the exit message", fresh, exit_and_zeros, false},
        {"in a tag's place", waiting, random_bytes(600, 9), false},
        {"a late tag before 512 bytes", failed, join({ltag, cut(lct, 0, 512)}), true},
        {"a late tag before 511 bytes", failed, join({ltag, cut(lct, 0, 511)}), false},
        {"a late tag before a short pair", failed, join({ltag, sct, stag}), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(reads_on(r.state, settings_, r.message.data(), r.message.size(), plaintext_), r.reads_on);
    }
}

}  // namespace
