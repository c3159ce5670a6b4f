// Fuzzes parse_env_text, the reading half of the .env loader, on arbitrary
// file contents. Applying the assignments (set_environment) is left out:
// every text it is given stays for the life of the process.
#include "helper.h"
#include "check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The line rules as a machine over single bytes: a line that starts with '#'
// is skipped; otherwise the bytes before the first '=' are the name and the
// rest of the line the value; a line that ends before any '=' (the empty line
// included) sets nothing; the end of the input ends the last line.
std::vector<env_assignment> model_read(const std::string& contents) {
    enum class at { line_start, skipping, name, value } where = at::line_start;
    std::vector<env_assignment> found;
    env_assignment current;
    for (const char c : contents) {
        switch (where) {
            case at::line_start:
                current = {};
                if (c == '#') {
                    where = at::skipping;
                } else if (c == '=') {
                    where = at::value;
                } else if (c != '\n') {
                    current.name.push_back(c);
                    where = at::name;
                }
                break;
            case at::skipping:
                if (c == '\n') where = at::line_start;
                break;
            case at::name:
                if (c == '\n') {
                    where = at::line_start;
                } else if (c == '=') {
                    where = at::value;
                } else {
                    current.name.push_back(c);
                }
                break;
            case at::value:
                if (c == '\n') {
                    found.push_back(current);
                    where = at::line_start;
                } else {
                    current.value.push_back(c);
                }
                break;
        }
    }
    if (where == at::value) found.push_back(current);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string contents(reinterpret_cast<const char*>(data), size);
    const std::vector<env_assignment> got = parse_env_text(contents);
    const std::vector<env_assignment> want = model_read(contents);
    require(got.size() == want.size(), "number of assignments differs from the line model");
    for (std::size_t i = 0; i < got.size(); ++i) {
        require(got[i].name == want[i].name, "a name differs from the line model");
        require(got[i].value == want[i].value, "a value differs from the line model");
    }
    return 0;
}
