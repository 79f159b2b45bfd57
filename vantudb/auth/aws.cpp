/*
 * Implements the AWS mechanism: a two-round SASL conversation in which the client proves it holds
 * AWS keys by signing an STS GetCallerIdentity request with Signature Version 4.
 * authenticate_stream sends a client nonce, then parses and checks the server's reply, which holds
 * its longer nonce and the STS host. It then gets keys through get_aws_credentials, which tries
 * the connection string, environment variables, shared profile files and three HTTP credential
 * endpoints in turn. compute_aws_sigv4_payload builds and signs the request through sign_v4 and
 * returns the signature, date and session token for the second round, while secret_safe_url vets
 * every endpoint that receives a secret.
 */
#include "vantudb/auth/aws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bson/codec.hpp"
#include "bson/raw.hpp"
#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/unicode.hpp"
#include "vantudb/auth/curl_library.hpp"
#include "vantudb/auth/http.hpp"
#include "vantudb/auth/sasl.hpp"
#include "vantudb/auth/scram.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::client::auth::aws {

namespace asio = boost::asio;
using scram::Bytes;
using scram::ScramVersion;

namespace {

constexpr std::string_view AWS = "VANTUDB-AWS";
// A fixed body: it enters the signature only as its hash, and its length fills the signed
// content-length header.
constexpr std::string_view STS_BODY = "Action=GetCallerIdentity&Version=2011-06-15";

error::Error failure(std::string_view reason) {
    return error::Error::authentication_error(AWS, reason);
}

// A view over the same bytes with no copy; the text must outlive the result.
ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(ByteView bytes) {
    std::string out;
    common::append_hex(out, bytes);
    return out;
}

Bytes hmac256(ByteView key, std::string_view input) {
    // HMAC accepts keys of every length.
    return scram::hmac(ScramVersion::Sha256, key, bytes_of(input)).value();
}

std::string lower(std::string_view text) {
    return common::to_lowercase(text);
}

// A header value as the signature reads it: outer blanks trimmed, inner runs of blanks as one.
std::string canonical_value(std::string_view value) {
    std::string out;
    // Example: "  a \t b  " becomes "a b". Leading blanks never set blank because out is still
    // empty, the inner run emits one space before b, and the trailing blanks set blank with
    // nothing after them.
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// What an HTTP request builder accepts in a header value: no control byte but TAB.
bool buildable(std::string_view value) {
    // Rejects bytes 0 to 31 except TAB, and DEL; bytes above 127 pass here and are caught by
    // visible_ascii.
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

// Stricter than buildable: any byte above 126, and so every byte of a multi-byte UTF-8 character,
// fails as well.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Host names, IP literals and ports: nothing that could change the URI's meaning.
bool uri_host(std::string_view host) {
    // Letters, digits, dot, hyphen, underscore, colon and brackets; a slash, '@', '?' or any other
    // character refuses the host.
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    });
}

std::string date_text(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // Always UTC. The text is sixteen characters (eight date digits, 'T', six time digits, 'Z'),
    // and sign_v4 takes its first eight as the scope date.
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the credential chain moves on to the next source.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::string trim(std::string_view text) {
    // CR is stripped as well, so files with CRLF line ends parse the same.
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// The key pair of one profile of an AWS credentials or config file.
std::optional<AwsCredentials> from_profile_file(const std::string& path, const std::string& profile,
                                                bool config_file) {
    // A file that cannot be read (missing, or a directory) holds no keys.
    const auto content = runtime::io::read_file(path);
    if (!content)
        return std::nullopt;
    // In the config file every profile but the default one is written as [profile name]; the
    // credentials file uses the bare name.
    const std::string wanted = config_file && profile != "default" ? "profile " + profile : profile;
    bool inside = false;
    std::optional<std::string> key, secret, token;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string text = trim(rest.substr(0, end));
        // When no newline remains, end is npos and the whole rest is the last line.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text.front() == '[' && text.back() == ']') {
            // Each section header switches matching on or off, so keys from several sections with
            // the wanted name are gathered, a later value replacing an earlier one.
            inside = trim(std::string_view(text).substr(1, text.size() - 2)) == wanted;
            continue;
        }
        const auto eq = text.find('=');
        if (!inside || eq == std::string::npos)
            continue;
        // Key names compare case-insensitively; values keep their case.
        const std::string name = lower(trim(std::string_view(text).substr(0, eq)));
        std::string value = trim(std::string_view(text).substr(eq + 1));
        if (name == "aws_access_key_id")
            key = std::move(value);
        else if (name == "aws_secret_access_key")
            secret = std::move(value);
        else if (name == "aws_session_token")
            token = std::move(value);
    }
    // A session token alone, or a key without its secret, is no usable pair, so the profile counts
    // as absent.
    if (!key || !secret)
        return std::nullopt;
    return AwsCredentials{std::move(*key), std::move(*secret), std::move(token), std::nullopt,
                          "ProfileFile"};
}

using Found = common::Result<std::optional<AwsCredentials>, std::string>;

// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} of a credential endpoint.
Found from_json(const http::Response& response, std::string_view source, std::string provider) {
    // An HTTP error is an error of the source and ends the chain, unlike an unconfigured source,
    // which yields an empty optional.
    if (!response.success()) {
        return common::err(
            fmt::format("the {} answered with HTTP status {}", source, response.status));
    }
    // Parsed without exceptions: malformed text gives a discarded value, which fails the is_object
    // test below.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (!json.is_object() || !json.contains("AccessKeyId") || !json["AccessKeyId"].is_string() ||
        !json.contains("SecretAccessKey") || !json["SecretAccessKey"].is_string()) {
        return common::err(fmt::format("the {} sent no credentials", source));
    }
    AwsCredentials found{json["AccessKeyId"].get<std::string>(),
                         json["SecretAccessKey"].get<std::string>(), std::nullopt, std::nullopt,
                         std::move(provider)};
    // The token is optional; a missing or non-string token leaves session_token empty.
    if (json.contains("Token") && json["Token"].is_string())
        found.session_token = json["Token"].get<std::string>();
    return std::optional<AwsCredentials>(std::move(found));
}

