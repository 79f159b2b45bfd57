/*
 * Derives SCRAM salted passwords with OpenSSL and libidn, and runs the client side of the SCRAM
 * conversation over a connection. authenticate_stream sets the order. A client-first with a random
 * nonce goes out as saslStart, or arrives ready-made in a FirstRound. Its reply is parsed and
 * checked as ServerFirst, and the salted password comes from the process-wide CredentialCache or
 * is derived. ClientFinal then carries the proof in a saslContinue, and ServerFinal's signature is
 * checked before a possible empty closing round. A newly derived salted password enters the cache
 * only after the server's signature and completion are both verified.
 */
#include "vantudb/auth/scram.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "bson/builder.hpp"
#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "vantudb/auth/sasl.hpp"
#include "vantudb/options/integer_text.hpp"

namespace vantudb::client::auth::scram {

namespace {

// Label shared by SHA-1 and SHA-256 for failures and reply parsing; only the SASLprep refusal
// names SCRAM-SHA-256 itself.
constexpr std::string_view SCRAM = "SCRAM";

// Every SCRAM-specific refusal in this file is built here under the SCRAM label.
error::Error failure(std::string_view reason) {
    return error::Error::authentication_error(SCRAM, reason);
}

// Any value other than Sha1 selects SHA-256.
const EVP_MD* digest_of(ScramVersion version) {
    return version == ScramVersion::Sha1 ? EVP_sha1() : EVP_sha256();
}

// Views the same bytes without copying, so the view is valid only while the text is.
ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Views the same bytes without copying, so the view is valid only while the bytes are.
std::string_view text_of(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Passwords and salted passwords do not outlive their use in memory we free.
struct Wiped {
    std::string text;
    // Runs on every exit path, including early returns and exceptions, so the secret is
    // overwritten before the string frees its storage.
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Deleter that lets a unique_ptr free the MAC context on every exit path, including the throw
// below.
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// The static initialiser fetches once per process; if the fetch fails the static stays null and
// every call throws.
EVP_MAC* hmac_algorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr)
        throw std::runtime_error("OpenSSL offers no HMAC");
    return mac;
}

// Normalisation used for SCRAM-SHA-1: the MD5 of the text, written as hex, becomes the PBKDF2
// password.
std::string md5_hex(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out, &length, EVP_md5(), nullptr);
    std::string hex;
    common::append_hex(hex, std::span<const std::uint8_t>(out, length));
    return hex;
}

// Bytes at or above 0x80 fail whether char is signed (negative, so below 0x20) or unsigned (above
// 0x7e), so only plain printable ASCII passes.
bool printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// SASLprep (RFC 4013) as for stored strings: unassigned code points are refused too.
std::optional<std::string> saslprep(std::string_view password) {
    // Printable ASCII comes out of SASLprep unchanged, so libidn is skipped for it.
    if (printable_ascii(password))
        return std::string(password);
    // libidn reads C strings; U+0000 is prohibited anyway.
    if (password.find('\0') != std::string_view::npos || !common::is_valid_utf8(password))
        return std::nullopt;
    // The copy gives libidn a terminated string and is wiped right after the call.
    std::string input(password);
    char* output = nullptr;
    const int rc = stringprep_profile(input.c_str(), &output, "SASLprep", STRINGPREP_NO_UNASSIGNED);
    OPENSSL_cleanse(input.data(), input.size());
    // std::free of a null pointer does nothing, so output is released whether or not libidn
    // allocated it.
    if (rc != STRINGPREP_OK || output == nullptr) {
        std::free(output);
        return std::nullopt;
    }
    // The copy stops at the terminator; the libidn buffer is wiped over that length before it is
    // freed.
    std::string prepared(output);
    OPENSSL_cleanse(output, prepared.size());
    std::free(output);
    return prepared;
}

// Escapes the two bytes that are special in a SCRAM attribute: "a,b=c" becomes "a=2Cb=3Dc"; every
// other byte is kept.
std::string escape_username(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out.push_back(c);
    }
    return out;
}

