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
//   op 6: the latest sealing's ciphertext from byte n on, alone;
//   op 7: the payload as more of the message before, when the step read on
//         after it (as the loop does with the bytes that follow within
//         read_on_silence_ms), cut to what it has room for;
//   op 8: the latest sealing's ciphertext from byte n on, as more of the
//         message before, cut likewise;
//   op 9: the latest sealing's tag as more of the message before;
//   op 10: silence for tag_patience_ms after the message before (which is
//          then taken), as the loop meets it: the tag is overdue when a
//          ciphertext awaits it, and else the silence is nothing.
// Every message holds 1 to 2048 bytes, as one receive does. A message is
// taken into the state once no more of it follows.
#include "client.h"
#include "server.h"
#include "check.h"
#include "pairing_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using pairing_model::bytes;

constexpr unsigned char exit_text[] = {'\\', 'e', 'x', 'i', 't', '\n'};

static_assert(pairing_model::receive_size == receive_size && pairing_model::tag_bytes == tag_size);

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
        op = data_[at_] % 11u;
        n = (data_[at_ + 1] | std::size_t{data_[at_ + 2]} << 8) % (receive_size + 1);
        at_ += 3;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The sealings of one run: a pair verifies exactly when the client sealed
// that ciphertext with that tag, looked up, never decrypted.
class sealings : public pairing_model::verifier {
public:
    explicit sealings(const channel_settings& settings, std::size_t aad_len)
        : settings_(settings), aad_len_(static_cast<int>(aad_len)) {}

    bytes seal(const bytes& plaintext) {
        bytes ciphertext(plaintext.size());
        bytes tag(pairing_model::tag_bytes);
        const int sealed = gcm_encrypt(plaintext.data(), static_cast<int>(plaintext.size()),
                                       reinterpret_cast<const unsigned char*>(settings_.aad), aad_len_, settings_.key,
                                       settings_.iv, iv_size, ciphertext.data(), tag.data());
        require(sealed == static_cast<int>(plaintext.size()), "sealing failed");
        sealed_[ciphertext] = {tag, plaintext};
        latest_ciphertext_ = ciphertext;
        latest_tag_ = tag;
        return ciphertext;
    }
    const bytes& latest_ciphertext() const { return latest_ciphertext_; }
    const bytes& latest_tag() const { return latest_tag_; }

    std::optional<bytes> opens(const bytes& ciphertext, const bytes& tag) const override {
        const auto found = sealed_.find(ciphertext);
        if (found == sealed_.end() || found->second.first != tag) return std::nullopt;
        return found->second.second;
    }

private:
    const channel_settings& settings_;
    int aad_len_;
    std::map<bytes, std::pair<bytes, bytes>> sealed_;  // ciphertext to its tag and plaintext
    bytes latest_ciphertext_;
    bytes latest_tag_;
};

step_outcome step_outcome_of(pairing_model::outcome outcome) {
    switch (outcome) {
        case pairing_model::outcome::exit:
            return step_outcome::exit;
        case pairing_model::outcome::ciphertext_stored:
            return step_outcome::ciphertext_stored;
        case pairing_model::outcome::pair_opened:
            return step_outcome::pair_opened;
        case pairing_model::outcome::late_tag_taken:
            break;
    }
    return step_outcome::late_tag_taken;
}

// Holds decide_step and take_step, as the server's loop calls them, to the model.
class checked_connection {
public:
    checked_connection(const channel_settings& settings, const pairing_model::verifier& verify)
        : settings_(settings), model_(verify) {}

    // Decides on message, the whole message so far, and checks the decision
    // against the model's; false once the connection has ended.
    bool decide(const bytes& message) {
        message_ = message;
        got_ = decide_step(state_, settings_, message.data(), message.size(), plaintext_);
        want_ = model_.decide(message);
        if (want_.what == pairing_model::outcome::exit) {
            require(got_.outcome == step_outcome::exit, "the exit message was not recognised");
            require(got_.piece_count == 0, "the exit message was logged");
            require(got_.read_on_room == 0, "the loop would read on after the exit message");
            return false;
        }
        require(got_.outcome != step_outcome::exit, "a message that is not the exit text ended the connection");
        require(got_.outcome == step_outcome_of(want_.what), "the step's outcome differs from the model");
        require(got_.piece_count == want_.pieces.size(), "the step logs another number of pieces than the model");
        std::size_t offset = 0;
        for (std::size_t i = 0; i < got_.piece_count; ++i) {
            require(got_.pieces[i].offset == offset && got_.pieces[i].length == want_.pieces[i],
                    "a piece differs from the model");
            offset += got_.pieces[i].length;
        }
        require(offset == message.size(), "the pieces are not the whole message");
        require(got_.read_on_room == want_.read_on_room, "the room to read on differs from the model");
        check_plaintext();
        pending_ = true;
        return true;
    }
    // Room for more of the message decided last, 0 once it is taken.
    std::size_t room() const { return pending_ ? got_.read_on_room : 0; }
    const bytes& message() const { return message_; }