// The addresses of the container credentials agents (ECS, EKS), reached in the clear.
constexpr std::string_view CONTAINER_AGENTS[] = {"169.254.170.2", "169.254.170.23", "fd00:ec2::23"};

// The container endpoint: a relative URI goes to the ECS agent; a full URI must be one that the
// container authorization token may be sent to.
asio::awaitable<Found> from_container() {
    std::optional<std::string> url;
    // The relative URI wins when both are set. One not starting with '/' leaves url empty, which
    // is reported as not allowed rather than skipped.
    if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        // Only a path: anything else could name another host than the agent.
        if (relative->starts_with('/'))
            url = secret_safe_url("http://169.254.170.2" + *relative, CONTAINER_AGENTS);
    } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        url = secret_safe_url(*full, CONTAINER_AGENTS);
    } else {
        // Neither variable is set: no container source, so the chain tries the next one.
        co_return std::optional<AwsCredentials>();
    }
    if (!url)
        co_return common::err(std::string("the container credentials URI is not allowed"));
    http::Request request;
    request.url = std::move(*url);
    // The authorization token is only ever sent to a URL that secret_safe_url accepted above.
    if (auto token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN"))
        request.headers.emplace_back("Authorization", *token);
    auto response = co_await http::fetch(std::move(request));
    if (!response)
        co_return common::err("the container endpoint failed: " + response.error());
    co_return from_json(*response, "container endpoint", "EcsContainer");
}