// Requires equal BSON types before comparing, so two ids of different types never count as the
// same.
bool same_value(const bson::Value& a, const bson::Value& b) {
    return a.type() == b.type() && a == b;
}

// Precondition: other is at least as long as target, because it is indexed up to target's length.
void xor_into(Bytes& target, ByteView other) {
    for (std::size_t k = 0; k < target.size(); ++k)
        target[k] ^= other[k];
}

}  // namespace

AuthMechanism mechanism_of(ScramVersion version) noexcept {
    return version == ScramVersion::Sha1 ? AuthMechanism::ScramSha1 : AuthMechanism::ScramSha256;
}

// Matches the output sizes of SHA-1 and SHA-256; pbkdf2 uses it as the MAC output length.
std::size_t digest_size(ScramVersion version) noexcept {
    return version == ScramVersion::Sha1 ? 20 : 32;
}

// Allocates the largest digest size, then trims to the length EVP_Digest reports (20 or 32).
Bytes hash(ScramVersion version, ByteView input) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &length, digest_of(version), nullptr);
    out.resize(length);
    return out;
}

// Unlike hash and pbkdf2, a failure here becomes an error result rather than an exception.
error::Result<Bytes> hmac(ScramVersion version, ByteView key, ByteView input) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // An empty key's data() may be null, so a static byte is passed with length 0; HMAC still gets
    // an empty key.
    static const std::uint8_t none = 0;
    if (HMAC(digest_of(version), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
             input.data(), input.size(), out.data(), &length) == nullptr) {
        return common::err(failure("internal error"));
    }
    out.resize(length);
    return out;
}

Bytes pbkdf2(ScramVersion version, std::string_view password, ByteView salt,
             std::uint32_t iterations) {
    // The keyed context is set up once; each further round re-initialises it without a key,
    // which restarts from the cached pads instead of hashing the key again.
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
    const std::size_t size = digest_size(version);
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the cast of the literal.
    char* digest_name = const_cast<char*>(version == ScramVersion::Sha1 ? "SHA1" : "SHA256");
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    static const std::uint8_t none = 0;
    const auto* key =
        password.empty() ? &none : reinterpret_cast<const std::uint8_t*>(password.data());
    if (!ctx || EVP_MAC_init(ctx.get(), key, password.size(), params) != 1)
        throw std::runtime_error("HMAC cannot be keyed");

    // The block number 1 as four big-endian bytes; one block is enough because the output is one
    // hash length.
    static const std::uint8_t block_index[4] = {0, 0, 0, 1};
    Bytes u(size);
    std::size_t length = 0;
    // U1 = HMAC(password, salt || INT(1)); it also starts the running XOR in result.
    EVP_MAC_update(ctx.get(), salt.data(), salt.size());
    EVP_MAC_update(ctx.get(), block_index, sizeof block_index);
    EVP_MAC_final(ctx.get(), u.data(), &length, size);
    Bytes result = u;
    // Rounds 2 to iterations compute Ui = HMAC(password, U(i-1)) and XOR each into result; 4096
    // iterations run this loop 4095 times, and a count of 0 or 1 yields U1 alone.
    for (std::uint32_t j = 2; j <= iterations; ++j) {
        EVP_MAC_init(ctx.get(), nullptr, 0, nullptr);
        EVP_MAC_update(ctx.get(), u.data(), size);
        // Overwrites u in place, so u always holds the previous round's output when the next round
        // starts.
        EVP_MAC_final(ctx.get(), u.data(), &length, size);
        xor_into(result, u);
    }
    // Only the intermediate is wiped; the caller owns the returned result and its wiping.
    OPENSSL_cleanse(u.data(), u.size());
    return result;
}

