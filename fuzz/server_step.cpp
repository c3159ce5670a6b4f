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
//   op 3: the exit text followed by the payload as one message.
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
        op = data_[at_] % 4u;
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

// Pairing by count alone: the message after a stored ciphertext is its tag,
// of which the first 16 bytes count, completed with zero bytes when shorter.
// Such a pair opens exactly when the client sealed that ciphertext and this is
// its tag.
class connection_model {
public:
    explicit connection_model(const channel_settings& settings, std::size_t aad_len)
        : settings_(settings), aad_len_(static_cast<int>(aad_len)) {}

    bytes seal(const bytes& plaintext) {
        bytes ciphertext(plaintext.size());
        bytes tag(tag_size);
        const int sealed = gcm_encrypt(plaintext.data(), static_cast<int>(plaintext.size()),
                                       reinterpret_cast<const unsigned char*>(settings_.aad), aad_len_, settings_.key,
                                       settings_.iv, iv_size, ciphertext.data(), tag.data());
        require(sealed == static_cast<int>(plaintext.size()), "sealing failed");
        sealings_[ciphertext] = {tag, plaintext};
        latest_tag_ = tag;
        return ciphertext;
    }
    const bytes& latest_tag() const { return latest_tag_; }

    // Feeds one message to server_step and checks what it did.
    bool check_step(pairing_state& state, const bytes& message) {
        unsigned char plaintext[receive_size];
        const step_result got = server_step(state, settings_, message.data(), message.size(), plaintext);
        if (model_is_exit(message)) {
            require(got.outcome == step_outcome::exit, "the exit message was not recognised");
            return false;
        }
        require(got.outcome != step_outcome::exit, "a message that is not the exit text ended the connection");
        if (!waiting_) {
            require(got.outcome == step_outcome::ciphertext_stored, "a ciphertext was not stored");
            stored_ = message;
            waiting_ = true;
            return true;
        }
        require(got.outcome == step_outcome::pair_opened, "a tag did not complete its pair");
        waiting_ = false;
        bytes tag(tag_size, 0);
        std::copy_n(message.begin(), std::min(message.size(), tag.size()), tag.begin());
        const auto sealed = sealings_.find(stored_);
        if (sealed == sealings_.end() || sealed->second.tag != tag) {
            require(got.plaintext_len == 0, "a pair that was never sealed opened");
            require(got.reply == server_texts::reply_failed, "a failed pair got the wrong reply");
            return true;
        }
        const bytes& want = sealed->second.plaintext;
        require(got.plaintext_len == static_cast<int>(want.size()), "a sealed pair did not open to its length");
        require(got.reply == server_texts::reply_authenticated, "an opened pair got the wrong reply");
        require(std::equal(want.begin(), want.end(), plaintext), "an opened pair gave the wrong plaintext");
        require(std::all_of(plaintext + want.size(), plaintext + receive_size, [](unsigned char b) { return b == 0; }),
                "the plaintext buffer was not zeroed before opening");
        return true;
    }
    void check_state(const pairing_state& state) const {
        require(state.waiting_for_tag == waiting_, "the parity of the message count differs from the model");
        if (waiting_) require(state.ciphertext == stored_, "the stored ciphertext is not the last message");
    }

private:
    const channel_settings& settings_;
    int aad_len_;
    std::map<bytes, sealing> sealings_;  // ciphertext to its tag and plaintext
    bytes latest_tag_;
    bytes stored_;
    bool waiting_ = false;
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
            default:
                message.assign(exit_text, exit_text + sizeof exit_text);
                input.take(std::min(n, receive_size - sizeof exit_text), payload);
                message.insert(message.end(), payload.begin(), payload.end());
                break;
        }
        if (!model.check_step(state, message)) break;
        model.check_state(state);
    }
    return 0;
}
