/*
 * Feeds sealed lines to the server's pairing step by step, cut, joined, late or mixed with stray
 * bytes, and checks how each received message is taken: as a ciphertext, a part of one, a tag, a
 * late tag or the exit message. A fixture seals text with the same settings that the step opens it
 * with, and carries the pairing state and the plaintext buffer from one step to the next, so the
 * order of the steps in a test matters. The large tests are tables whose rows each begin from a
 * fresh state or from a prepared one. Deciding and taking are also tested apart, because a
 * decision may be made again as more bytes are read on.
 */
#include "client.h"
#include "server.h"

#include <algorithm>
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

// Stands for several sends that arrive in one receive: the parts follow each other with no mark
// between them, so the step has to find the borders itself.
bytes join(std::initializer_list<bytes> parts) {
    bytes joined;
    for (const bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The range is half open, so cut(lct, 524, 700) gives 176 bytes, and two cuts that share a border
// lose and repeat nothing. The bounds are not checked: start must not pass end, nor end the size
// of the vector.
bytes cut(const bytes& from, std::size_t start, std::size_t end) {
    return bytes(from.begin() + static_cast<std::ptrdiff_t>(start), from.begin() + static_cast<std::ptrdiff_t>(end));
}

// The seed fixes the bytes, so a row sees the same ones on each run. A distinct seed per use keeps
// the stray bytes of one row from being those of another.
bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator{seed};
    bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(generator());
    return out;
}

class ServerStep : public ::testing::Test {
protected:
    // Fixed key, IV and additional data make sealing repeatable: the same text gives the same
    // ciphertext and tag. Tests rely on this when they send one sealed pair several times.
    void SetUp() override {
        for (int i = 0; i < key_size; ++i) settings_.key[i] = static_cast<unsigned char>(i);
        for (int i = 0; i < iv_size; ++i) settings_.iv[i] = static_cast<unsigned char>(0xA0 + i);
        settings_.aad = "step";
    }
    // Ciphertext and tag of text under the fixture's settings.
    std::pair<bytes, bytes> seal(const std::string& text) const {
        // GCM does not pad, so the ciphertext is exactly as long as the text. The piece lengths
        // expected in the tables follow from that.
        bytes ciphertext(text.size()), tag(tag_size);
        gcm_encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                    reinterpret_cast<const unsigned char*>(settings_.aad), aad_length(settings_), settings_.key,
                    settings_.iv, iv_size, ciphertext.data(), tag.data());
        return {ciphertext, tag};
    }
    // Each call moves state_ on and may overwrite plaintext_, so what an opened pair left there
    // has to be read before the next call.
    step_result step(const bytes& message) {
        return server_step(state_, settings_, message.data(), message.size(), plaintext_);
    }
    // Takes the length from the result instead of looking for a terminator, so zero bytes inside a
    // line are kept, and a line that fills the buffer is read correctly.
    std::string plaintext(const step_result& r) const {
        return std::string(reinterpret_cast<const char*>(plaintext_), static_cast<std::size_t>(r.plaintext_len));
    }

    channel_settings settings_;
    // GoogleTest builds a new fixture for each test, so this starts fresh there; the tables that
    // run many rows within one test reset it themselves.
    pairing_state state_;
    unsigned char plaintext_[receive_size];
};

