// The server's pairing rules, stated a second time and on their own: what
// the server makes of each message of a connection. The fuzzer holds
// server_step to it, and pairing_replay answers the end-to-end peers from it.
// It knows nothing of how the server codes the rules: a pair verifies when
// the verifier it is given says so.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace pairing_model {

using bytes = std::vector<unsigned char>;

inline constexpr std::size_t receive_size = 2048;  // the most one message holds
inline constexpr std::size_t tag_bytes = 16;

// Says whether a ciphertext and a tag of 16 bytes verify, and to what plaintext.
class verifier {
public:
    virtual ~verifier() = default;
    virtual std::optional<bytes> opens(const bytes& ciphertext, const bytes& tag) const = 0;
};

enum class outcome { exit, ciphertext_stored, pair_opened, late_tag_taken };

// What the server makes of one message.
struct expected {
    outcome what = outcome::exit;
    std::vector<std::size_t> pieces;  // the lengths the log shows, in order
    std::optional<bytes> plaintext;   // for an opened pair that verifies
    std::size_t read_on_room = 0;     // how many more bytes the message may take
};

// A message is the exit message when its bytes up to the first zero byte (or
// all of them) are exactly the exit text.
inline bool is_exit(const bytes& message) {
    static constexpr unsigned char exit_text[] = {'\\', 'e', 'x', 'i', 't', '\n'};
    const auto end = std::find(message.begin(), message.end(), 0);
    return std::equal(message.begin(), end, exit_text, exit_text + sizeof exit_text);
}

// One connection's messages, in order. The server pairs them by count (a
// ciphertext, then its tag: the tag message's first 16 bytes, completed with
// zero bytes) and reads on after a ciphertext or a part of one; where the
// count would lose a line or wait for a tag that has come, the bytes decide;
// and where a tail came in the tag's place, silence past the server's
// patience (silence()) makes that pair fail.
class connection {
public:
    explicit connection(const verifier& verify) : verify_(verify) {}

    // What the message is, as the state stands; the state is left as it is.
    expected decide(const bytes& message) const {
        if (is_exit(message)) return {};
        return awaiting_ ? as_tag(message) : as_ciphertext(message);
    }

    // Takes message, of which decide said want.
    void take(const expected& want, const bytes& message) {
        switch (want.what) {
            case outcome::exit:
                return;
            case outcome::ciphertext_stored:
                // A tail joins the ciphertext; else the last piece is a new one.
                if (!awaiting_) stored_.clear();
                stored_.insert(stored_.end(), message.end() - static_cast<std::ptrdiff_t>(want.pieces.back()),
                               message.end());
                awaiting_ = true;
                failed_.clear();
                failed_with_tag_.clear();
                return;
            case outcome::pair_opened:
                if (!want.plaintext) {
                    failed_ = stored_;
                    failed_with_tag_ = stored_;
                    if (stored_.size() + message.size() <= receive_size)
                        failed_with_tag_.insert(failed_with_tag_.end(), message.begin(), message.end());
                } else {
                    failed_.clear();
                    failed_with_tag_.clear();
                }
                break;
            case outcome::late_tag_taken:
                failed_.clear();
                failed_with_tag_.clear();
                break;
        }
        stored_.clear();
        awaiting_ = false;
    }

    expected step(const bytes& message) {
        expected want = decide(message);
        take(want, message);
        return want;
    }

    // What the silence is when no message has come within the server's
    // patience while a tail awaits its tag: that pair fails, with nothing to
    // log, and is kept for its tag as any failed pair, taken without a message.
    static expected tag_overdue() { return opened({}, std::nullopt); }

    expected silence() {
        expected want = tag_overdue();
        take(want, {});
        return want;
    }

    // A ciphertext awaits its tag, which the server waits for no longer than
    // its patience.
    bool awaiting_tag() const { return awaiting_; }
    const bytes& stored() const { return stored_; }                    // the ciphertext that awaits its tag
    const bytes& failed() const { return failed_; }                    // the ciphertext of the pair that failed last
    const bytes& failed_with_tag() const { return failed_with_tag_; }  // and the message taken as its tag, if both fit

private:
    std::optional<bytes> opens(const bytes& ciphertext, const unsigned char* tag_start, std::size_t tag_count) const {
        bytes tag(tag_bytes, 0);
        std::copy_n(tag_start, std::min(tag_count, tag_bytes), tag.begin());
        return verify_.opens(ciphertext, tag);
    }

    static expected opened(std::vector<std::size_t> pieces, std::optional<bytes> plaintext) {
        return {outcome::pair_opened, std::move(pieces), std::move(plaintext), 0};
    }

    expected as_tag(const bytes& message) const {
        const std::size_t n = message.size();
        if (auto plaintext = opens(stored_, message.data(), n)) return opened({n}, plaintext);
        const bool fits = stored_.size() + n <= receive_size;
        if (n > tag_bytes) {
            const unsigned char* last = message.data() + n - tag_bytes;
            if (fits) {
                bytes with_tail = stored_;
                with_tail.insert(with_tail.end(), message.begin(), message.end() - tag_bytes);
                if (auto plaintext = opens(with_tail, last, tag_bytes))
                    return opened({n - tag_bytes, tag_bytes}, plaintext);
            }
            // Bytes of no account, then the tag.
            if (auto plaintext = opens(stored_, last, tag_bytes)) return opened({n}, plaintext);
        }
        // A tag is 16 bytes: anything else that fits is more of the ciphertext.
        if (n != tag_bytes && fits) return {outcome::ciphertext_stored, {n}, {}, receive_size - stored_.size() - n};
        return opened({n}, std::nullopt);
    }

    expected as_ciphertext(const bytes& message) const {
        expected want{outcome::ciphertext_stored, {}, {}, 0};
        std::size_t start = 0;
        if (!failed_.empty() && message.size() >= tag_bytes &&
            ((failed_with_tag_.size() > failed_.size() && opens(failed_with_tag_, message.data(), tag_bytes)) ||
             opens(failed_, message.data(), tag_bytes))) {
            start = tag_bytes;
            want.pieces.push_back(tag_bytes);
        }
        const bytes rest(message.begin() + static_cast<std::ptrdiff_t>(start), message.end());
        if (rest.empty()) {
            want.what = outcome::late_tag_taken;
            return want;
        }
        if (rest.size() > tag_bytes) {
            const bytes ciphertext(rest.begin(), rest.end() - tag_bytes);
            if (auto plaintext = opens(ciphertext, rest.data() + ciphertext.size(), tag_bytes)) {
                want.pieces.insert(want.pieces.end(), {ciphertext.size(), tag_bytes});
                want.what = outcome::pair_opened;
                want.plaintext = plaintext;
                return want;
            }
        }
        want.pieces.push_back(rest.size());
        want.read_on_room = receive_size - message.size();
        return want;
    }

    const verifier& verify_;
    bytes stored_;  // the ciphertext that awaits its tag
    bool awaiting_ = false;
    bytes failed_;           // the ciphertext of the pair that failed last, until the next message
    bytes failed_with_tag_;  // that, and the message taken as its tag when both fit in one receive
};

}  // namespace pairing_model
