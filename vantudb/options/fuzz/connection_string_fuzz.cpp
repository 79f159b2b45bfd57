// Feeds arbitrary texts to the connection-string parser: nothing may crash, hang or leak,
// whatever the bytes, and what parses must print.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/debug.hpp"
#include "vantudb/options/connection_string.hpp"

namespace opts = vantudb::client::options;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto parsed = opts::ConnectionString::try_from(text);
    if (!parsed) {
        (void)parsed.error().to_string();
        return 0;
    }
    if (const auto* list = std::get_if<opts::HostInfo::HostList>(&parsed->host_info.value)) {
        for (const auto& host : list->hosts) {
            // An address prints as text that parses back to the same address (paths aside,
            // which print decoded).
            if (host.as_tcp() == nullptr)
                continue;
            const std::string shown = host.as_tcp()->host.find(':') == std::string::npos
                                          ? host.to_string()
                                          : "[" + host.as_tcp()->host + "]:" +
                                                std::to_string(host.as_tcp()->port.value_or(27017));
            auto again = opts::ServerAddress::parse(shown);
            if (!again || !(*again == host))
                __builtin_trap();
        }
    }
    if (parsed->credential)
        (void)common::debug_string(*parsed->credential);
    if (parsed->read_preference)
        (void)common::debug_string(*parsed->read_preference);
    return 0;
}