TEST_F(ServerStep, PairsByCountAndChoosesTheReply) {
    const auto [ct, tag] = seal("Velmorante: hi!\n");
    ASSERT_EQ(ct.size(), 16u);
    bytes bad_tag = tag;
    // One flipped bit is enough to make the tag fail, while the message keeps the 16 bytes of a
    // real one.
    bad_tag[0] ^= 0x01;

    // The text is 16 bytes long so that ciphertext and tag have the same length, and length cannot
    // tell them apart. After the failed pair below, the ciphertext sent again could by its size be
    // a late tag; it does not verify the failed pair, so it begins a new one.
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
    EXPECT_EQ(plaintext(r), "Velmorante: hi!\n");

    // Content never tells a ciphertext from a tag: a tag sent first is taken as a ciphertext.
    EXPECT_EQ(step(tag).outcome, step_outcome::ciphertext_stored);
    // The held bytes are the tag here and the ciphertext stands in the tag's place, so the pair
    // fails. The step does not try the two the other way round.
    EXPECT_EQ(step(ct).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, TagIsTheFirstSixteenBytesOfItsMessage) {
    const auto [ct, tag] = seal("Velmorante: longer tag\n");
    bytes long_tag = tag;
    long_tag.insert(long_tag.end(), {'x', 'y', 'z'});
    step(ct);
    EXPECT_EQ(step(long_tag).reply, server_texts::reply_authenticated);

    // Shorter, and not verifying, it is taken as more of the ciphertext; the
    // 16 bytes after it are the tag, which fails.
    step(ct);
    // This needs a text whose tag does not end in a zero byte, since 15 bytes completed with a
    // zero would otherwise verify. The ciphertext held grows from 23 to 38 bytes, which is why the
    // full tag no longer fits it in the next step.
    EXPECT_EQ(step(bytes(tag.begin(), tag.begin() + 15)).outcome, step_outcome::ciphertext_stored);
    EXPECT_EQ(step(tag).reply, server_texts::reply_failed);
}

TEST_F(ServerStep, ShortTagIsCompletedWithZeroBytes) {
    // Find a line whose tag ends in a zero byte (about one in 256 do): its
    // first 15 bytes alone then verify.
    for (int i = 0; i < 100000; ++i) {
        const auto [ct, tag] = seal("Velmorante: " + std::to_string(i) + "\n");
        // Candidates are skipped before any step is made, so the state is still fresh when the
        // first fitting one is found. The last byte has to be zero because that is the byte the
        // step fills in for a tag of 15.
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
    // The strings with a zero byte are given an explicit length, as a plain literal would end at
    // that byte: 6 characters of the exit line, the zero and "junk" make 11. The last row begins
    // with a zero, so nothing is left to compare before it.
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
    // The ciphertext must still be held after the exit message has been recognised; if that
    // message were stored as a tail or tried as a tag, the tag after it would not open the pair.
    step(ct);
    EXPECT_EQ(step(of("\\exit\n")).outcome, step_outcome::exit);
    EXPECT_EQ(step(tag).reply, server_texts::reply_authenticated);
}

TEST_F(ServerStep, ZeroBytesAndLargestMessagesOpen) {
    const std::string with_zeros("Velmorante: a\0b\0\n", 17);
    // Not const, unlike in most of the tests, because the second pair is assigned to the same
    // names through std::tie.
    auto [ct, tag] = seal(with_zeros);
    step(ct);
    step_result r = step(tag);
    ASSERT_EQ(r.plaintext_len, 17);
    EXPECT_EQ(plaintext(r), with_zeros);

    // A line of receive_size bytes fills the plaintext buffer to its last byte and leaves no room
    // for a terminator, so the returned length is the sole mark of its end.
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
    // The comparison stops at the first zero byte, so it holds only if the byte after the 14 of
    // the second line is zero. Were the buffer not cleared, the rest of the longer first line
    // would follow and the strings would differ.
    EXPECT_STREQ(reinterpret_cast<const char*>(plaintext_), "Velmorante: b\n");
    EXPECT_EQ(r.plaintext_len, 14);
}

// What one step must do: its outcome, its reply (for an opened pair) and the
// lengths of the pieces it logs.
struct want {
    step_outcome outcome;
    // Null means that the reply is not compared, not that it must be null.
    const char* reply;
    // In the order of the bytes: a late tag, a ciphertext and its tag received together are 16, s
    // and 16.
    std::vector<std::size_t> pieces;
};

TEST_F(ServerStep, RecoversOnlyThePairsTheBytesProve) {
    // A long line, as a path of MTU 576 cuts it (524 bytes a segment), and a short one.
    const auto [lct, ltag] = seal("Velmorante: " + std::string(687, 'L') + "\n");
    const auto [sct, stag] = seal("Velmorante: short\n");
    const auto [mct, mtag] = seal("Velmorante: " + std::string(287, 'M') + "\n");
    // The rows below write piece lengths and cuts as plain numbers, so a changed text must stop
    // the test here: 12 + 687 + 1 = 700, and 12 + 287 + 1 = 300.
    ASSERT_EQ(lct.size(), 700u);
    ASSERT_EQ(mct.size(), 300u);
    const std::size_t s = sct.size();
    const bytes head = cut(lct, 0, 524), tail = cut(lct, 524, 700);
    // A tail of exactly 16 bytes is the hard case: by its length it could be the tag of the 684
    // bytes before it. It is tried as that tag and fails, and only the real tag shows that all 700
    // bytes were one ciphertext.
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
    // Two rows show the limits. With "j" in front of the tag, the first 16 of the 17 bytes do not
    // verify but the last 16 do, so the pair opens and the 17 bytes stay one piece. With "other"
    // after a failed pair, the 5 bytes are no late tag and become the new ciphertext; the failed
    // pair is then given up, so its tag, coming next, is tried on "other" and fails. In the row of
    // tails, 700 + 1000 + 348 = 2048 bytes are held, and the single byte after them is taken as a
    // tag.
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
         {sct, random_bytes(16, 10), stag, sct, stag},
         {{stored, nullptr, {s}},
          {opened, failed, {16}},
          {late, nullptr, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a short ciphertext cut in two, its tail alone, then its tag",
         {cut(sct, 0, 10), cut(sct, 10, s), stag, sct, stag},
         {{stored, nullptr, {10}},
          {stored, nullptr, {s - 10}},
          {opened, ok, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a ciphertext of 300 bytes in two parts, then its tag",
         {cut(mct, 0, 150), cut(mct, 150, 300), mtag, sct, stag},
         {{stored, nullptr, {150}},
          {stored, nullptr, {150}},
          {opened, ok, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a first part of exactly 512 bytes, then its tail, then its tag",
         {cut(lct, 0, 512), cut(lct, 512, 700), ltag},
         {{stored, nullptr, {512}}, {stored, nullptr, {188}}, {opened, ok, {16}}}},
        {"a late tag is looked for once only",
         {sct, random_bytes(16, 11), of("other"), stag},
         {{stored, nullptr, {s}}, {opened, failed, {16}}, {stored, nullptr, {5}}, {opened, failed, {16}}}},
        {"one byte glued in front of the tag",
         {lct, join({of("j"), ltag}), sct, stag},
         {{stored, nullptr, {700}}, {opened, ok, {17}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
        {"20 bytes glued in front of the tag",
         {lct, join({random_bytes(20, 12), ltag}), sct, stag},
         {{stored, nullptr, {700}}, {opened, ok, {36}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
        {"bytes glued in front of the tag after a tail",
         {head, tail, join({random_bytes(20, 13), ltag}), sct, stag},
         {{stored, nullptr, {524}},
          {stored, nullptr, {176}},
          {opened, ok, {36}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"bytes between the pieces make the line fail, and the next pair is in step",
         {head, random_bytes(7, 14), tail, ltag, sct, stag},
         {{stored, nullptr, {524}},
          {stored, nullptr, {7}},
          {stored, nullptr, {176}},
          {opened, failed, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"bytes glued to a piece make the line fail, and the next pair is in step",
         {join({head, random_bytes(3, 15)}), tail, ltag, sct, stag},
         {{stored, nullptr, {527}},
          {stored, nullptr, {176}},
          {opened, failed, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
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
        {"after a short ciphertext too, a message not 16 bytes long is its tail, and 16 bytes its tag",
         {sct, random_bytes(40, 5), random_bytes(16, 16), sct, stag},
         {{stored, nullptr, {s}},
          {stored, nullptr, {40}},
          {opened, failed, {16}},
          {stored, nullptr, {s}},
          {opened, ok, {16}}}},
        {"a pair under another key fails, and the next pair is in step",
         {sct, random_bytes(16, 6), sct, stag},
         {{stored, nullptr, {s}}, {opened, failed, {16}}, {stored, nullptr, {s}}, {opened, ok, {16}}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.messages.size(), r.wants.size());
        // Some rows end with a ciphertext or a failed pair still held, which would change how the
        // first message of the next row is taken.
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
                // Pieces must touch: for 16, s and 16 with s = 18 they start at 0, 16 and 34 and
                // end at 50. The sum alone would not show a gap made up for by an overlap.
                EXPECT_EQ(got.pieces[p].offset, offset) << "the pieces leave out or repeat bytes";
                offset += got.pieces[p].length;
                pieces.push_back(got.pieces[p].length);
            }
            EXPECT_EQ(offset, r.messages[i].size()) << "the pieces are not the whole message";
            EXPECT_EQ(pieces, w.pieces);
            // Capacity is checked and not size, since a vector that grows by itself may allocate
            // more than it holds. The state has to keep its allocation within one receive, however
            // many tails are added.
            EXPECT_LE(state_.bytes.capacity(), receive_size);
        }
    }
}

TEST_F(ServerStep, ATagOverdueFailsItsPairAndShiftsNothing) {
    const auto [lct, ltag] = seal("Velmorante: " + std::string(987, 'k') + "\n");
    const auto [sct, stag] = seal("Velmorante: short\n");
    ASSERT_EQ(lct.size(), 1000u);
    const std::size_t s = sct.size();
    // 400 + 7 + 600 = 1007 bytes. The 7 foreign bytes are inside the ciphertext, so no tag can
    // verify it, wherever in a later message the tag stands.
    const bytes among = join({cut(lct, 0, 400), random_bytes(7, 20), cut(lct, 400, 1000)});
    const bytes silence;  // no message within the patience
    const char* ok = server_texts::reply_authenticated;
    const char* failed = server_texts::reply_failed;
    const auto stored = step_outcome::ciphertext_stored;
    const auto opened = step_outcome::pair_opened;
    // What one step must do, and whether the loop then waits for a tag within the patience.
    struct event {
        bytes message;
        want w;
        // Checked after the step: true while a ciphertext is held, false once the pair has opened
        // or failed, or a late tag was taken.
        bool tag_awaited;
    };
    struct row {
        const char* name;
        std::vector<event> events;
    };
    // In the first row the 17 bytes cannot open the 1007, and as they are not 16 long they are
    // stored as a tail. A tag is still awaited, and silence is what ends the pair; without that,
    // the next line's ciphertext would be added to it as well. In the last row 16 bytes do have a
    // tag's length, so the pair fails without waiting.
    const row rows[] = {
        {"bytes among the pieces and in front of the tag",
         {{among, {stored, nullptr, {1007}}, true},
          {join({of("j"), ltag}), {stored, nullptr, {17}}, true},
          {silence, {opened, failed, {}}, false},
          {sct, {stored, nullptr, {s}}, true},
          {stag, {opened, ok, {16}}, false}}},
        {"bytes among the pieces and after the tag",
         {{among, {stored, nullptr, {1007}}, true},
          {join({ltag, random_bytes(20, 21)}), {stored, nullptr, {36}}, true},
          {silence, {opened, failed, {}}, false},
          {sct, {stored, nullptr, {s}}, true},
          {stag, {opened, ok, {16}}, false}}},
        {"a tail, then its tag past the patience, which shifts nothing",
         {{cut(lct, 0, 524), {stored, nullptr, {524}}, true},
          {cut(lct, 524, 1000), {stored, nullptr, {476}}, true},
          {silence, {opened, failed, {}}, false},
          {ltag, {step_outcome::late_tag_taken, nullptr, {16}}, false},
          {sct, {stored, nullptr, {s}}, true},
          {stag, {opened, ok, {16}}, false}}},
        {"a late tail, then its tag in time",
         {{cut(lct, 0, 524), {stored, nullptr, {524}}, true},
          {cut(lct, 524, 700), {stored, nullptr, {176}}, true},
          {cut(lct, 700, 1000), {stored, nullptr, {300}}, true},
          {ltag, {opened, ok, {16}}, false},
          {sct, {stored, nullptr, {s}}, true}}},
        {"a ciphertext alone, then its tag past the patience, which shifts nothing",
         {{sct, {stored, nullptr, {s}}, true},
          {silence, {opened, failed, {}}, false},
          {stag, {step_outcome::late_tag_taken, nullptr, {16}}, false},
          {sct, {stored, nullptr, {s}}, true},
          {stag, {opened, ok, {16}}, false}}},
        // As a client whose key is another sends a line while it waits in a
        // backlog: ciphertext and tag in one receive, which no tag opens.
        {"a whole line sealed under another key, sent at once",
         {{random_bytes(s + 16, 23), {stored, nullptr, {s + 16}}, true},
          {silence, {opened, failed, {}}, false},
          {sct, {stored, nullptr, {s}}, true},
          {stag, {opened, ok, {16}}, false}}},
        {"after bytes among the pieces, 16 bytes are a tag that fails at once",
         {{among, {stored, nullptr, {1007}}, true},
          {random_bytes(16, 22), {opened, failed, {16}}, false},
          {sct, {stored, nullptr, {s}}, true}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        state_ = {};
        for (std::size_t i = 0; i < r.events.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i + 1));
            const event& e = r.events[i];
            // Copied before the step, which changes the state, so that the checks after a silence
            // can compare against it.
            const bytes held_before = state_.bytes;
            // An empty message never reaches server_step; it stands for the patience running out,
            // which has a step of its own that takes no bytes and so logs no pieces.
            const step_result got = e.message.empty() ? tag_overdue_step(state_) : step(e.message);
            EXPECT_EQ(got.outcome, e.w.outcome);
            if (e.w.reply != nullptr) {
                EXPECT_EQ(got.reply, e.w.reply);
            }
            std::vector<std::size_t> pieces;
            for (std::size_t p = 0; p < got.piece_count; ++p) pieces.push_back(got.pieces[p].length);
            EXPECT_EQ(pieces, e.w.pieces);
            EXPECT_EQ(awaits_tag(state_), e.tag_awaited);
            if (e.message.empty()) {
                // The failed pair is kept whole, for its tag, should it come later still.
                EXPECT_EQ(got.plaintext_len, 0);
                EXPECT_EQ(got.read_on_room, 0u);
                EXPECT_EQ(state_.holds, held::failed_pair);
                EXPECT_EQ(state_.bytes, held_before);
                // Here the whole of what is held counts as ciphertext, because no bytes were taken
                // as the tag. After a 16-byte message that failed as a tag, the size is smaller
                // than what is held, such as 684 of 700.
                EXPECT_EQ(state_.failed_ciphertext_size, held_before.size());
            }
        }
    }
}

TEST_F(ServerStep, OpensTheLongLineThatWasRecovered) {
    const std::string text = "Velmorante: " + std::string(1011, 'x') + "\n";
    const auto [ct, tag] = seal(text);
    step(cut(ct, 0, 524));
    // The text has 12 + 1011 + 1 = 1024 bytes, so this message is the remaining 500 and the tag,
    // 516 in all. The tag is found at its end and the ciphertext is put together across both
    // messages.
    const step_result r = step(join({cut(ct, 524, ct.size()), tag}));
    ASSERT_EQ(r.plaintext_len, static_cast<int>(text.size()));
    EXPECT_EQ(plaintext(r), text);
    // Nothing may stay behind from a pair that opened, unlike one that failed, whose bytes are
    // kept for a late tag.
    EXPECT_TRUE(state_.bytes.empty());
    EXPECT_EQ(state_.holds, held::nothing);
}

TEST_F(ServerStep, ReadsOnWhileTheMessageIsACiphertextOrAPartOfOne) {
    const auto [lct, ltag] = seal("Velmorante: " + std::string(687, 'L') + "\n");
    const auto [sct, stag] = seal("Velmorante: short\n");
    bytes exit_and_zeros = of("\\exit\n");
    // Zeros up to 600 bytes give the message the size of a possible first segment, yet it is
    // decided at once because the exit line ends at the first zero.
    exit_and_zeros.resize(600, 0);
    const pairing_state fresh;
    pairing_state waiting;
    waiting.holds = held::ciphertext_awaiting_tag;
    waiting.bytes = lct;
    // A pair that failed: the long line's first 684 bytes, and its last 16 taken as their tag.
    pairing_state failed;
    failed.holds = held::failed_pair;
    failed.bytes = lct;
    failed.failed_ciphertext_size = 684;
    struct row {
        const char* name;
        // A reference, so several rows share one prepared state. That works because deciding must
        // leave it as it was, which the loop checks.
        const pairing_state& state;
        bytes message;
        // How many more bytes may be read on to this message before it is taken; 0 means that it
        // is taken as it is.
        std::size_t room;
    };
    // The room is what a receive holds less the ciphertext so far. A tail counts with the bytes
    // already held: 700 + 600. A late tag counts with its message, 16 + 511 = 527, but the failed
    // pair's 700 bytes do not. The tail that does not fit makes 700 + receive_size - 699, one byte
    // more than receive_size, so there is no room.
    const row rows[] = {
        {"a first segment at MTU 576", fresh, cut(lct, 0, 524), receive_size - 524},
        {"a first segment of MSS 48", fresh, cut(lct, 0, 36), receive_size - 36},
        {"one byte", fresh, cut(lct, 0, 1), receive_size - 1},
        {"a ciphertext with its tag", fresh, join({lct, ltag}), 0},
        {"a whole receive", fresh, random_bytes(receive_size, 7), 0},
        {"the exit message", fresh, exit_and_zeros, 0},
        {"a tail in a tag's place", waiting, random_bytes(600, 9), receive_size - 700 - 600},
        {"a tag that fails", waiting, random_bytes(16, 10), 0},
        {"the tag", waiting, ltag, 0},
        {"a tail that does not fit", waiting, random_bytes(receive_size - 699, 11), 0},
        {"a late tag alone", failed, ltag, 0},
        {"a late tag before a ciphertext", failed, join({ltag, cut(lct, 0, 511)}), receive_size - 527},
        {"a late tag before a short pair", failed, join({ltag, sct, stag}), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const pairing_state before = r.state;
        EXPECT_EQ(decide_step(r.state, settings_, r.message.data(), r.message.size(), plaintext_).read_on_room, r.room);
        EXPECT_EQ(r.state.bytes, before.bytes) << "deciding changed the state";
    }
}

TEST_F(ServerStep, AMessageReadOnIsDecidedAsAWhole) {
    // Three parts close together, the last of 16 bytes, as the loop reads
    // them on: what has come is decided again after each, and only the whole
    // is taken; the 16 bytes are no tag.
    const auto [ct, tag] = seal("Velmorante: " + std::string(687, 'T') + "\n");
    const std::size_t ends[] = {300, 684, 700};
    step_result r;
    for (const std::size_t end : ends) {
        SCOPED_TRACE(end);
        // Each pass decides from the first byte again, with a later end, and not on the new part
        // alone. Taken by themselves after 684 stored bytes, the last 16 would be tried as a tag
        // and fail the pair.
        r = decide_step(state_, settings_, ct.data(), end, plaintext_);
        EXPECT_EQ(r.outcome, step_outcome::ciphertext_stored);
        EXPECT_EQ(r.read_on_room, receive_size - end);
        EXPECT_EQ(state_.holds, held::nothing);
    }
    // The result must be the one decided for exactly these bytes; it is the last pass's, whose end
    // of 700 is the full ciphertext. This call is what changes the state.
    take_step(state_, r, ct.data(), ct.size());
    EXPECT_EQ(state_.bytes, ct);
    r = step(tag);
    ASSERT_EQ(r.outcome, step_outcome::pair_opened);
    EXPECT_EQ(r.reply, server_texts::reply_authenticated);
}

TEST_F(ServerStep, PlaintextStaysOnlyForAPairThatVerified) {
    // A late tag verifies a pair already answered; its text must not stay.
    const auto [lct, ltag] = seal("Velmorante: " + std::string(687, 'P') + "\n");
    step(cut(lct, 0, 684));
    step(cut(lct, 684, 700));
    // A pattern other than zero, so that the zeros expected below can only come from the step that
    // follows and not from an earlier one.
    std::memset(plaintext_, 0x55, sizeof plaintext_);
    // The tag proves the 700 bytes of the failed pair, and "next" becomes the new ciphertext.
    // Checking that tag goes through decryption, yet the outcome reports no opened pair, so a
    // caller would not expect text in the buffer.
    const step_result r = step(join({ltag, of("next")}));
    EXPECT_EQ(r.outcome, step_outcome::ciphertext_stored);
    EXPECT_TRUE(std::all_of(plaintext_, plaintext_ + receive_size, [](unsigned char b) { return b == 0; }));
}

}  // namespace
