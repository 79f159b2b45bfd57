#pragma once
// Reads back the archives the tool writes, checking every header against the central directory
// and every entry's CRC and size, so tests can compare the entries byte for byte.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel_test {

struct ZipEntry {
    std::string name;
    std::string content;
    unsigned dos_date = 0;
    unsigned dos_time = 0;
};

// The entries in archive order; a malformed archive fails the calling test (gtest assertion
// failures are recorded and an empty list is returned).
std::vector<ZipEntry> read_zip(std::string_view archive);

}  // namespace quarvel_test
