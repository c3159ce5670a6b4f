#include "env_tool.h"

#include "env_texts.h"
#include "file_write.h"
#include "helper.h"
#include "key_material.h"
#include "output.h"
#include "ports.h"
#include "stop_notes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace env_texts;

std::string env_file_text(const new_options& options, int port, std::string_view key_hex, std::string_view iv_hex) {
    using namespace setting_index;
    const std::string port_text = std::to_string(port);
    // Each setting new writes, in setting_table's order; CLIENT_IP only when given.
    std::optional<std::string_view> values[setting_count];
    values[server_ip] = options.ip;
    values[server_port] = port_text;
    values[secret_key] = key_hex;
    values[initial_vector] = iv_hex;
    values[add] = options.add != nullptr ? options.add : default_add;
    if (options.client_ip != nullptr) values[client_ip] = options.client_ip;
    // One allocation of the final size, so that no copy of the key is left
    // behind in memory given back.
    std::size_t size = sizeof file_header_text - 1;
    for (int i = 0; i < setting_count; ++i) {
        if (values[i]) size += std::strlen(setting_table[i].name) + values[i]->size() + 2;
    }
    std::string text;
    text.reserve(size);
    text += file_header_text;
    for (int i = 0; i < setting_count; ++i) {
        if (!values[i]) continue;
        text += setting_table[i].name;
        text += '=';
        text += *values[i];
        text += '\n';
    }
    return text;
}

namespace {

// Writes the file: with --force a new file beside the path takes its place
// by a rename, else the path is created. A stop noted before the new file is
// in place leaves the path as it was: the new file is removed (or never
// renamed), and the caller ends by the stop.
int write_env_file(const new_options& options, std::string_view text, stop_notes& stops) {
    if (stops.noted() != 0) return 0;
    if (!options.force) {
        const int error = create_exclusively(options.path, text);
        stops.hold();
        if (error == 0 && stops.noted() != 0) ::unlink(options.path);
        if (stops.noted() == 0) stops.give_back();
        return error;
    }
    replacement next;
    int error = next.write(options.path, text, {});
    stops.hold();
    if (error == 0 && stops.noted() == 0) error = next.rename_into_place();
    if (stops.noted() == 0) stops.give_back();
    return error;
}

// new with the stop signals noted; a stop noted before the file is in place
// returns here, and the caller acts on it.
int new_noting_stops(const new_options& options, stop_notes& stops) {
    const port_bounds bounds = read_port_bounds();
    const int port = options.port != 0 ? options.port : pick_free_port(bounds);
    if (port == 0) return 1;

    key_material material;
    if (!random_material(material)) return 1;
    const std::string fingerprint = fingerprint_or_error(material, options.add != nullptr ? options.add : default_add);
    if (fingerprint.empty()) return 1;
    const material_hex hex{material};
    std::string file = env_file_text(options, port, hex.key, hex.iv);
    const wipe_guard file_wiped{file};

    const int error = write_env_file(options, file, stops);
    if (stops.noted() != 0) return 1;
    if (error == EEXIST && !options.force) {
        std::fprintf(stderr, exists_format, options.path);
        return 1;
    }
    if (error != 0) {
        std::fprintf(stderr, write_failed_format, options.path, std::strerror(error));
        return 1;
    }
    std::printf(written_format, options.path, options.ip, port);
    if (options.port == 0) {
        std::printf(picked_port_format, port, bounds.local_low, bounds.local_high, std::max(bounds.unprivileged, 1));
    }
    std::printf(fingerprint_format, fingerprint.c_str());
    std::fputs(copy_hint_text, stdout);
    if (!stdout_written()) {
        std::fprintf(stderr, report_lost_format, std::strerror(errno), options.path);
        return 1;
    }
    return 0;
}

}  // namespace

int run_new(const new_options& options) {
    stop_notes stops;
    const int status = new_noting_stops(options, stops);
    if (const int stop = stops.noted(); stop != 0) {
        std::fprintf(stderr, not_written_format, stop_signal_name(stop), options.path);
        stop_notes::end_by(stop);
    }
    return status;
}
