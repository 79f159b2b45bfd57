#include "vantudb/runtime/fallback.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

namespace vantudb::sync {

namespace {

std::atomic<bool> built{false};

common::async::Runtime build() {
    auto runtime = common::async::Runtime::create();
    if (!runtime.ok()) {
        throw std::runtime_error("Error occurred when starting the underlying async runtime: " +
                                 runtime.error().report());
    }
    built.store(true, std::memory_order_release);
    return std::move(runtime).value();
}

}  // namespace

const common::async::RuntimeHandle& FallbackRuntime::handle() const {
    // Deliberately never destroyed: tasks of the driver may still run on it while the process
    // ends, and a static destructor would have to join them.
    static const auto* runtime = std::make_unique<common::async::Runtime>(build()).release();
    static const common::async::RuntimeHandle handle = runtime->handle();
    return handle;
}

bool FallbackRuntime::started() const {
    return built.load(std::memory_order_acquire);
}

}  // namespace vantudb::sync
