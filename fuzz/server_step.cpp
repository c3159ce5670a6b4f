// Fuzzes server_step, everything the server does with one received message
// apart from the socket calls, over a whole connection's worth of messages.
//
// Input: one byte that gives the length of ADD (0 to 32) and its bytes, then
// records of an op byte, a length n (two bytes, little endian, taken modulo
// 2049) and a payload of up to n bytes:
//   op 0: the payload as one message;
//   op 1: the payload sealed as the client seals a line: its ciphertext as one message;
//   op 2: the tag of the latest sealing as one message, cut to n bytes when n is
//         below 16 (0 stands for 16), or followed by n - 16 payload bytes;
//   op 3: the exit text followed by the payload as one message;
//   op 4: the first n bytes of the latest sealing's ciphertext (all of it
//         for 0 or more), as a path that cuts it sends them;
//   op 5: the latest sealing's ciphertext from byte n on, then its tag, in
//         one message;
//   op 6: the latest sealing's ciphertext from byte n on, alone.
// Every message holds 1 to 2048 bytes, as one receive does.
#include "client.h"
#include "server.h"
#include "check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

constexpr auto tag_bytes = static_cast<std::size_t>(tag_size);
constexpr unsigned char exit_text[] = {'\\', 'e', 'x', 'i', 't', '\n'};

struct sealing {
    bytes tag;
    bytes plaintext;
};

