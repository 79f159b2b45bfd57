#pragma once
// The retry class of an operation: retried as a write, as a read, or never.

#include <cstdint>

namespace vantudb::operation {

enum class Retryability : std::uint8_t { Write, Read, None };

}  // namespace vantudb::operation
