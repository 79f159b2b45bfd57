#pragma once
// The retry class of an operation: retried as a write, as a read, or never.

#include <cstdint>

namespace vantudb::operation {

enum class Retryability : std::uint8_t { Write, Read, None };

// The client options that must not be false for an operation's overload retries.
enum class OverloadGate : std::uint8_t {
    ReadsAndWrites,  // run-command, run-cursor-command
    Reads,           // find, getMore, listDatabases, a reading aggregate
    Writes,          // a writing aggregate
    Open,            // abortTransaction
};

}  // namespace vantudb::operation