// Reads the records of the input one message at a time.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool take(std::size_t n, bytes& out) {
        n = std::min(n, size_ - at_);
        out.assign(data_ + at_, data_ + at_ + n);
        at_ += n;
        return n != 0;
    }
    bool record(unsigned& op, std::size_t& n) {
        if (size_ - at_ < 3) return false;
        op = data_[at_] % 7u;
        n = (data_[at_ + 1] | std::size_t{data_[at_ + 2]} << 8) % (receive_size + 1);
        at_ += 3;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A message is the exit message when its bytes up to the first zero byte (or
// all of them) are exactly the exit text.
bool model_is_exit(const bytes& message) {
    std::size_t text_length = 0;
    while (text_length < message.size() && message[text_length] != 0) ++text_length;
    return text_length == sizeof exit_text && std::equal(exit_text, exit_text + sizeof exit_text, message.begin());
}

// The step's rules over sealings the model knows: a pair verifies exactly
// when the client sealed that ciphertext with that tag.
class connection_model {
public:
    explicit connection_model(const channel_settings& settings, std::size_t aad_len)
        : settings_(settings), aad_len_(static_cast<int>(aad_len)) {}

    bytes seal(const bytes& plaintext) {
        bytes ciphertext(plaintext.size());
        bytes tag(tag_bytes);
        const int sealed = gcm_encrypt(plaintext.data(), static_cast<int>(plaintext.size()),
                                       reinterpret_cast<const unsigned char*>(settings_.aad), aad_len_, settings_.key,
                                       settings_.iv, iv_size, ciphertext.data(), tag.data());
        require(sealed == static_cast<int>(plaintext.size()), "sealing failed");
        sealings_[ciphertext] = {tag, plaintext};
        latest_ciphertext_ = ciphertext;
        latest_tag_ = tag;
        return ciphertext;
    }
    const bytes& latest_ciphertext() const { return latest_ciphertext_; }
    const bytes& latest_tag() const { return latest_tag_; }

    // Feeds one message to server_step and checks what it did.
    bool check_step(pairing_state& state, const bytes& message) {
        unsigned char plaintext[receive_size];
        const bool read_on = reads_on(state, settings_, message.data(), message.size(), plaintext);
        const bool in_ciphertext_place = !waiting_;
        const step_result got = server_step(state, settings_, message.data(), message.size(), plaintext);
        if (model_is_exit(message)) {
            require(got.outcome == step_outcome::exit, "the exit message was not recognised");
            require(got.piece_count == 0, "the exit message was logged");
            require(!read_on, "the loop would read on after the exit message");
            return false;
        }
        require(got.outcome != step_outcome::exit, "a message that is not the exit text ended the connection");
        const expected want = waiting_ ? take_tag(message) : take_ciphertext(message);
        require(got.outcome == want.outcome, "the step's outcome differs from the model");
        require(got.piece_count == want.pieces.size(), "the step logs another number of pieces than the model");
        std::size_t offset = 0;
        for (std::size_t i = 0; i < got.piece_count; ++i) {
            require(got.pieces[i].offset == offset && got.pieces[i].length == want.pieces[i],
                    "a piece differs from the model");
            offset += got.pieces[i].length;
        }
        require(offset == message.size(), "the pieces are not the whole message");
        // The loop reads on after what may be the first part of a longer ciphertext.
        require(read_on == (in_ciphertext_place && want.outcome == step_outcome::ciphertext_stored &&
                            want.pieces.back() >= read_on_size && message.size() < receive_size),
                "reads_on differs from the model");
        if (want.outcome != step_outcome::pair_opened) return true;
        if (want.opened == nullptr) {
            require(got.plaintext_len == 0, "a pair that was never sealed opened");
            require(got.reply == server_texts::reply_failed, "a failed pair got the wrong reply");
            return true;
        }
        const bytes& wanted = want.opened->plaintext;
        require(got.plaintext_len == static_cast<int>(wanted.size()), "a sealed pair did not open to its length");
        require(got.reply == server_texts::reply_authenticated, "an opened pair got the wrong reply");
        require(std::equal(wanted.begin(), wanted.end(), plaintext), "an opened pair gave the wrong plaintext");
        require(
            std::all_of(plaintext + wanted.size(), plaintext + receive_size, [](unsigned char b) { return b == 0; }),
            "the plaintext buffer was not zeroed before opening");
        return true;
    }
    void check_state(const pairing_state& state) const {
        require(state.waiting_for_tag == waiting_, "the step waits for another message than the model");
        require(state.ciphertext.capacity() <= receive_size, "the step holds more than one receive");
        if (waiting_) {
            require(state.ciphertext == stored_, "the stored ciphertext differs from the model");
        } else {
            require(state.failed_ciphertext_size == failed_.size(), "the failed pair differs from the model");
            if (!failed_.empty())
                require(state.ciphertext == failed_with_tag_, "the failed pair differs from the model");
        }
    }

private:
    struct expected {
        step_outcome outcome;
        std::vector<std::size_t> pieces;
        const sealing* opened = nullptr;  // for an opened pair that verifies
    };

    const sealing* verifying(const bytes& ciphertext, const unsigned char* tag_start, std::size_t tag_count) const {
        bytes tag(tag_bytes, 0);
        std::copy_n(tag_start, std::min(tag_count, tag_bytes), tag.begin());
        const auto found = sealings_.find(ciphertext);
        return found != sealings_.end() && found->second.tag == tag ? &found->second : nullptr;
    }

    expected take_tag(const bytes& message) {
        const std::size_t n = message.size();
        waiting_ = false;
        if (const sealing* pair = verifying(stored_, message.data(), n)) return {step_outcome::pair_opened, {n}, pair};
        const bool tail_fits = stored_.size() >= read_on_size && stored_.size() + n <= receive_size;
        if (tail_fits && n > tag_bytes) {
            bytes longer = stored_;
            longer.insert(longer.end(), message.begin(), message.end() - tag_bytes);
            if (const sealing* pair = verifying(longer, message.data() + n - tag_bytes, tag_bytes)) {
                return {step_outcome::pair_opened, {n - tag_bytes, tag_bytes}, pair};
            }
        }
        if (tail_fits && n != tag_bytes) {
            stored_.insert(stored_.end(), message.begin(), message.end());
            waiting_ = true;
            return {step_outcome::ciphertext_stored, {n}};
        }
        failed_ = stored_;
        failed_with_tag_ = stored_;
        if (stored_.size() + n <= receive_size)
            failed_with_tag_.insert(failed_with_tag_.end(), message.begin(), message.end());
        return {step_outcome::pair_opened, {n}};
    }

    expected take_ciphertext(const bytes& message) {
        expected want{step_outcome::ciphertext_stored, {}};
        std::size_t start = 0;
        if (!failed_.empty() && message.size() >= tag_bytes &&
            ((failed_with_tag_.size() > failed_.size() && verifying(failed_with_tag_, message.data(), tag_bytes)) ||
             verifying(failed_, message.data(), tag_bytes))) {
            start = tag_bytes;
            want.pieces.push_back(tag_bytes);
        }
        failed_.clear();
        failed_with_tag_.clear();
        const bytes rest(message.begin() + static_cast<std::ptrdiff_t>(start), message.end());
        if (rest.empty()) {
            want.outcome = step_outcome::late_tag_taken;
            return want;
        }
        if (rest.size() > tag_bytes) {
            const bytes ciphertext(rest.begin(), rest.end() - tag_bytes);
            if (const sealing* pair = verifying(ciphertext, rest.data() + ciphertext.size(), tag_bytes)) {
                want.pieces.insert(want.pieces.end(), {ciphertext.size(), tag_bytes});
                want.outcome = step_outcome::pair_opened;
                want.opened = pair;
                return want;
            }
        }
        want.pieces.push_back(rest.size());
        stored_ = rest;
        waiting_ = true;
        return want;
    }

    const channel_settings& settings_;
    int aad_len_;
    std::map<bytes, sealing> sealings_;  // ciphertext to its tag and plaintext
    bytes latest_ciphertext_;
    bytes latest_tag_;
    bytes stored_;  // the ciphertext that waits for its tag
    bool waiting_ = false;
    bytes failed_;           // the ciphertext of the pair that failed last, until the next message
    bytes failed_with_tag_;  // that, and the message taken as its tag when both fit in one receive
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    input_reader input{data + 1, size - 1};
    bytes aad_bytes;
    input.take(data[0] % 33u, aad_bytes);
    // ADD is an environment text: it ends at its first zero byte.
    const std::string aad(aad_bytes.begin(), std::find(aad_bytes.begin(), aad_bytes.end(), 0));

    channel_settings settings;
    for (int i = 0; i < key_size; ++i) settings.key[i] = static_cast<unsigned char>(0x11 * i + 3);
    for (int i = 0; i < iv_size; ++i) settings.iv[i] = static_cast<unsigned char>(0xF0 - 7 * i);
    settings.aad = aad.c_str();
    connection_model model{settings, aad.size()};
    pairing_state state;

    unsigned op = 0;
    std::size_t n = 0;
    while (input.record(op, n)) {
        bytes message;
        bytes payload;
        switch (op) {
            case 0:
                if (!input.take(n, message)) continue;
                break;
            case 1:
                if (!input.take(n, payload)) continue;
                message = model.seal(payload);
                break;
            case 2:
                if (model.latest_tag().empty()) continue;
                message = model.latest_tag();
                if (n == 0) break;
                if (n < message.size()) message.resize(n);
                input.take(n - std::min(n, message.size()), payload);
                message.insert(message.end(), payload.begin(), payload.end());
                break;
            case 3:
                message.assign(exit_text, exit_text + sizeof exit_text);
                input.take(std::min(n, receive_size - sizeof exit_text), payload);
                message.insert(message.end(), payload.begin(), payload.end());
                break;
            case 4: {
                const bytes& ciphertext = model.latest_ciphertext();
                message.assign(ciphertext.begin(),
                               ciphertext.begin() + static_cast<std::ptrdiff_t>(
                                                        n == 0 ? ciphertext.size() : std::min(n, ciphertext.size())));
                break;
            }
            default: {
                const bytes& ciphertext = model.latest_ciphertext();
                message.assign(ciphertext.begin() + static_cast<std::ptrdiff_t>(std::min(n, ciphertext.size())),
                               ciphertext.end());
                if (op == 5) message.insert(message.end(), model.latest_tag().begin(), model.latest_tag().end());
                if (message.size() > receive_size) message.resize(receive_size);
                break;
            }
        }
        if (message.empty()) continue;
        if (!model.check_step(state, message)) break;
        model.check_state(state);
    }
    return 0;
}
