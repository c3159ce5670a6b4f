#include "server.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

using namespace server_texts;

int gcm_decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* aad, int aad_len,
                const unsigned char* tag, const unsigned char* key, const unsigned char* iv, int iv_len,
                unsigned char* plaintext) {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    if (!ctx) return cipher_failure();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1) return cipher_failure();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_len, nullptr) != 1) return cipher_failure();
    // Init again: key and IV apply only after the IV length is set.
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return cipher_failure();
    int aad_written = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &aad_written, aad, aad_len) != 1) return cipher_failure();
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plaintext, &written, ciphertext, ciphertext_len) != 1) {
        return cipher_failure();
    }
    // The library only reads the tag here.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, const_cast<unsigned char*>(tag)) != 1) {
        return cipher_failure();
    }
    int final_written = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext + written, &final_written) <= 0) {
        // A tag that does not verify is an answer, not an error.
        ERR_clear_error();
        return 0;
    }
    return written + final_written;
}

bool is_exit_message(const unsigned char* message, std::size_t length) {
    // Without a zero byte, end is message + length, so the view never passes the received bytes.
    // The exit text followed by zeros matches; followed by any other byte it does not.
    const auto* end = std::find(message, message + length, '\0');
    const std::string_view text{reinterpret_cast<const char*>(message), static_cast<std::size_t>(end - message)};
    return text == exit_message;
}

namespace {

constexpr auto tag_length = static_cast<std::size_t>(tag_size);

// One trial opening of ciphertext with tag into plaintext, zeroed first:
// gcm_decrypt's result.
int open_pair(const channel_settings& settings, const unsigned char* ciphertext, std::size_t ciphertext_len,
              const unsigned char* tag, unsigned char (&plaintext)[receive_size]) {
    std::memset(plaintext, 0, sizeof plaintext);
    return gcm_decrypt(ciphertext, static_cast<int>(ciphertext_len),
                       reinterpret_cast<const unsigned char*>(settings.aad), aad_length(settings), tag, settings.key,
                       settings.iv, iv_size, plaintext);
}

// The length of the late tag at the front of a message in a ciphertext's
// place: 16 when its first 16 bytes verify the pair that failed last, or else 0.
std::size_t late_tag_length(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
                            std::size_t length, unsigned char (&plaintext)[receive_size]) {
    if (state.holds != held::failed_pair || length < tag_length) return 0;
    const std::vector<unsigned char>& pair = state.bytes;
    const bool with_tag_message = pair.size() > state.failed_ciphertext_size &&
                                  open_pair(settings, pair.data(), pair.size(), message, plaintext) != 0;
    const bool verified =
        with_tag_message || open_pair(settings, pair.data(), state.failed_ciphertext_size, message, plaintext) != 0;
    return verified ? tag_length : 0;
}

// pieces has room for three entries, and the fullest case, a late tag, a ciphertext and its tag,
// uses all three.
void add_piece(step_result& result, std::size_t offset, std::size_t length) {
    result.pieces[result.piece_count++] = {offset, length};
}

step_result opened(step_result result, int plaintext_len) {
    result.outcome = step_outcome::pair_opened;
    result.plaintext_len = plaintext_len;
    result.reply = plaintext_len != 0 ? reply_authenticated : reply_failed;
    return result;
}

step_result stored(step_result result, std::size_t room) {
    result.outcome = step_outcome::ciphertext_stored;
    result.read_on_room = room;
    return result;
}

step_result decide_ciphertext(const pairing_state& state, const channel_settings& settings,
                              const unsigned char* message, std::size_t length,
                              unsigned char (&plaintext)[receive_size]) {
    step_result result;
    const std::size_t start = late_tag_length(state, settings, message, length, plaintext);
    if (start != 0) add_piece(result, 0, start);
    const std::size_t rest = length - start;
    if (rest == 0) {
        result.outcome = step_outcome::late_tag_taken;
        return result;
    }
    if (rest > tag_length) {
        const std::size_t ciphertext = rest - tag_length;
        if (const int merged =
                open_pair(settings, message + start, ciphertext, message + length - tag_length, plaintext);
            merged != 0) {
            add_piece(result, start, ciphertext);
            add_piece(result, start + ciphertext, tag_length);
            return opened(result, merged);
        }
    }
    add_piece(result, start, rest);
    return stored(result, receive_size - length);
}

step_result decide_tag(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
                       std::size_t length, unsigned char (&plaintext)[receive_size]) {
    const std::vector<unsigned char>& ciphertext = state.bytes;
    step_result result;
    unsigned char first[tag_size] = {};
    std::memcpy(first, message, std::min(length, tag_length));
    if (const int as_tag = open_pair(settings, ciphertext.data(), ciphertext.size(), first, plaintext); as_tag != 0) {
        add_piece(result, 0, length);
        return opened(result, as_tag);
    }
    const bool fits = ciphertext.size() + length <= receive_size;
    if (length > tag_length) {
        const std::size_t tail = length - tag_length;
        const unsigned char* last = message + tail;
        if (fits) {
            // The tail, then the tag: opened as one ciphertext, joined in a copy.
            unsigned char joined[receive_size];
            std::copy(ciphertext.begin(), ciphertext.end(), joined);
            std::copy(message, last, joined + ciphertext.size());
            const int with_tail = open_pair(settings, joined, ciphertext.size() + tail, last, plaintext);
            if (with_tail != 0) {
                add_piece(result, 0, tail);
                add_piece(result, tail, tag_length);
                return opened(result, with_tail);
            }
        }
        // The tag after bytes that are no part of the line.
        if (const int after = open_pair(settings, ciphertext.data(), ciphertext.size(), last, plaintext); after != 0) {
            add_piece(result, 0, length);
            return opened(result, after);
        }
    }
    add_piece(result, 0, length);
    if (length != tag_length && fits) return stored(result, receive_size - ciphertext.size() - length);
    return opened(result, 0);
}

}  // namespace

