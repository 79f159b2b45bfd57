/*
 * Builds the client metadata sent in the hello. It starts from a fixed base of driver, OS,
 * architecture and platform text, then adds the application name, merged driver info and a runtime
 * environment detected from environment variables and a container marker file. Environment reads
 * go through an Environment value, so detection can run over any variable lookup, not only the
 * process's own. to_document encodes the metadata in a fixed key order. METADATA_TRUNCATIONS lists
 * the cuts the handshake applies one at a time while the hello is too large.
 */
#include "vantudb/cmap/establish/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/version.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "bson/builder.hpp"
#include "common/utf8.hpp"

namespace vantudb::cmap::establish::handshake {

namespace {

#if defined(__x86_64__)
constexpr std::string_view ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCHITECTURE = "aarch64";
#else
constexpr std::string_view ARCHITECTURE = "unknown";
#endif

// The compiler with its version, e.g. "g++ 12.2.0".
std::string compiler_text() {
#if defined(__clang__)
    return fmt::format("clang++ {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "C++ compiler";
#endif
}

std::string platform_text() {
    // Takes the major and minor parts of BOOST_VERSION, which encodes major * 100000 + minor * 100
    // + patch; the patch is left out.
    return fmt::format("C++ {} with Boost.Asio {}.{} multi-threaded runtime and quarvel bson 2",
                       compiler_text(), BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000);
}

// An unset variable and one set to the empty string both count as absent.
bool non_empty(const Environment& env, std::string_view name) {
    auto v = env.variable(name);
    return v && !v->empty();
}

// An unset variable or one that is not valid UTF-8 gives none, since BSON strings must be UTF-8.
std::optional<std::string> as_text(const Environment& env, std::string_view name) {
    auto v = env.variable(name);
    if (!v || !common::is_valid_utf8(*v))
        return std::nullopt;
    return v;
}

// An optional sign and decimal digits within the signed 32-bit range.
std::optional<std::int32_t> as_number(const Environment& env, std::string_view name) {
    // "+42" gives 42 and "-7" gives -7. "", "+", "4 2" and "3000000000" give none; the last fails
    // because from_chars reports it as out of range.
    auto v = env.variable(name);
    if (!v || v->empty())
        return std::nullopt;
    std::string_view text = *v;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The sign is put back as "-" only, because from_chars accepts a leading minus but not a plus.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

void put_optional(bson::DocumentBuilder& b, std::string_view key,
                  const std::optional<std::string>& v) {
    if (v)
        b.append(key, *v);
}

}  // namespace

std::string_view faas_name_text(FaasEnvironmentName name) {
    switch (name) {
        case FaasEnvironmentName::AwsLambda:
            return "aws.lambda";
        case FaasEnvironmentName::AzureFunc:
            return "azure.func";
        case FaasEnvironmentName::GcpFunc:
            return "gcp.func";
        case FaasEnvironmentName::Vercel:
            return "vercel";
    }
    return "";
}

Environment Environment::system() {
    return Environment{
        [](std::string_view name) -> std::optional<std::string> {
            // An unset variable gives none; one set to empty gives an empty string, which callers
            // treat as absent where they check for it.
            const char* v = std::getenv(std::string(name).c_str());
            if (v == nullptr)
                return std::nullopt;
            return std::string(v);
        },
        [] {
            // symlink_status with an error code never throws and does not follow a link. A missing
            // or unreadable path gives false, while the link itself counts even when it dangles.
            std::error_code ec;
            return std::filesystem::exists(std::filesystem::symlink_status("/.dockerenv", ec));
        }};
}

std::optional<FaasEnvironmentName> detect_faas_environment(const Environment& env) {
    // AWS is found from either variable. VERCEL then overrides it, since a Vercel deployment may
    // also set AWS variables.
    std::optional<FaasEnvironmentName> found;
    const auto execution = env.variable("AWS_EXECUTION_ENV");
    if (execution && execution->starts_with("AWS_Lambda_")) {
        found = FaasEnvironmentName::AwsLambda;
    } else if (non_empty(env, "AWS_LAMBDA_RUNTIME_API")) {
        found = FaasEnvironmentName::AwsLambda;
    }
    if (non_empty(env, "VERCEL"))
        found = FaasEnvironmentName::Vercel;
    const bool gcp = non_empty(env, "K_SERVICE") || non_empty(env, "FUNCTION_NAME");
    // Azure counts only when no other platform's markers are present; any overlap gives none
    // rather than a guess.
    if (non_empty(env, "FUNCTIONS_WORKER_RUNTIME")) {
        if (found || gcp)
            return std::nullopt;
        return FaasEnvironmentName::AzureFunc;
    }
    // For example, K_SERVICE together with AWS_LAMBDA_RUNTIME_API gives none, while K_SERVICE
    // alone gives the GCP function platform.
    if (gcp)
        return found ? std::nullopt : std::optional(FaasEnvironmentName::GcpFunc);
    return found;
}

std::optional<RuntimeEnvironment> RuntimeEnvironment::detect(const Environment& env) {
    RuntimeEnvironment out;
    out.name = detect_faas_environment(env);
    if (out.name) {
        // Each platform fills only its own fields. A value that fails as_text or as_number stays
        // unset, and the platform is still reported.
        switch (*out.name) {
            case FaasEnvironmentName::AwsLambda:
                out.runtime = as_text(env, "AWS_EXECUTION_ENV");
                out.region = as_text(env, "AWS_REGION");
                out.memory_mb = as_number(env, "AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
                break;
            case FaasEnvironmentName::AzureFunc:
                out.runtime = as_text(env, "FUNCTIONS_WORKER_RUNTIME");
                break;
            case FaasEnvironmentName::GcpFunc:
                out.region = as_text(env, "FUNCTION_REGION");
                out.memory_mb = as_number(env, "FUNCTION_MEMORY_MB");
                out.timeout_sec = as_number(env, "FUNCTION_TIMEOUT_SEC");
                break;
            case FaasEnvironmentName::Vercel:
                out.region = as_text(env, "VERCEL_REGION");
                break;
        }
    }
    // The container part is kept only when Docker or Kubernetes is detected.
    ContainerMetadata container;
    if (env.in_docker())
        container.runtime = "docker";
    if (non_empty(env, "KUBERNETES_SERVICE_HOST"))
        container.orchestrator = "kubernetes";
    if (container.runtime || container.orchestrator)
        out.container = std::move(container);
    // Returns none only when nothing at all was detected; a platform name alone is enough to give
    // a value.
    if (!out.name && !out.runtime && !out.region && !out.memory_mb && !out.timeout_sec &&
        !out.container) {
        return std::nullopt;
    }
    return out;
}

// Keys go in the order application, driver, os, platform, env; application and env appear only
// when set, and each optional sub-field only when present.
bson::RawDocumentBuf ClientMetadata::to_document() const {
    bson::DocumentBuilder b;
    if (application) {
        auto app = b.begin_document("application");
        app.append("name", *application);
    }
    {
        auto driver = b.begin_document("driver");
        driver.append("name", driver_name);
        driver.append("version", driver_version);
    }
    {
        auto o = b.begin_document("os");
        o.append("type", os.os_type);
        put_optional(o, "name", os.name);
        put_optional(o, "architecture", os.architecture);
        put_optional(o, "version", os.version);
    }
    b.append("platform", platform);
    if (env) {
        auto e = b.begin_document("env");
        if (env->name)
            e.append("name", faas_name_text(*env->name));
        put_optional(e, "runtime", env->runtime);
        if (env->timeout_sec)
            e.append("timeout_sec", *env->timeout_sec);
        if (env->memory_mb)
            e.append("memory_mb", *env->memory_mb);
        put_optional(e, "region", env->region);
        if (env->container) {
            auto c = e.begin_document("container");
            put_optional(c, "runtime", env->container->runtime);
            put_optional(c, "orchestrator", env->container->orchestrator);
        }
    }
    // Texts and small integers under fixed keys always encode.
    return std::move(b).into_buf().value();
}

const ClientMetadata& base_client_metadata() {
    // Built on the first call and kept for the life of the process, so platform_text runs once.
    // The application, env and driver info stay empty.
    static const ClientMetadata base{
        std::nullopt,
        std::string(DRIVER_NAME),
        std::string(DRIVER_VERSION),
        OsMetadata{"linux", std::nullopt, std::string(ARCHITECTURE), std::nullopt},
        platform_text(),
        std::nullopt,
        {},
    };
    return base;
}

void merge_driver_info(ClientMetadata& metadata, const DriverInfo& info) {
    // Merging the same driver info again changes nothing, so repeated merges never duplicate text.
    if (std::find(metadata.driver_info.begin(), metadata.driver_info.end(), info) !=
        metadata.driver_info.end()) {
        return;
    }
    // The name is always appended, while version and platform are appended only when non-empty.
    // For example, name "d" with info {"orm", "1", ""} gives "d|orm", adds "|1" to the version and
    // leaves the platform unchanged.
    metadata.driver_name += "|" + info.name;
    if (info.version && !info.version->empty())
        metadata.driver_version += "|" + *info.version;
    if (info.platform && !info.platform->empty())
        metadata.platform += "|" + *info.platform;
    metadata.driver_info.push_back(info);
}

ClientMetadata build_client_metadata(const std::optional<std::string>& app_name,
                                     const std::optional<DriverInfo>& driver_info,
                                     const Environment& env) {
    ClientMetadata metadata = base_client_metadata();
    metadata.env = RuntimeEnvironment::detect(env);
    metadata.application = app_name;
    if (driver_info)
        merge_driver_info(metadata, *driver_info);
    return metadata;
}

// These are applied in this order until the hello fits. The first keeps only the env name, the
// second reduces os to its type, the third drops env, and the fourth shortens the platform to the
// compiler text.
const std::array<MetadataTruncation, 4> METADATA_TRUNCATIONS{
    [](ClientMetadata& m) {
        if (m.env)
            m.env = RuntimeEnvironment{m.env->name, {}, {}, {}, {}, {}};
    },
    [](ClientMetadata& m) {
        m.os = OsMetadata{m.os.os_type, {}, {}, {}};
    },
    [](ClientMetadata& m) { m.env.reset(); },
    [](ClientMetadata& m) { m.platform = compiler_text(); },
};

}  // namespace vantudb::cmap::establish::handshake