// AssumeRoleWithWebIdentity: the token of AWS_WEB_IDENTITY_TOKEN_FILE exchanged at STS for the
// temporary credentials of AWS_ROLE_ARN. STS is AWS_ENDPOINT_URL_STS when set, else the regional
// endpoint of AWS_REGION, else the global one; the token goes only over TLS or to loopback.
asio::awaitable<Found> from_web_identity() {
    auto token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role = env("AWS_ROLE_ARN");
    if (!token_file || !role)
        co_return std::optional<AwsCredentials>();
    const auto content = runtime::io::read_file(*token_file);
    if (!content)
        co_return common::err(std::string("the web identity token file cannot be read"));
    // Only the first line of the file is the token, trimmed of blanks and CR.
    const std::string token = trim(std::string_view(*content).substr(0, content->find('\n')));
    if (token.empty())
        co_return common::err(std::string("the web identity token file is empty"));
    std::string endpoint;
    if (auto configured = env("AWS_ENDPOINT_URL_STS")) {
        endpoint = *configured;
    } else if (auto region = env("AWS_REGION")) {
        endpoint = fmt::format("https://sts.{}.amazonaws.com", *region);
    } else {
        endpoint = "https://sts.amazonaws.com";
    }
    auto url = secret_safe_url(endpoint);
    if (!url)
        co_return common::err(std::string("the STS endpoint URL is not allowed"));
    // Without AWS_ROLE_SESSION_NAME the name is "vantudb-" followed by the current milliseconds
    // since the epoch.
    const std::string session =
        env("AWS_ROLE_SESSION_NAME")
            .value_or(
                fmt::format("vantudb-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
    http::Request request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Every value is form-encoded, so an '&' or '=' in the role, session or token cannot add
    // fields to the body.
    request.body = fmt::format(
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&"
        "WebIdentityToken={}",
        http::form_encode(*role), http::form_encode(session), http::form_encode(token));
    auto response = co_await http::fetch(std::move(request));
    if (!response)
        co_return common::err("the STS endpoint failed: " + response.error());
    if (!response->success()) {
        co_return common::err(
            fmt::format("the STS endpoint answered with HTTP status {}", response->status));
    }
    const auto json = nlohmann::json::parse(response->body, nullptr, false);
    // The credentials sit three levels down in the reply; contains with a JSON pointer checks the
    // whole path.
    const nlohmann::json::json_pointer path(
        "/AssumeRoleWithWebIdentityResponse/AssumeRoleWithWebIdentityResult/Credentials");
    if (!json.is_object() || !json.contains(path))
        co_return common::err(std::string("the STS endpoint sent no credentials"));
    const nlohmann::json& credentials = json[path];
    const auto text = [&credentials](const char* key) -> std::optional<std::string> {
        if (!credentials.is_object() || !credentials.contains(key) || !credentials[key].is_string())
            return std::nullopt;
        return credentials[key].get<std::string>();
    };
    auto id = text("AccessKeyId");
    auto secret = text("SecretAccessKey");
    if (!id || !secret)
        co_return common::err(std::string("the STS endpoint sent no credentials"));
    // The session token is optional here as well.
    co_return std::optional<AwsCredentials>(AwsCredentials{std::move(*id), std::move(*secret),
                                                           text("SessionToken"), std::nullopt,
                                                           "WebIdentityToken"});
}

asio::awaitable<Found> from_instance_metadata() {
    // Only the value "true", in any case, disables this source; other values leave it on.
    if (auto disabled = env("AWS_EC2_METADATA_DISABLED"); disabled && lower(*disabled) == "true")
        co_return std::optional<AwsCredentials>();
    std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    // Trailing slashes are dropped so that each path appended below joins with exactly one slash.
    while (base.ends_with('/'))
        base.pop_back();
    // Requests are built apart from the co_await: GCC 12 miscompiles braced temporaries there.
    http::Request token_request;
    // First a PUT for a session token with the lifetime its header asks for; the token's body then
    // goes as a header on both later requests.
    token_request.method = "PUT";
    token_request.url = base + "/latest/api/token";
    token_request.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto token = co_await http::fetch(std::move(token_request));
    if (!token)
        co_return common::err("the instance metadata endpoint failed: " + token.error());
    if (!token->success()) {
        co_return common::err(fmt::format(
            "the instance metadata endpoint answered with HTTP status {}", token->status));
    }
    const std::string path = base + "/latest/meta-data/iam/security-credentials/";
    http::Request role_request;
    role_request.url = path;
    role_request.headers.emplace_back("X-aws-ec2-metadata-token", token->body);
    // Copied before role_request is moved, so the credentials request keeps the token header and
    // only its URL changes below.
    http::Request credentials_request = role_request;
    auto role = co_await http::fetch(std::move(role_request));
    if (!role)
        co_return common::err("the instance metadata endpoint failed: " + role.error());
    if (!role->success()) {
        co_return common::err(fmt::format(
            "the instance metadata endpoint answered with HTTP status {}", role->status));
    }
    const std::string name = trim(std::string_view(role->body).substr(0, role->body.find('\n')));
    // An empty reply names no role, and a slash could point the next request at another path, so
    // both are refused.
    if (name.empty() || name.find('/') != std::string::npos)
        co_return common::err(std::string("the instance metadata endpoint named no role"));
    credentials_request.url = path + name;
    auto credentials = co_await http::fetch(std::move(credentials_request));
    if (!credentials)
        co_return common::err("the instance metadata endpoint failed: " + credentials.error());
    co_return from_json(*credentials, "instance metadata endpoint", "Ec2InstanceMetadata");
}

}  // namespace

std::optional<std::string> secret_safe_url(std::string_view url,
                                           std::span<const std::string_view> clear_hosts) {
    // The URL is read by the HTTP client's own parser, so that the host checked here is the
    // host that the request goes to.
    const auto& library = curl::library();
    // curl is loaded at run time; without it no URL passes, so every endpoint that needs a secret
    // fails.
    if (!library)
        return std::nullopt;
    const curl::Functions& f = *library;
    // The parsed handle is released by the library's own cleanup function on every return path.
    const std::unique_ptr<CURLU, decltype(f.url_cleanup)> parsed(f.url(), f.url_cleanup);
    if (!parsed || f.url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (f.url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string out(text);
        f.free(text);
        return out;
    };
    // A user, password or login options in the URL refuse it outright.
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS))
        return std::nullopt;
    const auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    // Any https host is accepted; plain http only to loopback or a listed agent; every other
    // scheme is refused.
    if (*scheme != "https") {
        if (*scheme != "http")
            return std::nullopt;
        // An IPv6 address comes in brackets.
        std::string name = lower(*host);
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        in_addr v4{};
        in6_addr v6{};
        const bool loopback =
            name == "localhost" ||
            (inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
            (inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
        // Compared after lowercasing and bracket removal, so a URL host of [FD00:EC2::23] matches
        // the listed fd00:ec2::23.
        const bool agent =
            std::find(clear_hosts.begin(), clear_hosts.end(), name) != clear_hosts.end();
        if (!loopback && !agent)
            return std::nullopt;
    }
    // The URL returned is curl's own rendering of the parsed one, so the request fetches exactly
    // what was checked.
    return part(CURLUPART_URL);
}

std::string sign_v4(const SignableRequest& request, const AwsCredentials& credentials,
                    std::string_view region, std::string_view service, std::string_view amz_date) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers)
        headers.emplace_back(lower(name), canonical_value(value));
    // A stable sort keeps the values of one name in their original order, which is the order they
    // are joined in.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string canonical_headers, signed_headers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // A repeated name is signed once, its values joined by commas.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Inserted before the trailing newline. Example: headers x-a: 1 and then x-a: 2 become
            // the single line x-a:1,2, and x-a appears once in the signed names.
            canonical_headers.insert(canonical_headers.size() - 1, "," + headers[i].second);
            continue;
        }
        canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
        if (!signed_headers.empty())
            signed_headers += ";";
        signed_headers += headers[i].first;
    }
    // The header block ends in a newline and another follows, leaving an empty line before the
    // signed names; the body enters only as its hex SHA-256.
    const std::string canonical_request =
        request.method + "\n" + request.path + "\n" + request.query + "\n" + canonical_headers +
        "\n" + signed_headers + "\n" +
        hex(scram::hash(ScramVersion::Sha256, bytes_of(request.body)));
    const std::string date(amz_date.substr(0, 8));
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    const std::string string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                    hex(scram::hash(ScramVersion::Sha256, bytes_of(canonical_request))));
    // The signing key comes from chaining HMAC-SHA256 over the date, region, service and the fixed
    // terminator, starting from the secret prefixed with AWS4.
    const std::string secret = "AWS4" + credentials.secret_access_key;
    Bytes key = hmac256(bytes_of(secret), date);
    key = hmac256(key, region);
    key = hmac256(key, service);
    key = hmac256(key, "aws4_request");
    const std::string signature = hex(hmac256(key, string_to_sign));
    // The value an Authorization header of the STS request would carry.
    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                       credentials.access_key_id, scope, signed_headers, signature);
}

