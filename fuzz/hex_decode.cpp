// Fuzzes hex_to_bytes_upper, which decodes SECRET_KEY and INITIAL_VECTOR.
// Input: one byte that gives the room in bytes (0 to 47), then the text; a zero
// byte ends the text, as it ends an environment value.
#include "helper.h"
#include "check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t largest_room = 47;

// The digit rule as a table: '0' to '9' are 0 to 9, the seven characters ':'
// to '@' are 3 to 9, 'A' to 'F' are 10 to 15; nothing else is a digit.
constexpr char digit_chars[] = "0123456789:;<=>?@ABCDEF";
constexpr int digit_values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static_assert(sizeof digit_chars - 1 == sizeof digit_values / sizeof digit_values[0]);

int model_digit(char c) {
    for (std::size_t i = 0; i + 1 < sizeof digit_chars; ++i) {
        if (digit_chars[i] == c) return digit_values[i];
    }
    return -1;
}

struct model_decoding {
    std::int32_t result;
    std::size_t examined;  // pairs before the one that ended decoding
    std::vector<unsigned char> bytes;
};

model_decoding model_decode(const std::string& text, std::size_t room) {
    model_decoding d{0, 0, {}};
    for (; d.examined < text.size() / 2; ++d.examined) {
        const std::size_t i = d.examined;
        const int high = model_digit(text[2 * i]);
        const int low = model_digit(text[2 * i + 1]);
        if (i == room || high < 0 || low < 0) {
            d.result = -1;
            return d;
        }
        d.bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    d.result = static_cast<std::int32_t>(d.examined);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t room = data[0] % (largest_room + 1);
    const char* chars = reinterpret_cast<const char*>(data + 1);
    const std::string text(chars, strnlen(chars, size - 1));
    const model_decoding want = model_decode(text, room);

    // Both buffers sit on the heap at their exact sizes, so that the sanitizer
    // sees any read past the terminator and any write at or beyond room.
    const auto text_copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(text_copy.get(), text.c_str(), text.size() + 1);
    for (const unsigned char fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        const auto out = std::make_unique<unsigned char[]>(room);
        std::memset(out.get(), fill, room);
        const std::int32_t got = hex_to_bytes_upper(text_copy.get(), out.get(), room);
        require(got == want.result, "result differs from the digit-pair model");
        for (std::size_t i = 0; i < room; ++i) {
            if (i >= want.examined) {
                require(out[i] == fill, "a byte was stored at or after the pair that ended decoding");
            } else if (got >= 0) {
                require(out[i] == want.bytes[i], "a decoded byte differs from the model");
            } else {
                require(out[i] == want.bytes[i] || out[i] == fill, "a byte before a refused pair is wrong");
            }
        }
    }
    return 0;
}
