// pairing_replay KEY IV ADD: what the server makes of each message of one
// connection, by the pairing model (pairing_model.h), for the end-to-end
// peers. KEY, IV and ADD in hexadecimal (ADD may be empty: "-"). Reads one
// message a line in hexadecimal, as the server would read it whole, or "-"
// for silence past the server's patience while a ciphertext awaits its tag, and
// writes one line for each:
//   OUTCOME PIECES PLAINTEXT AWAITING
// OUTCOME one of exit, ciphertext_stored, pair_opened, late_tag_taken;
// PIECES the lengths the log shows, joined by commas ("-" for none);
// PLAINTEXT the opened pair's text in hexadecimal ("-" unless it verified);
// AWAITING 1 when a ciphertext now awaits its tag (the server waits for it
// no longer than its patience), else 0.
#include "pairing_model.h"

#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

using pairing_model::bytes;

bool from_hex(const std::string& text, bytes& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

std::string to_hex(const bytes& data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text.empty() ? "-" : text;
}

// AES-256-GCM with the IV as long as it is given, straight from the library.
class cipher : public pairing_model::verifier {
public:
    cipher(bytes key, bytes iv, bytes aad) : key_(std::move(key)), iv_(std::move(iv)), aad_(std::move(aad)) {}

    std::optional<bytes> opens(const bytes& ciphertext, const bytes& tag) const override {
        if (ciphertext.empty()) return std::nullopt;
        const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                                  &EVP_CIPHER_CTX_free};
        bytes plaintext(ciphertext.size() + 16);
        int written = 0;
        int final_written = 0;
        int ignored = 0;
        const bool verified =
            ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), iv_.data()) == 1 &&
            (aad_.empty() ||
             EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, aad_.data(), static_cast<int>(aad_.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                const_cast<unsigned char*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) == 1;
        if (!verified) return std::nullopt;
        plaintext.resize(static_cast<std::size_t>(written + final_written));
        return plaintext;
    }

private:
    bytes key_, iv_, aad_;
};

const char* outcome_name(pairing_model::outcome outcome) {
    switch (outcome) {
        case pairing_model::outcome::exit:
            return "exit";
        case pairing_model::outcome::ciphertext_stored:
            return "ciphertext_stored";
        case pairing_model::outcome::pair_opened:
            return "pair_opened";
        case pairing_model::outcome::late_tag_taken:
            break;
    }
    return "late_tag_taken";
}

}  // namespace

int main(int argc, char** argv) {
    bytes key, iv, aad;
    if (argc != 4 || !from_hex(argv[1], key) || !from_hex(argv[2], iv) || !from_hex(argv[3], aad) || key.size() != 32 ||
        iv.empty()) {
        std::cerr << "usage: pairing_replay KEY IV ADD (hexadecimal; ADD - when empty)\n";
        return 2;
    }
    const cipher verify{key, iv, aad};
    pairing_model::connection connection{verify};
    std::string line;
    bytes message;
    while (std::getline(std::cin, line)) {
        const bool silence = line == "-";
        if (silence && !connection.awaiting_tag()) {
            std::cerr << "pairing_replay: silence where no ciphertext awaits its tag\n";
            return 1;
        }
        if (!silence && (!from_hex(line, message) || message.empty() || message.size() > pairing_model::receive_size)) {
            std::cerr << "pairing_replay: not a message: " << line.substr(0, 40) << "\n";
            return 1;
        }
        const pairing_model::expected want = silence ? connection.silence() : connection.step(message);
        std::string pieces;
        for (const std::size_t piece : want.pieces) {
            if (!pieces.empty()) pieces += ',';
            pieces += std::to_string(piece);
        }
        std::cout << outcome_name(want.what) << ' ' << (pieces.empty() ? "-" : pieces) << ' '
                  << (want.plaintext ? to_hex(*want.plaintext) : "-") << ' ' << (connection.awaiting_tag() ? 1 : 0)
                  << std::endl;
    }
    return 0;
}