error::Result<Bytes> compute_salted_password(ScramVersion version, std::string_view username,
                                             std::string_view password, std::uint32_t iterations,
                                             ByteView salt) {
    // Holds the normalised password so that it is wiped on every return, the SASLprep failure
    // included.
    Wiped normalised;
    if (version == ScramVersion::Sha1) {
        // The joined text is itself secret, so it is Wiped too; e.g. user "u" with password "p"
        // hashes "u:vantu:p".
        Wiped joined{std::string(username) + ":vantu:" + std::string(password)};
        normalised.text = md5_hex(joined.text);
    } else {
        auto prepared = saslprep(password);
        // SHA-256 refusals carry the SCRAM-SHA-256 label rather than the shared SCRAM one.
        if (!prepared)
            return common::err(
                error::Error::authentication_error("SCRAM-SHA-256", "saslprep failure"));
        normalised.text = std::move(*prepared);
    }
    // pbkdf2 takes the salt before the iteration count, the reverse of this function's parameters.
    return pbkdf2(version, normalised.text, salt, iterations);
}

Bytes generate_nonce_bytes() {
    // 32 bytes encode to 44 base64 characters in the client nonce.
    Bytes nonce(32);
    // A failing generator throws instead of returning an error result.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("the random generator failed");
    return nonce;
}

std::string CredentialCache::key(ScramVersion version, std::string_view username,
                                 std::string_view password, ByteView salt,
                                 std::uint32_t iterations) {
    // Length-prefixed fields, so that no two input tuples share their encoding.
    Wiped input;
    // Each field is its size as 8 bytes in host byte order, then its bytes; user "ab" with
    // password "c" and user "a" with password "bc" therefore differ in their prefixes.
    auto field = [&input](std::string_view bytes) {
        const std::uint64_t n = bytes.size();
        input.text.append(reinterpret_cast<const char*>(&n), sizeof n);
        input.text.append(bytes);
    };
    // The version byte comes first; the iteration count is appended last as 4 raw bytes, a fixed
    // width that needs no prefix.
    input.text.push_back(static_cast<char>(version));
    field(username);
    field(password);
    field(text_of(salt));
    input.text.append(reinterpret_cast<const char*>(&iterations), sizeof iterations);
    // SHA-256 is used for the key whatever the SCRAM version; its 32 raw bytes become the map key.
    const Bytes digest = hash(ScramVersion::Sha256, bytes_of(input.text));
    return std::string(text_of(digest));
}

// Function-local static: created on first use and shared by every conversation in the process.
CredentialCache& credential_cache() {
    static CredentialCache cache;
    return cache;
}

// The returned views point into the credential, which must outlive the AuthInfo.
error::Result<AuthInfo> client_auth_info(const Credential& credential) {
    if (!credential.username)
        return common::err(failure("no username supplied"));
    if (!credential.password)
        return common::err(failure("no password supplied"));
    // Properties that are present at all are refused.
    if (credential.mechanism_properties)
        return common::err(failure("mechanism properties MUST NOT be specified"));
    // An absent source defaults to "admin".
    return AuthInfo{*credential.username, *credential.password,
                    credential.source ? std::string_view(*credential.source) : "admin"};
}

error::Result<ClientFirst> build_client_first(const Credential& credential, bool include_db,
                                              std::optional<ServerApi> server_api) {
    // Checks the credential before any random bytes are drawn; the call below checks it again and
    // builds the message.
    QV_TRY(client_auth_info(credential));
    return build_client_first_with_nonce(credential, include_db, std::move(server_api),
                                         common::base64_encode(generate_nonce_bytes()));
}

error::Result<ClientFirst> build_client_first_with_nonce(const Credential& credential,
                                                         bool include_db,
                                                         std::optional<ServerApi> server_api,
                                                         std::string nonce) {
    auto info = QV_TRY(client_auth_info(credential));
    ClientFirst first;
    first.source = std::string(info.source);
    // The gs2 header "n,," asks for no channel binding and names no authorisation identity;
    // gs2_length records its 3 bytes so gs2_header() and bare() can split the message later.
    first.message = "n,,";
    first.gs2_length = first.message.size();
    // E.g. user "a,b" with nonce "xyz" gives "n,,n=a=2Cb,r=xyz".
    first.message += "n=" + escape_username(info.username) + ",r=" + nonce;
    first.nonce = std::move(nonce);
    first.server_api = std::move(server_api);
    first.include_db = include_db;
    return first;
}

