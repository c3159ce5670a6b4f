#include "server.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

using namespace server_texts;

int gcm_decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* aad,
                int aad_len, const unsigned char* tag, const unsigned char* key,
                const unsigned char* iv, int iv_len, unsigned char* plaintext) {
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

step_result server_step(pairing_state& state, const channel_settings& settings,
                        const unsigned char* message, std::size_t length,
                        unsigned char (&plaintext)[receive_size]) {
    if (is_exit_message(message, length)) return {step_outcome::exit, 0, {}};
    if (!state.waiting_for_tag) {
        state.ciphertext.assign(message, message + length);
        state.waiting_for_tag = true;
        return {step_outcome::ciphertext_stored, 0, {}};
    }
    state.waiting_for_tag = false;
    unsigned char tag[tag_size] = {};
    std::memcpy(tag, message, std::min<std::size_t>(length, tag_size));
    std::memset(plaintext, 0, sizeof plaintext);
    const int opened = gcm_decrypt(state.ciphertext.data(), static_cast<int>(state.ciphertext.size()),
                                   reinterpret_cast<const unsigned char*>(settings.aad), aad_length(settings),
                                   tag, settings.key, settings.iv, iv_size, plaintext);
    return {step_outcome::pair_opened, opened, opened != 0 ? reply_authenticated : reply_failed};
}
