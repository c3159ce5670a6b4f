#include "near_names.h"

#include "helper.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The number of edits that turn one name into the other, a swap of two
// neighbours counting as one, as typing slips do; case does not count.
std::size_t name_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = upper(a[i - 1]) == upper(b[j - 1]);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && upper(a[i - 1]) == upper(b[j - 2]) && upper(a[i - 2]) == upper(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

}  // namespace

int setting_near(std::string_view name) {
    int nearest = -1;
    std::size_t nearest_distance = SIZE_MAX;
    for (int i = 0; i < setting_count; ++i) {
        const std::string_view setting = setting_table[i].name;
        const std::size_t limit = std::min(name.size(), setting.size()) < 5 ? 1 : 2;
        // The distance is at least the difference in length; skip long names.
        if (name.size() > setting.size() + limit || setting.size() > name.size() + limit) continue;
        const std::size_t distance = name_distance(name, setting);
        if (distance <= limit && distance < nearest_distance) {
            nearest = i;
            nearest_distance = distance;
        }
    }
    return nearest;
}

std::string shown_name(std::string_view name) {
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
    return plain ? std::string(name) : c_quoted(name);
}