step_result decide_step(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]) {
    if (is_exit_message(message, length)) return {};
    step_result result = state.holds == held::ciphertext_awaiting_tag
                             ? decide_tag(state, settings, message, length, plaintext)
                             : decide_ciphertext(state, settings, message, length, plaintext);
    // Only the text of a pair that verified stays, for the log.
    if (result.outcome != step_outcome::pair_opened || result.plaintext_len == 0) {
        std::memset(plaintext, 0, sizeof plaintext);
    }
    return result;
}

void take_step(pairing_state& state, const step_result& step, const unsigned char* message, std::size_t length) {
    std::vector<unsigned char>& bytes = state.bytes;
    // Room for the most the state holds, taken once: nothing it holds moves it.
    bytes.reserve(receive_size);
    switch (step.outcome) {
        case step_outcome::exit:
            return;
        case step_outcome::ciphertext_stored: {
            const message_piece& ciphertext = step.pieces[step.piece_count - 1];
            // A message in the tag's place is the ciphertext's tail.
            // A tail joins the ciphertext it follows; else the last piece is a new one.
            if (state.holds != held::ciphertext_awaiting_tag) {
                bytes.clear();
                state.failed_ciphertext_size = 0;
            }
            bytes.insert(bytes.end(), message + ciphertext.offset, message + ciphertext.offset + ciphertext.length);
            state.holds = held::ciphertext_awaiting_tag;
            return;
        }
        case step_outcome::pair_opened:
            if (step.plaintext_len == 0) {
                // Kept, so that this pair's own tag, should it still come, is known by its bytes.
                state.holds = held::failed_pair;
                state.failed_ciphertext_size = bytes.size();
                if (length != 0 && bytes.size() + length <= receive_size)
                    bytes.insert(bytes.end(), message, message + length);
                return;
            }
            break;
        case step_outcome::late_tag_taken:
            break;
    }
    state.holds = held::nothing;
    state.failed_ciphertext_size = 0;
    bytes.clear();
}

step_result server_step(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]) {
    const step_result step = decide_step(state, settings, message, length, plaintext);
    take_step(state, step, message, length);
    return step;
}

bool awaits_tag(const pairing_state& state) {
    return state.holds == held::ciphertext_awaiting_tag;
}

step_result decide_tag_overdue() {
    // No pair of what the state holds verified: it fails, and nothing came to log.
    return opened({}, 0);
}

step_result tag_overdue_step(pairing_state& state) {
    const step_result step = decide_tag_overdue();
    take_step(state, step, nullptr, 0);
    return step;
}
