// The bare start: what a server behind a per-connection socket must do
// before and during its conversation, and nothing more. It sets the cipher
// library up with the server's own two calls (the configuration, the error
// strings and the first fetch of AES-256-GCM), takes the connection that a
// service manager passes as descriptor 3, says so in the server's own
// "Client connected" line, then opens each line it is sent: one receive for
// the ciphertext, one for its 16-byte tag, the decryption and the reply.
// No .env, no settings checks, no signals, no other console line.
// scripts/measure-many runs it beside the server, one per connection, as the
// floor of the server's private memory and CPU per conversation.
//
// Usage: bare_start KEY_HEX IV_HEX ADD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "helper.h"
#include "passed_socket.h"
#include "server.h"
#include "server_texts.h"

namespace {

constexpr auto tag_bytes = static_cast<std::size_t>(tag_size);

bool send_text(const char* text) {
    const std::size_t length = std::strlen(text);
    return ::send(passed_fd, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bare_start KEY_HEX IV_HEX ADD\n", stderr);
        return 2;
    }
    unsigned char key[key_size];
    unsigned char iv[iv_size];
    if (hex_to_bytes_upper(argv[1], key, sizeof key) != sizeof key ||
        hex_to_bytes_upper(argv[2], iv, sizeof iv) != sizeof iv) {
        std::fputs("bare_start: a key of 64 and an IV of 32 upper-case hex digits\n", stderr);
        return 2;
    }
    const auto* aad = reinterpret_cast<const unsigned char*>(argv[3]);
    const int aad_len = static_cast<int>(std::strlen(argv[3]));

    load_cipher_configuration();
    prepare_cipher_library();

    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    char peer_text[INET_ADDRSTRLEN] = "";
    if (::getpeername(passed_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text) == nullptr) {
        std::perror("bare_start: no passed connection");
        return 1;
    }
    std::printf(server_texts::client_connected_format, peer_text);
    std::fflush(stdout);

    unsigned char ciphertext[receive_size];
    unsigned char tag[receive_size];
    unsigned char plaintext[receive_size];
    for (;;) {
        const ssize_t ciphertext_len = ::recv(passed_fd, ciphertext, sizeof ciphertext, 0);
        if (ciphertext_len <= 0) break;
        const ssize_t tag_len = ::recv(passed_fd, tag, sizeof tag, 0);
        if (tag_len <= 0) break;
        const bool opened = static_cast<std::size_t>(tag_len) >= tag_bytes &&
                            gcm_decrypt(ciphertext, static_cast<int>(ciphertext_len), aad, aad_len, tag, key, iv,
                                        sizeof iv, plaintext) > 0;
        if (!send_text(opened ? server_texts::reply_authenticated : server_texts::reply_failed)) break;
    }
    return 0;
}