    // Takes the message decided last, if any, and checks the state.
    void take() {
        if (!pending_) return;
        pending_ = false;
        take_step(state_, got_, message_.data(), message_.size());
        model_.take(want_, message_);
        check_state();
    }

    // Silence after the message before, once it is taken: when a ciphertext
    // awaits its tag, the tag is overdue, and the step and the model must agree on
    // what follows.
    void silence() {
        take();
        if (!awaits_tag(state_)) return;
        got_ = tag_overdue_step(state_);
        want_ = model_.silence();
        require(got_.outcome == step_outcome_of(want_.what) && got_.piece_count == want_.pieces.size() &&
                    got_.read_on_room == want_.read_on_room,
                "the step makes another thing of an overdue tag than the model");
        require(got_.plaintext_len == 0 && !want_.plaintext && got_.reply == server_texts::reply_failed,
                "a pair whose tag is overdue did not fail");
        message_.clear();
        check_state();
    }

private:
    // The step's state against the model's.
    void check_state() const {
        require((state_.holds == held::ciphertext_awaiting_tag) == model_.awaiting_tag(),
                "the step waits for another message than the model");
        require(state_.bytes.capacity() <= receive_size, "the step holds more than one receive");
        if (model_.awaiting_tag()) {
            require(state_.bytes == model_.stored(), "the stored ciphertext differs from the model");
        } else if (!model_.failed().empty()) {
            require(state_.holds == held::failed_pair && state_.failed_ciphertext_size == model_.failed().size() &&
                        state_.bytes == model_.failed_with_tag(),
                    "the failed pair differs from the model");
        } else {
            require(state_.holds == held::nothing, "the step holds a pair the model does not");
        }
        require(awaits_tag(state_) == model_.awaiting_tag(),
                "the loop would wait for a tag within the patience where the model does not, or the other way round");
    }

private:
    void check_plaintext() const {
        const bool all_zero = std::all_of(plaintext_ + (want_.plaintext ? want_.plaintext->size() : 0),
                                          plaintext_ + receive_size, [](unsigned char b) { return b == 0; });
        if (want_.what != pairing_model::outcome::pair_opened || !want_.plaintext) {
            require(got_.plaintext_len == 0, "a pair that was never sealed opened");
            require(all_zero, "plaintext was left in the buffer after a step that opened nothing");
            if (want_.what == pairing_model::outcome::pair_opened)
                require(got_.reply == server_texts::reply_failed, "a failed pair got the wrong reply");
            return;
        }
        const bytes& wanted = *want_.plaintext;
        require(got_.plaintext_len == static_cast<int>(wanted.size()), "a sealed pair did not open to its length");
        require(got_.reply == server_texts::reply_authenticated, "an opened pair got the wrong reply");
        require(std::equal(wanted.begin(), wanted.end(), plaintext_), "an opened pair gave the wrong plaintext");
        require(all_zero, "the plaintext buffer was not zeroed before opening");
    }

    const channel_settings& settings_;
    pairing_model::connection model_;
    pairing_state state_;
    unsigned char plaintext_[receive_size];
    bytes message_;
    step_result got_;
    pairing_model::expected want_;
    bool pending_ = false;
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
    sealings model{settings, aad.size()};
    checked_connection connection{settings, model};

    unsigned op = 0;
    std::size_t n = 0;
    while (input.record(op, n)) {
        bytes message;
        bytes payload;
        if (op == 10) {
            connection.silence();
            continue;
        }
        if (op >= 7) {
            // More of the message before, as the loop reads on.
            if (connection.room() == 0) continue;
            if (op == 7) {
                input.take(n, payload);
            } else if (op == 8) {
                const bytes& ciphertext = model.latest_ciphertext();
                payload.assign(ciphertext.begin() + static_cast<std::ptrdiff_t>(std::min(n, ciphertext.size())),
                               ciphertext.end());
            } else {
                payload = model.latest_tag();
            }
            if (payload.size() > connection.room()) payload.resize(connection.room());
            // The loop never joins an exit message to what came before.
            if (payload.empty() || pairing_model::is_exit(payload)) continue;
            message = connection.message();
            message.insert(message.end(), payload.begin(), payload.end());
            if (!connection.decide(message)) break;
            continue;
        }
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
        connection.take();
        if (!connection.decide(message)) break;
    }
    connection.take();
    return 0;
}
