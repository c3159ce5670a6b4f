// Test support: a fresh temporary working directory with the settings unset.
#pragma once

#include "helper.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

inline void unset_settings() {
    for (const setting& row : setting_table) ::unsetenv(row.name);
}

// Makes a new directory under the system's temporary one and enters it; on
// destruction, goes back to the old working directory and removes the new
// one with all it holds. ok() tells whether the directory was made.
class scratch_dir {
public:
    explicit scratch_dir(const char* prefix) : old_dir_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir() {
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::current_path(old_dir_, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return !dir_.empty(); }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};
