/*
 * Makes random key and IV bytes, turns them into hex, and derives a short fingerprint from key, IV
 * and additional data. Both ways to a fingerprint, from raw bytes or from hex texts, end in
 * material_fingerprint, so equal inputs give equal results. An empty string means there is no
 * fingerprint, and callers must test for it.
 */
#include "key_material.h"

#include "env_texts.h"
#include "output.h"

#include <cstdio>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace env_texts;

namespace {

using digest_ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimized away.
key_material::~key_material() {
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
}

material_hex::material_hex(const key_material& material)
    : key(byte_to_hex(material.key, sizeof material.key)), iv(byte_to_hex(material.iv, sizeof material.iv)) {}

material_hex::~material_hex() {
    wipe(key);
    wipe(iv);
}

bool random_material(key_material& material) {
    // RAND_bytes returns 1 only on success. After false the material may be half filled and must
    // not be used.
    if (RAND_bytes(material.key, sizeof material.key) == 1 && RAND_bytes(material.iv, sizeof material.iv) == 1) {
        return true;
    }
    std::fputs(random_failed_text, stderr);
    ERR_print_errors_fp(stderr);
    return false;
}

std::string material_fingerprint(const unsigned char (&key)[key_size], const unsigned char (&iv)[iv_size],
                                 std::string_view aad) {
    const digest_ctx ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // Key and IV have fixed sizes and the variable-length data comes last, so no two different
    // inputs feed the digest the same bytes.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key, sizeof key) != 1 || EVP_DigestUpdate(ctx.get(), iv, sizeof iv) != 1 ||
        EVP_DigestUpdate(ctx.get(), aad.data(), aad.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) {
        return {};
    }
    // Eight of the 32 digest bytes give 16 hex digits, shown as four groups of four joined by
    // hyphens.
    const std::string hex = byte_to_hex(digest, 8);
    return hex.substr(0, 4) + '-' + hex.substr(4, 4) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4);
}

std::string fingerprint_or_error(const key_material& material, std::string_view aad) {
    std::string fingerprint = material_fingerprint(material.key, material.iv, aad);
    if (fingerprint.empty()) {
        std::fputs(digest_failed_text, stderr);
        ERR_print_errors_fp(stderr);
    }
    return fingerprint;
}

std::string no_fingerprint_reason(const bool (&set)[setting_count], const char* key_hex, const char* iv_hex) {
    using namespace setting_index;
    // Runs before either hex text is looked at, so the first unset setting is the one named.
    for (const int index : {secret_key, initial_vector, add}) {
        if (!set[index]) return formatted(fingerprint_unset_format, setting_table[index].name);
    }
    key_material material;
    // Anything but a full-length conversion counts as refused. The local material is wiped on
    // every return.
    if (hex_to_bytes_upper(key_hex, material.key, key_size) != key_size) {
        return formatted(fingerprint_refused_format, setting_table[secret_key].name);
    }
    if (hex_to_bytes_upper(iv_hex, material.iv, iv_size) != iv_size) {
        return formatted(fingerprint_refused_format, setting_table[initial_vector].name);
    }
    return {};
}

std::string hex_fingerprint(const char* key_hex, const char* iv_hex, std::string_view aad) {
    key_material material;
    if (hex_to_bytes_upper(key_hex, material.key, key_size) != key_size ||
        hex_to_bytes_upper(iv_hex, material.iv, iv_size) != iv_size) {
        // Empty here looks the same as a failed digest; no_fingerprint_reason tells refused texts
        // apart.
        return {};
    }
    return material_fingerprint(material.key, material.iv, aad);
}
