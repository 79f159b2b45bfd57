/*
 * Fixed-width loads and stores for BSON fields, done with memcpy in host byte order, which the
 * static_assert ties to little-endian hosts. Loads read 4 or 8 bytes at p, all of which must be
 * readable. store appends sizeof v bytes.
 */
#pragma once
// Little-endian reads and writes of the fixed-size fields of BSON (internal).

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bson::detail {

static_assert(std::endian::native == std::endian::little, "BSON is little-endian; so is the host");

inline std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::int32_t load_i32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::int64_t load_i64(const std::uint8_t* p) {
    std::int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline double load_f64(const std::uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

template <class T>
inline void store(std::vector<std::uint8_t>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}
// Overwrites four bytes already present at offset at, so at + 4 must not exceed out.size(); used
// to patch a length reserved earlier.
inline void store_i32_at(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t v) {
    std::memcpy(out.data() + at, &v, 4);
}

}  // namespace bson::detail