Command ClientFirst::to_command(ScramVersion version) const {
    // The whole message, gs2 header included, becomes the saslStart payload.
    const ByteView payload = bytes_of(message);
    Command command = sasl::SaslStart{source, mechanism_of(version),
                                      Bytes(payload.begin(), payload.end()), server_api}
                          .into_command();
    // The builder only appends, so the body is copied element by element with "db" last, keeping
    // the command name as the first key.
    if (include_db) {
        bson::DocumentBuilder body;
        for (const auto& element : command.body)
            body.append(element->key(), *element);
        body.append("db", source);
        command.body = std::move(body).into_buf().value();
    }
    return command;
}

// Needs at least the key and '='; for key 'r', "r=" yields an empty value, while "r" or "s=x"
// fail.
error::Result<std::string_view> parse_kvp(std::string_view item, char key) {
    if (item.size() < 2 || item[0] != key || item[1] != '=')
        return common::err(error::Error::invalid_authentication_response(SCRAM));
    return item.substr(2);
}

error::Result<ServerFirst> ServerFirst::parse(bson::Document reply) {
    // Server refusals and malformed replies fail here first, before the payload is read.
    auto response = QV_TRY(sasl::SaslResponse::parse(SCRAM, std::move(reply)));
    const std::string_view payload = text_of(response.payload);
    auto invalid = [] { return common::err(error::Error::invalid_authentication_response(SCRAM)); };
    if (!common::is_valid_utf8(payload))
        return invalid();
    std::vector<std::string_view> items;
    // Splits at every comma; for the last item comma is npos, and the huge length npos - start
    // makes substr take the rest. E.g. "r=ab,s=cd,i=4096" gives three items.
    for (std::size_t start = 0;;) {
        const std::size_t comma = payload.find(',', start);
        items.push_back(payload.substr(start, comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Only the first three items are read, in the fixed order r, s, i; further items are ignored.
    if (items.size() < 3)
        return invalid();
    const std::string_view nonce = QV_TRY(parse_kvp(items[0], 'r'));
    const std::string_view salt_text = QV_TRY(parse_kvp(items[1], 's'));
    auto salt = common::base64_decode(salt_text);
    if (!salt)
        return invalid();
    const std::string_view count_text = QV_TRY(parse_kvp(items[2], 'i'));
    // One leading "+", then decimal digits fitting 32 unsigned bits.
    const auto count = options::parse_integer<std::uint32_t>(count_text);
    if (!count)
        return common::err(failure("iteration count invalid"));
    ServerFirst first;
    first.conversation_id = std::move(response.conversation_id);
    first.done = response.done;
    // Keeps the exact payload text, since it is part of the AuthMessage that both proofs sign.
    first.message = std::string(payload);
    first.nonce = std::string(nonce);
    first.salt = std::move(salt).value();
    first.i = *count;
    return first;
}

error::Result<void> ServerFirst::validate(std::string_view client_nonce) const {
    // A server that reports done after its first message would skip proving itself, so this is
    // refused.
    if (done)
        return common::err(failure("handshake terminated early"));
    // The server's combined nonce must begin with the nonce this client sent.
    if (!std::string_view(nonce).starts_with(client_nonce))
        return common::err(failure("mismatched nonce"));
    // E.g. a count of 4095 is refused, 4096 accepted.
    if (i < MIN_ITERATION_COUNT)
        return common::err(failure("iteration count too low"));
    return {};
}

error::Result<ClientFinal> ClientFinal::create(std::string source, ByteView salted_password,
                                               const ClientFirst& client_first,
                                               const ServerFirst& server_first,
                                               ScramVersion version,
                                               std::optional<ServerApi> server_api) {
    // ClientKey = HMAC(SaltedPassword, "Client Key"), then StoredKey = H(ClientKey).
    Bytes client_key = QV_TRY(hmac(version, salted_password, bytes_of("Client Key")));
    const Bytes stored_key = hash(version, client_key);
    // The client-final without its proof: the base64 gs2 header as channel binding, then the
    // server's full nonce.
    const std::string without_proof =
        "c=" + common::base64_encode(client_first.gs2_header()) + ",r=" + server_first.nonce;
    // AuthMessage = client-first-bare, server-first and client-final-without-proof joined by
    // commas; it is kept because ServerFinal::validate signs the same text.
    std::string auth_message =
        std::string(client_first.bare()) + "," + server_first.message + "," + without_proof;
    const Bytes signature = QV_TRY(hmac(version, stored_key, bytes_of(auth_message)));
    // ClientProof = ClientKey XOR ClientSignature, computed in place so the key's buffer becomes
    // the proof.
    xor_into(client_key, signature);
    ClientFinal final;
    final.source = std::move(source);
    final.message = without_proof + ",p=" + common::base64_encode(client_key);
    final.auth_message = std::move(auth_message);
    // Copied so the server-final's id can be checked against it.
    final.conversation_id = server_first.conversation_id;
    final.server_api = std::move(server_api);
    // Wiped only after the proof has been encoded into message.
    OPENSSL_cleanse(client_key.data(), client_key.size());
    return final;
}

Command ClientFinal::to_command() const {
    const ByteView payload = bytes_of(message);
    return sasl::SaslContinue{source, conversation_id, Bytes(payload.begin(), payload.end()),
                              server_api}
        .into_command();
}

error::Result<ServerFinal> ServerFinal::parse(bson::Document reply) {
    auto response = QV_TRY(sasl::SaslResponse::parse(SCRAM, std::move(reply)));
    const std::string_view payload = text_of(response.payload);
    // An empty payload is refused before payload[0] is read.
    if (payload.empty() || !common::is_valid_utf8(payload))
        return common::err(error::Error::invalid_authentication_response(SCRAM));
    ServerFinal final;
    final.conversation_id = std::move(response.conversation_id);
    final.done = response.done;
    // "e=" carries the server's error text, "v=" the base64 server signature; any other first byte
    // is invalid.
    if (payload[0] == 'e') {
        final.body = Failure{std::string(QV_TRY(parse_kvp(payload, 'e')))};
    } else if (payload[0] == 'v') {
        final.body = Verifier{std::string(QV_TRY(parse_kvp(payload, 'v')))};
    } else {
        return common::err(error::Error::invalid_authentication_response(SCRAM));
    }
    return final;
}

error::Result<void> ServerFinal::validate(ByteView salted_password, const ClientFinal& client_final,
                                          ScramVersion version) const {
    // Checked before the body, so a reply from another conversation fails even when it carries an
    // error.
    if (!same_value(conversation_id, client_final.conversation_id))
        return common::err(failure("mismatched conversationId's"));
    // The server's own error text becomes the failure reason.
    if (const auto* refused = std::get_if<Failure>(&body))
        return common::err(failure(refused->message));
    const auto& verifier = std::get<Verifier>(body);
    // ServerKey = HMAC(SaltedPassword, "Server Key"); the expected signature is HMAC(ServerKey,
    // AuthMessage).
    const Bytes server_key = QV_TRY(hmac(version, salted_password, bytes_of("Server Key")));
    auto received = common::base64_decode(verifier.signature);
    if (!received)
        return common::err(error::Error::invalid_authentication_response(SCRAM));
    const Bytes expected = QV_TRY(hmac(version, server_key, bytes_of(client_final.auth_message)));
    // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both; its
    // time does not depend on where the bytes differ.
    if (received->size() != expected.size() ||
        CRYPTO_memcmp(received->data(), expected.data(), expected.size()) != 0) {
        return common::err(failure("Authentication failed."));
    }
    return {};
}

boost::asio::awaitable<error::Result<void>> authenticate_stream(
    ScramVersion version, Connection& connection, const Credential& credential,
    std::optional<ServerApi> server_api, std::optional<FirstRound> first_round) {
    // Without a FirstRound the client-first is sent here; with one, the hello already carried it
    // and its reply is resumed.
    if (!first_round) {
        auto first = build_client_first(credential, false, server_api);
        if (!first)
            co_return common::err(std::move(first).error());
        Command command = first->to_command(version);
        auto body = co_await sasl::send_auth_command(connection, std::move(command), SCRAM);
        if (!body)
            co_return common::err(std::move(body).error());
        first_round = FirstRound{std::move(first).value(), std::move(body).value()};
    }
    // Read again for the user name, password and source, whose views point into credential.
    auto info = client_auth_info(credential);
    if (!info)
        co_return common::err(std::move(info).error());
    auto server_first = ServerFirst::parse(std::move(first_round->server_first));
    if (!server_first)
        co_return common::err(std::move(server_first).error());
    if (auto valid = server_first->validate(first_round->client_first.nonce); !valid)
        co_return common::err(std::move(valid).error());

    CredentialCache& cache = credential_cache();
    const std::string key = CredentialCache::key(version, info->username, info->password,
                                                 server_first->salt, server_first->i);
    Bytes salted_password;
    bool computed = false;
    {
        // The read lock is held across any derivation, so a writer waits for it. A falsy guard
        // skips the cache and derives the password anyway.
        auto guard = co_await cache.lock.read();
        const auto found = guard ? cache.entries.find(key) : cache.entries.end();
        if (guard && found != cache.entries.end()) {
            salted_password = found->second;
        } else {
            auto derived = compute_salted_password(version, info->username, info->password,
                                                   server_first->i, server_first->salt);
            if (!derived)
                co_return common::err(std::move(derived).error());
            salted_password = std::move(derived).value();
            // Marks the value for storing, which happens only once the conversation succeeds.
            computed = true;
        }
    }
    // Wipes the salted password on every co_return below, success included; the cache keeps its
    // own copy.
    struct WipeOnExit {
        Bytes& bytes;
        ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{salted_password};

    auto client_final =
        ClientFinal::create(std::string(info->source), salted_password, first_round->client_first,
                            *server_first, version, server_api);
    if (!client_final)
        co_return common::err(std::move(client_final).error());
    Command final_command = client_final->to_command();
    auto body = co_await sasl::send_auth_command(connection, std::move(final_command), SCRAM);
    if (!body)
        co_return common::err(std::move(body).error());
    auto server_final = ServerFinal::parse(std::move(body).value());
    if (!server_final)
        co_return common::err(std::move(server_final).error());
    if (auto valid = server_final->validate(salted_password, *client_final, version); !valid)
        co_return common::err(std::move(valid).error());

    // The server may already be done; if not, one empty saslContinue is sent, and its reply must
    // carry the same conversationId and done: true.
    if (!server_final->done) {
        Command empty =
            sasl::SaslContinue{
                std::string(info->source), server_final->conversation_id, {}, server_api}
                .into_command();
        auto extra_body = co_await sasl::send_auth_command(connection, std::move(empty), SCRAM);
        if (!extra_body)
            co_return common::err(std::move(extra_body).error());
        const bson::Value* id = extra_body->get("conversationId");
        if (id == nullptr || !same_value(*id, server_final->conversation_id))
            co_return common::err(failure("mismatched conversationId's"));
        const bson::Value* done = extra_body->get("done");
        // A missing done, a non-boolean done or false are all refused.
        if (done == nullptr || done->as_bool() == nullptr || !*done->as_bool())
            co_return common::err(failure("authentication did not complete successfully"));
    }

    // Stores only a password derived in this call; try_emplace keeps any entry another
    // conversation stored meanwhile, and a falsy guard skips storing.
    if (computed) {
        auto guard = co_await cache.lock.write();
        if (guard)
            cache.entries.try_emplace(key, salted_password);
    }
    co_return error::Result<void>();
}

}  // namespace vantudb::client::auth::scram
