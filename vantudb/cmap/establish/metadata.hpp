#pragma once
// The client metadata of every handshake: the application, this driver, the operating system and
// build platform, and the function-as-a-service platform or container the process runs in.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/raw.hpp"
#include "vantudb/options/client_options.hpp"

namespace vantudb::cmap::establish::handshake {

using client::options::DriverInfo;

inline constexpr std::string_view DRIVER_NAME = "quarvel-vantu-cpp";
inline constexpr std::string_view DRIVER_VERSION = "3.8.0";

enum class FaasEnvironmentName : std::uint8_t { AwsLambda, AzureFunc, GcpFunc, Vercel };
std::string_view faas_name_text(FaasEnvironmentName name);

// Where the detection reads from; tests give their own.
struct Environment {
    // A variable's raw value, or none when unset.
    std::function<std::optional<std::string>(std::string_view)> variable;
    std::function<bool()> in_docker;

    // The process environment and the file "/.dockerenv".
    static Environment system();
};

std::optional<FaasEnvironmentName> detect_faas_environment(const Environment& env);

struct OsMetadata {
    std::string os_type;
    std::optional<std::string> name;
    std::optional<std::string> architecture;
    std::optional<std::string> version;
};

struct ContainerMetadata {
    std::optional<std::string> runtime;
    std::optional<std::string> orchestrator;
};

struct RuntimeEnvironment {
    std::optional<FaasEnvironmentName> name;
    std::optional<std::string> runtime;
    std::optional<std::int32_t> timeout_sec;
    std::optional<std::int32_t> memory_mb;
    std::optional<std::string> region;
    std::optional<ContainerMetadata> container;

    // Detected now from the environment; none when nothing was found.
    static std::optional<RuntimeEnvironment> detect(const Environment& env);
};

struct ClientMetadata {
    std::optional<std::string> application;
    std::string driver_name;
    std::string driver_version;
    OsMetadata os;
    std::string platform;
    std::optional<RuntimeEnvironment> env;
    std::vector<DriverInfo> driver_info;  // merged already; never written

    bson::RawDocumentBuf to_document() const;
};

// The process-wide base part, built once.
const ClientMetadata& base_client_metadata();

// A client's metadata: the base, the environment as found now, the application name and the
// options' driver-info record.
ClientMetadata build_client_metadata(const std::optional<std::string>& app_name,
                                     const std::optional<DriverInfo>& driver_info,
                                     const Environment& env = Environment::system());

// Adds a driver-info record once.
void merge_driver_info(ClientMetadata& metadata, const DriverInfo& info);

// The four steps that cut the metadata down, in the order the handshake applies them.
using MetadataTruncation = void (*)(ClientMetadata&);
extern const std::array<MetadataTruncation, 4> METADATA_TRUNCATIONS;

}  // namespace vantudb::cmap::establish::handshake
