/*
 * Labels a typed line, seals the labelled text with AES-256-GCM and makes a reply fit to print. A
 * line goes through compose_line first; its text and length then go to seal_text, which passes
 * them to gcm_encrypt with the channel's key, IV and associated data. No state is kept between
 * calls: results go to the caller's buffers or the return value, and each sealing has its own
 * cipher context.
 */
#include "client.h"

#include "client_texts.h"

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

using namespace client_texts;

static_assert(sizeof sender_label - 1 + input_size - 1 < composed_size, "a labelled line fits composed");

int gcm_encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* aad, int aad_len,
                const unsigned char* key, const unsigned char* iv, int iv_len, unsigned char* ciphertext,
                unsigned char* tag) {
    const cipher_ctx ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    if (!ctx) return cipher_failure();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1) return cipher_failure();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_len, nullptr) != 1) return cipher_failure();
    // Init again: key and IV apply only after the IV length is set.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return cipher_failure();
    int aad_written = 0;
    // A null output marks these bytes as associated data, authenticated but not encrypted; they
    // must go in before the plaintext and don't count in the result.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &aad_written, aad, aad_len) != 1) return cipher_failure();
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), ciphertext, &written, plaintext, plaintext_len) != 1) {
        return cipher_failure();
    }
    int final_written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1) return cipher_failure();
    // The tag exists only once the finish has run.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) != 1) return cipher_failure();
    return written + final_written;
}

std::string shown_reply(std::string_view reply) {
    reply = up_to_zero(reply);
    const bool final_newline = !reply.empty() && reply.back() == '\n';
    // Set aside before escaping, so in "a\nb\n" the last newline survives and the inner one is
    // escaped.
    if (final_newline) reply.remove_suffix(1);
    std::string shown = escaped(reply, [](unsigned char byte) { return byte >= 0x20 && byte <= 0x7E && byte != '\\'; });
    if (final_newline) shown += '\n';
    return shown;
}

int compose_line(const char* line, char (&composed)[composed_size]) {
    const int length = std::snprintf(composed, sizeof composed, "%s%s", sender_label, line);
    // Counts what was stored, since snprintf returns the untruncated length; "hi\n" gives 12 + 3 =
    // 15.
    return length < 0 ? 0 : static_cast<int>(std::strlen(composed));
}

int seal_text(const channel_settings& settings, const char* text, int text_len,
              unsigned char (&ciphertext)[composed_size], unsigned char (&tag)[tag_size]) {
    // Bytes past the sealed length stay zero.
    std::memset(ciphertext, 0, sizeof ciphertext);
    std::memset(tag, 0, sizeof tag);
    return gcm_encrypt(reinterpret_cast<const unsigned char*>(text), text_len,
                       reinterpret_cast<const unsigned char*>(settings.aad), aad_length(settings), settings.key,
                       settings.iv, iv_size, ciphertext, tag);
}