std::string sts_region(std::string_view host) {
    if (host == STS_GLOBAL_HOST)
        return "us-east-1";
    // Example: sts.us-west-2.amazonaws.com gives us-west-2, its second label; a host without a dot
    // gives us-east-1, and a host with one dot, such as sts.example, gives everything after that
    // dot.
    const auto first = host.find('.');
    if (first == std::string_view::npos)
        return "us-east-1";
    const auto second = host.find('.', first + 1);
    return std::string(host.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
}

error::Result<bson::Document> compute_aws_sigv4_payload(const AwsCredentials& credentials,
                                                        std::chrono::system_clock::time_point now,
                                                        ByteView server_nonce,
                                                        std::string_view sts_host) {
    const std::string region = sts_region(sts_host);
    const std::string date = date_text(now);
    SignableRequest request{"POST", "/", "", {}, std::string(STS_BODY)};
    // The server's nonce enters the signature as a signed header, which ties the signature to this
    // conversation.
    request.headers = {
        {"host", std::string(sts_host)},
        {"content-type", "application/x-www-form-urlencoded"},
        {"content-length", std::to_string(STS_BODY.size())},
        {"x-amz-date", date},
        {"x-vantudb-gs2-cb-flag", "n"},
        {"x-vantudb-server-nonce", common::base64_encode(server_nonce)},
    };
    if (credentials.session_token)
        request.headers.emplace_back("x-amz-security-token", *credentials.session_token);
    // These checks run after the headers are built but before signing, so a host or header value
    // from the server that cannot form a request fails here.
    if (!uri_host(sts_host))
        return common::err(failure("Failed to build request: invalid uri character"));
    for (const auto& header : request.headers) {
        if (!buildable(header.second))
            return common::err(failure("Failed to build request: failed to parse header value"));
    }
    for (const auto& header : request.headers) {
        if (!visible_ascii(header.second))
            return common::err(failure("Failed to convert header value to valid UTF-8"));
    }
    bson::Document payload;
    // The signature goes under "a", the date it used under "d", and the session token, when there
    // is one, under "t".
    payload.insert("a", sign_v4(request, credentials, region, "sts", date));
    payload.insert("d", date);
    if (credentials.session_token)
        payload.insert("t", *credentials.session_token);
    return payload;
}

error::Result<ServerFirst> ServerFirst::parse(bson::Document reply) {
    // The SASL envelope is parsed first; its payload is itself a BSON document.
    auto response = QV_TRY(sasl::SaslResponse::parse(AWS, std::move(reply)));
    auto invalid = [] { return common::err(error::Error::invalid_authentication_response(AWS)); };
    auto raw = bson::RawDocumentBuf::from_bytes(std::move(response.payload));
    if (!raw || !raw->validate())
        return invalid();
    std::optional<std::vector<std::uint8_t>> nonce;
    std::optional<std::string> host;
    // Only the keys s and h are accepted, each once: a repeat fails the !nonce or !host test and
    // falls to the else branch like any unknown key.
    for (const auto& element : *raw) {
        if (!element)
            return invalid();
        if (element->key() == "s" && !nonce) {
            auto binary = element->as_binary();
            if (!binary)
                return invalid();
            nonce.emplace(binary->bytes.begin(), binary->bytes.end());
        } else if (element->key() == "h" && !host) {
            auto text = element->as_str();
            if (!text)
                return invalid();
            host = std::string(*text);
        } else {
            return invalid();
        }
    }
    if (!nonce || !host)
        return invalid();
    return ServerFirst{std::move(response.conversation_id), response.done, std::move(*nonce),
                       std::move(*host)};
}

error::Result<void> ServerFirst::validate(ByteView client_nonce) const {
    // The conversation needs a second round, so a reply already marked done is an error.
    if (done)
        return common::err(failure("handshake terminated early"));
    // The server's nonce must begin with the client's nonce and be exactly 64 bytes; one shorter
    // than 32 bytes is reported as a mismatch rather than a length error.
    if (server_nonce.size() < 32 ||
        !std::equal(client_nonce.begin(), client_nonce.end(), server_nonce.begin())) {
        return common::err(failure("mismatched nonce"));
    }
    if (server_nonce.size() != 64)
        return common::err(failure("incorrect length server nonce"));
    if (sts_host.empty())
        return common::err(failure("sts host must be non-empty"));
    if (sts_host.size() > 255)
        return common::err(failure("sts host cannot be more than 255 bytes"));
    // Walks the labels. Example: a..b fails at the second dot (dot == start), .a at the first, and
    // a. once start reaches the end past the last dot.
    for (std::size_t start = 0;;) {
        const std::size_t dot = sts_host.find('.', start);
        if (dot == start || (dot == std::string::npos && start == sts_host.size()))
            return common::err(failure("sts host cannot contain empty labels"));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return {};
}

asio::awaitable<error::Result<AwsCredentials>> get_aws_credentials(const Credential& credential) {
    // Sources in order: the connection string's username and password, the key variables, the
    // credentials file, the config file, web identity, the container endpoint and instance
    // metadata; the first one yielding keys wins.
    if (credential.username && credential.password) {
        AwsCredentials found{*credential.username, *credential.password, std::nullopt, std::nullopt,
                             "VantuDB URI"};
        if (credential.mechanism_properties) {
            // Only a string property is taken as the session token; a property of another type is
            // ignored.
            const bson::Value* token = credential.mechanism_properties->get("AWS_SESSION_TOKEN");
            if (token != nullptr && token->as_string() != nullptr)
                found.session_token = *token->as_string();
        }
        co_return found;
    }
    auto id = env("AWS_ACCESS_KEY_ID");
    auto secret = env("AWS_SECRET_ACCESS_KEY");
    if (id && secret) {
        co_return AwsCredentials{std::move(*id), std::move(*secret), env("AWS_SESSION_TOKEN"),
                                 std::nullopt, "Environment"};
    }
    const std::string profile = env("AWS_PROFILE").value_or("default");
    // Without HOME the default paths become /.aws/credentials and /.aws/config.
    const std::string home = env("HOME").value_or("");
    const std::string credentials_file =
        env("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
    const std::string config_file = env("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
    // Unreadable profile files and profiles without a full pair fall through silently.
    if (auto found = from_profile_file(credentials_file, profile, false))
        co_return std::move(*found);
    if (auto found = from_profile_file(config_file, profile, true))
        co_return std::move(*found);
    auto web_identity = co_await from_web_identity();
    // From here on, an error in a configured source ends the search; only an empty optional moves
    // on to the next source.
    if (!web_identity)
        co_return common::err(failure("failed to get creds: " + web_identity.error()));
    if (*web_identity)
        co_return std::move(**web_identity);
    auto container = co_await from_container();
    if (!container)
        co_return common::err(failure("failed to get creds: " + container.error()));
    if (*container)
        co_return std::move(**container);
    auto instance = co_await from_instance_metadata();
    if (!instance)
        co_return common::err(failure("failed to get creds: " + instance.error()));
    if (*instance)
        co_return std::move(**instance);
    co_return common::err(
        failure("failed to get creds: no credentials in the environment, the shared files or the "
                "credential endpoints"));
}

asio::awaitable<error::Result<void>> authenticate_stream(
    cmap::conn::Connection& connection, const Credential& credential,
    std::optional<options::ServerApi> server_api) {
    // A source other than $external is refused; a credential with no source is accepted.
    if (credential.source && *credential.source != "$external")
        co_return common::err(failure("auth source must be $external"));
    const Bytes nonce = scram::generate_nonce_bytes();
    bson::Document first;
    first.insert("r", bson::Binary{bson::BinarySubtype::Generic, nonce});
    first.insert("p", std::int32_t{110});
    auto first_bytes = bson::encode(first);
    if (!first_bytes)
        co_return common::err(
            error::Error(error::ErrorKind::BsonSerialization{first_bytes.error()}));
    cmap::conn::Command start = sasl::SaslStart{"$external", AuthMechanism::VantuDbAws,
                                                std::move(first_bytes).value(), server_api}
                                    .into_command();
    auto body = co_await sasl::send_auth_command(connection, std::move(start), AWS);
    if (!body)
        co_return common::err(std::move(body).error());
    auto server_first = ServerFirst::parse(std::move(body).value());
    if (!server_first)
        co_return common::err(std::move(server_first).error());
    // Checked before any credential lookup, so an invalid reply costs no requests to the
    // credential endpoints.
    if (auto valid = server_first->validate(nonce); !valid)
        co_return common::err(std::move(valid).error());

    auto credentials = co_await get_aws_credentials(credential);
    if (!credentials)
        co_return common::err(std::move(credentials).error());
    const auto now = std::chrono::system_clock::now();
    // One instant supplies both the x-amz-date header and the scope date inside the signature.
    auto payload = compute_aws_sigv4_payload(*credentials, now, server_first->server_nonce,
                                             server_first->sts_host);
    if (!payload)
        co_return common::err(std::move(payload).error());
    auto payload_bytes = bson::encode(*payload);
    if (!payload_bytes)
        co_return common::err(
            error::Error(error::ErrorKind::BsonSerialization{payload_bytes.error()}));
    // The second round carries the conversation id from the server's first reply.
    cmap::conn::Command next = sasl::SaslContinue{"$external", server_first->conversation_id,
                                                  std::move(payload_bytes).value(), server_api}
                                   .into_command();
    auto response = co_await sasl::send_sasl_command(connection, std::move(next), AWS);
    if (!response)
        co_return common::err(std::move(response).error());
    const bson::Value& id = response->conversation_id;
    // The final reply must keep the same conversation id, in type as well as value, and must mark
    // the conversation done.
    if (id.type() != server_first->conversation_id.type() ||
        !(id == server_first->conversation_id) || !response->done) {
        co_return common::err(error::Error::invalid_authentication_response(AWS));
    }
    co_return error::Result<void>();
}

}  // namespace vantudb::client::auth::aws
