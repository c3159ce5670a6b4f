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
    const auto* end = std::find(message, message + length, '\0');
    const std::string_view text{reinterpret_cast<const char*>(message), static_cast<std::size_t>(end - message)};
    return text == exit_message;
}

namespace {

// Opens ciphertext with tag into plaintext, zeroed first: gcm_decrypt's result.
int open_pair(const channel_settings& settings, const unsigned char* ciphertext, std::size_t ciphertext_len,
              const unsigned char* tag, unsigned char (&plaintext)[receive_size]) {
    std::memset(plaintext, 0, sizeof plaintext);
    return gcm_decrypt(ciphertext, static_cast<int>(ciphertext_len),
                       reinterpret_cast<const unsigned char*>(settings.aad), aad_length(settings), tag, settings.key,
                       settings.iv, iv_size, plaintext);
}

// Opens message, in a ciphertext's place, as a ciphertext and its tag (its
// last 16 bytes): gcm_decrypt's result, 0 for a message no longer than a tag.
int open_as_pair(const channel_settings& settings, const unsigned char* message, std::size_t length,
                 unsigned char (&plaintext)[receive_size]) {
    if (length <= static_cast<std::size_t>(tag_size)) return 0;
    return open_pair(settings, message, length - tag_size, message + length - tag_size, plaintext);
}

// The length of the late tag at the front of a message in a ciphertext's
// place: 16 when its first 16 bytes verify the pair that failed last, or else 0.
std::size_t late_tag_length(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
                            std::size_t length, unsigned char (&plaintext)[receive_size]) {
    const std::size_t failed = state.failed_ciphertext_size;
    if (state.waiting_for_tag || failed == 0 || length < static_cast<std::size_t>(tag_size)) return 0;
    const bool with_tag_message =
        state.ciphertext.size() > failed &&
        open_pair(settings, state.ciphertext.data(), state.ciphertext.size(), message, plaintext) != 0;
    const bool verified =
        with_tag_message || open_pair(settings, state.ciphertext.data(), failed, message, plaintext) != 0;
    // Nothing of a pair that is answered already stays in memory.
    std::memset(plaintext, 0, sizeof plaintext);
    return verified ? static_cast<std::size_t>(tag_size) : 0;
}

void add_piece(step_result& result, std::size_t offset, std::size_t length) {
    result.pieces[result.piece_count++] = {offset, length};
}

step_result opened(step_result result, int plaintext_len) {
    result.outcome = step_outcome::pair_opened;
    result.plaintext_len = plaintext_len;
    result.reply = plaintext_len != 0 ? reply_authenticated : reply_failed;
    return result;
}

step_result take_ciphertext(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                            std::size_t length, unsigned char (&plaintext)[receive_size]) {
    step_result result;
    const std::size_t start = late_tag_length(state, settings, message, length, plaintext);
    if (start != 0) add_piece(result, 0, start);
    state.ciphertext.clear();
    state.failed_ciphertext_size = 0;
    const unsigned char* rest = message + start;
    const std::size_t rest_length = length - start;
    if (rest_length == 0) {
        result.outcome = step_outcome::late_tag_taken;
        return result;
    }
    if (const int merged = open_as_pair(settings, rest, rest_length, plaintext); merged != 0) {
        add_piece(result, start, rest_length - tag_size);
        add_piece(result, start + rest_length - tag_size, tag_size);
        return opened(result, merged);
    }
    add_piece(result, start, rest_length);
    // Room for the most a ciphertext can grow to, taken once: tails never move it.
    state.ciphertext.reserve(receive_size);
    state.ciphertext.assign(rest, rest + rest_length);
    state.waiting_for_tag = true;
    result.outcome = step_outcome::ciphertext_stored;
    return result;
}

step_result take_tag(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                     std::size_t length, unsigned char (&plaintext)[receive_size]) {
    std::vector<unsigned char>& ciphertext = state.ciphertext;
    const std::size_t stored = ciphertext.size();
    step_result result;
    unsigned char tag[tag_size] = {};
    std::memcpy(tag, message, std::min<std::size_t>(length, tag_size));
    const int as_tag = open_pair(settings, ciphertext.data(), stored, tag, plaintext);
    const bool may_have_tail = as_tag == 0 && stored >= read_on_size && stored + length <= receive_size;
    if (may_have_tail && length > static_cast<std::size_t>(tag_size)) {
        const std::size_t tail = length - tag_size;
        ciphertext.insert(ciphertext.end(), message, message + tail);
        const int with_tail = open_pair(settings, ciphertext.data(), ciphertext.size(), message + tail, plaintext);
        if (with_tail != 0) {
            state.waiting_for_tag = false;
            ciphertext.clear();
            add_piece(result, 0, tail);
            add_piece(result, tail, tag_size);
            return opened(result, with_tail);
        }
        ciphertext.resize(stored);
    }
    add_piece(result, 0, length);
    if (may_have_tail && length != static_cast<std::size_t>(tag_size)) {
        ciphertext.insert(ciphertext.end(), message, message + length);
        result.outcome = step_outcome::ciphertext_stored;
        return result;
    }
    state.waiting_for_tag = false;
    if (as_tag != 0) {
        ciphertext.clear();
        return opened(result, as_tag);
    }
    // Kept, so that this pair's own tag, should it still come, is known by its bytes.
    state.failed_ciphertext_size = stored;
    if (stored + length <= receive_size) ciphertext.insert(ciphertext.end(), message, message + length);
    std::memset(plaintext, 0, sizeof plaintext);
    return opened(result, 0);
}

}  // namespace

step_result server_step(pairing_state& state, const channel_settings& settings, const unsigned char* message,
                        std::size_t length, unsigned char (&plaintext)[receive_size]) {
    if (is_exit_message(message, length)) return {step_outcome::exit, 0, {}, {}, 0};
    if (state.waiting_for_tag) return take_tag(state, settings, message, length, plaintext);
    return take_ciphertext(state, settings, message, length, plaintext);
}

bool reads_on(const pairing_state& state, const channel_settings& settings, const unsigned char* message,
              std::size_t length, unsigned char (&plaintext)[receive_size]) {
    if (state.waiting_for_tag || length >= receive_size || is_exit_message(message, length)) return false;
    const std::size_t start = late_tag_length(state, settings, message, length, plaintext);
    const bool may_be_cut =
        length - start >= read_on_size && open_as_pair(settings, message + start, length - start, plaintext) == 0;
    std::memset(plaintext, 0, sizeof plaintext);
    return may_be_cut;
}
