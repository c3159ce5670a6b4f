// The key and IV as sealed-lines-env holds them: made at random, wiped from
// memory, and shown only as a fingerprint.
#pragma once

#include "helper.h"

#include <string>
#include <string_view>

// Wipes a text that holds key material when the guard goes out of scope
// (wipe is helper.h's).
class wipe_guard {
public:
    explicit wipe_guard(std::string& text) : text_(text) {}
    wipe_guard(const wipe_guard&) = delete;
    wipe_guard& operator=(const wipe_guard&) = delete;
    ~wipe_guard() { wipe(text_); }

private:
    std::string& text_;
};

// Key and IV bytes, wiped when they go out of scope.
struct key_material {
    unsigned char key[key_size] = {};
    unsigned char iv[iv_size] = {};
    key_material() = default;
    key_material(const key_material&) = delete;
    key_material& operator=(const key_material&) = delete;
    ~key_material();
};

// The key and IV as the uppercase hex texts a ".env" line holds, wiped when
// they go out of scope.
struct material_hex {
    std::string key;
    std::string iv;
    explicit material_hex(const key_material& material);
    material_hex(const material_hex&) = delete;
    material_hex& operator=(const material_hex&) = delete;
    ~material_hex();
};

// Fills the material from the system's random source; false after a message
// on stderr.
bool random_material(key_material& material);

// The first 16 hex digits of SHA-256 over the key, IV and ADD bytes, in four
// groups of four ("3F2A-91C0-77DE-0B14"). Empty when the digest fails.
std::string material_fingerprint(const unsigned char (&key)[key_size], const unsigned char (&iv)[iv_size],
                                 std::string_view aad);

// material_fingerprint of the material with ADD; empty after a message on
// stderr.
std::string fingerprint_or_error(const key_material& material, std::string_view aad);

// Why the programs' key, IV and ADD give no fingerprint, as check says it:
// one of them is not set (set is indexed like setting_table), or the
// programs would refuse the key or IV text. Empty when they give one.
std::string no_fingerprint_reason(const bool (&set)[setting_count], const char* key_hex, const char* iv_hex);

// material_fingerprint of the key and IV texts, which no_fingerprint_reason
// accepts, with ADD; empty when the digest fails.
std::string hex_fingerprint(const char* key_hex, const char* iv_hex, std::string_view aad);
