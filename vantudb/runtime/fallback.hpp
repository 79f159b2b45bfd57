#pragma once
// The driver's own runtime, for work spawned from a thread that belongs to no runtime. Built on
// first use (once, even when first used from several threads at the same time) and never shut
// down. The tool itself always spawns inside its own runtime, so it never builds this one.

#include "common/async/runtime.hpp"

namespace vantudb::sync {

class FallbackRuntime {
  public:
    // The runtime's handle, building the runtime first if needed. Failing to build it is fatal:
    // throws std::runtime_error "Error occurred when starting the underlying async runtime: {}".
    const common::async::RuntimeHandle& handle() const;

    // Whether the runtime has been built.
    bool started() const;
};

inline constexpr FallbackRuntime FALLBACK_RUNTIME{};

}  // namespace vantudb::sync
