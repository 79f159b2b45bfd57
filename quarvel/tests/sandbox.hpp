#pragma once
// Every test binary of the tool runs inside a fresh temporary directory: the report writers only
// write below the directory the process started in, and the tests must not touch the sources.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel_test {

// The canonical temporary directory that is the process's working directory.
const std::filesystem::path& sandbox();

// Writes a file, creating its parent folders.
void write_text(const std::filesystem::path& path, std::string_view content);

std::string read_text(const std::filesystem::path& path);

}  // namespace quarvel_test
