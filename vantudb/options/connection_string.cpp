#include "vantudb/options/connection_string.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/hex.hpp"
#include "vantudb/options/percent.hpp"
#include "vantudb/options/split.hpp"

namespace vantudb::client::options {

namespace {

error::Error invalid(std::string message) {
    return error::Error::invalid_argument(std::move(message));
}

// Lengths are compared first, as std::ranges::equal does for sized ranges, then letters with only
// A-Z folded; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// CANONICALIZE_HOST_NAME is a boolean or one of three modes; it moves to the end.
error::Result<void> normalise_canonicalize_host_name(bson::Document& properties) {
    std::optional<bson::Value> entry = properties.remove("CANONICALIZE_HOST_NAME");
    if (!entry)
        return {};
    const std::string* text = entry->as_string();
    if (text == nullptr) {
        // Only texts come from a connection string; anything else goes back unchanged.
        properties.insert("CANONICALIZE_HOST_NAME", std::move(*entry));
        return {};
    }
    // "TRUE" or "False" becomes a boolean; the text itself is not kept.
    if (equals_ignoring_ascii_case(*text, "true") || equals_ignoring_ascii_case(*text, "false")) {
        properties.insert("CANONICALIZE_HOST_NAME", equals_ignoring_ascii_case(*text, "true"));
        return {};
    }
    // A mode name is reinserted as written, so "FORWARD" keeps its upper case.
    if (equals_ignoring_ascii_case(*text, "none") || equals_ignoring_ascii_case(*text, "forward") ||
        equals_ignoring_ascii_case(*text, "forwardAndReverse")) {
        properties.insert("CANONICALIZE_HOST_NAME", std::move(*entry));
        return {};
    }
    // Any other text, such as "yes", is refused.
    return common::err(invalid(
        fmt::format("Invalid CANONICALIZE_HOST_NAME value: {}. Valid values are 'none', 'forward', "
                    "'forwardAndReverse', 'true', 'false'",
                    *text)));
}

// The credential that the user information and the authentication options give.
error::Result<std::optional<auth::Credential>> build_credential(std::optional<std::string> username,
                                                                std::optional<std::string> password,
                                                                bool authentication_requested,
                                                                ConnectionStringParts& parts) {
    std::optional<auth::Credential> credential;
    // Only a user name creates a credential here; a password without one, as in ":pw@host",
    // creates none.
    if (username) {
        credential.emplace();
        credential->username = std::move(username);
        credential->password = std::move(password);
    }
    // An empty authSource is refused even when there is no credential, before the mechanism is
    // looked at.
    if (parts.auth_source && parts.auth_source->empty()) {
        return common::err(invalid("empty authSource provided"));
    }
    if (!parts.auth_mechanism) {
        if (!credential) {
            if (authentication_requested) {
                return common::err(
                    invalid("username and mechanism both not provided, but authentication was "
                            "requested"));
            }
            // No '@' and no mechanism: the string has no credential at all.
            return credential;
        }
        // Without a mechanism the source may stay unset; options_of supplies the default later.
        credential->source = std::move(parts.auth_source);
        return credential;
    }

    // A mechanism without a user name still yields a credential, one with no user name or
    // password.
    if (!credential)
        credential.emplace();
    credential->source = std::move(parts.auth_source);
    if (parts.auth_mechanism_properties) {
        // The property document is normalised before it moves into the credential, so a bad
        // CANONICALIZE_HOST_NAME refuses the whole string.
        QV_TRY(normalise_canonicalize_host_name(*parts.auth_mechanism_properties));
        credential->mechanism_properties = std::move(parts.auth_mechanism_properties);
    }
    if (*parts.auth_mechanism == auth::AuthMechanism::Gssapi) {
        if (!credential->mechanism_properties)
            credential->mechanism_properties.emplace();
        // A SERVICE_NAME given in the string is kept; "vantudb" only fills a gap.
        if (!credential->mechanism_properties->contains("SERVICE_NAME")) {
            credential->mechanism_properties->insert("SERVICE_NAME", "vantudb");
        }
    }
    // The mechanism is set before validate_credential so that the check sees the complete
    // credential.
    credential->mechanism = *parts.auth_mechanism;
    QV_TRY(parts.auth_mechanism->validate_credential(*credential));
    return credential;
}

// Everything after the "://" of a string, `srv` telling the scheme.
error::Result<ConnectionString> parse_after_scheme(std::string_view rest, bool srv);

}  // namespace

error::Result<std::string> validate_and_parse_userinfo(std::string_view text,
                                                       std::string_view what) {
    // Built once and used both for a reserved character and for a failed decode.
    const std::string must_encode = fmt::format("{} must be URL encoded", what);
    if (text.find_first_of(std::string_view(USERINFO_RESERVED_CHARACTERS.data(),
                                            USERINFO_RESERVED_CHARACTERS.size())) !=
        std::string_view::npos) {
        return common::err(invalid(must_encode));
    }
    // Each '%' needs two hex digits after it. "a%2" fails because only two characters remain from
    // the '%' onward; "a%zz" fails because 'z' is not a hex digit.
    for (std::size_t pct = text.find('%'); pct != std::string_view::npos;
         pct = text.find('%', pct + 1)) {
        if (text.size() - pct < 3 || common::hex_digit_value(text[pct + 1]) < 0 ||
            common::hex_digit_value(text[pct + 2]) < 0) {
            return common::err(invalid(fmt::format("{} cannot contain unescaped %", what)));
        }
    }
    // Decoding runs only after both checks, so it sees only well-formed escapes.
    return percent_decode(text, must_encode);
}

error::Result<ConnectionString> ConnectionString::try_from(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
        return common::err(invalid("connection string contains no scheme"));
    }
    const std::string_view scheme = text.substr(0, scheme_end);
    if (scheme != "vantudb" && scheme != "vantudb+srv") {
        return common::err(
            invalid(fmt::format("unsupported connection string scheme: {}", scheme)));
    }
    const std::string_view rest = text.substr(scheme_end + 3);
    auto parsed = parse_after_scheme(rest, scheme == "vantudb+srv");
    // The options start at the first '?', so an unencoded '?' in a user name or password moves
    // the credentials into the host list or the options, where a refusal would quote them. An
    // '@' after that '?' is the sign of it; since an '@' in an option value looks the same, the
    // refusal of such a string quotes nothing of it.
    if (!parsed) {
        const std::size_t q = rest.find('?');
        if (q != std::string_view::npos && rest.find('@', q) != std::string_view::npos) {
            return common::err(
                invalid("invalid connection string: a '?' or '@' in a user name, password or "
                        "option value must be URL encoded (the details are not shown, as they "
                        "may hold the password)"));
        }
    }
    return parsed;
}

namespace {

error::Result<ConnectionString> parse_after_scheme(std::string_view rest, bool srv) {
    std::optional<std::string_view> option_text;
    // The options are cut off first so that an '@' or '/' inside an option value cannot be taken
    // for user information or a database.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        option_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    std::optional<std::string> username;
    std::optional<std::string> password;
    // The last '@' is used, so an unencoded '@' earlier in the user information stays in it.
    // validate_and_parse_userinfo then refuses it, instead of it being read as the host separator.
    const std::size_t at = rest.rfind('@');
    const bool authentication_requested = at != std::string_view::npos;
    if (authentication_requested) {
        const std::string_view userinfo = rest.substr(0, at);
        // The first ':' splits name from password. In "u:p:q" the password is "p:q", which the
        // reserved ':' then refuses.
        const std::size_t colon = userinfo.find(':');
        const std::string_view name = userinfo.substr(0, colon);
        if (!name.empty())
            username = QV_TRY(validate_and_parse_userinfo(name, "username"));
        if (colon != std::string_view::npos) {
            password = QV_TRY(validate_and_parse_userinfo(userinfo.substr(colon + 1), "password"));
        }
        rest = rest.substr(at + 1);
    }

    // The database part starts at the first '/' after the hosts; with no '/' it is empty.
    const std::size_t slash = rest.find('/');
    const std::string_view host_text = rest.substr(0, slash);
    const std::string_view database_text =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    std::vector<ServerAddress> hosts;
    QV_TRY(for_each_piece(host_text, ',', [&hosts](std::string_view entry) -> error::Result<void> {
        hosts.push_back(QV_TRY(ServerAddress::parse(entry)));
        return {};
    }));

    ConnectionString out;
    if (srv) {
        // The host text must name exactly one host, so "h1,h2" is refused with an SRV scheme.
        if (hosts.size() != 1) {
            return common::err(invalid("exactly one host must be specified with 'vantudb+srv'"));
        }
        const ServerAddress::Tcp* tcp = hosts.front().as_tcp();
        if (tcp == nullptr) {
            return common::err(invalid("unix sockets cannot be used with 'vantudb+srv'"));
        }
        if (tcp->port) {
            return common::err(invalid("a port cannot be specified with 'vantudb+srv'"));
        }
        // Only the host name is kept; DNS later supplies the host list from it.
        out.host_info.value = HostInfo::SrvName{tcp->host};
    } else {
        out.host_info.value = HostInfo::HostList{std::move(hosts)};
    }

    std::optional<std::string> database;
    // "h/" and "h" both leave the database unset.
    if (!database_text.empty()) {
        database = QV_TRY(percent_decode(database_text, "database name must be URL encoded"));
        // Checked after decoding, so "%24" is refused as '$' just as a literal '$' is.
        const auto illegal = std::ranges::find_first_of(*database, ILLEGAL_DATABASE_CHARACTERS);
        if (illegal != database->end()) {
            return common::err(
                invalid(fmt::format("illegal character in database name: {}", *illegal)));
        }
    }

    ConnectionStringParts parts;
    // Options are parsed before the SRV checks below, because those checks read fields that the
    // options set.
    if (option_text)
        QV_TRY(out.parse_options(*option_text, parts));

    if (!srv && out.srv_service_name) {
        return common::err(invalid("srvServiceName cannot be specified with a non-SRV URI"));
    }
    if (!srv && out.srv_max_hosts) {
        return common::err(invalid("srvMaxHosts cannot be specified with a non-SRV URI"));
    }
    // srvMaxHosts=0 counts as absent here, so it may go with replicaSet or loadBalanced=true.
    if (out.srv_max_hosts.value_or(0) != 0) {
        if (out.replica_set) {
            return common::err(invalid("srvMaxHosts and replicaSet cannot both be present"));
        }
        if (out.load_balanced.value_or(false)) {
            return common::err(invalid("srvMaxHosts and loadBalanced=true cannot both be present"));
        }
    }

    // A failure here, after every option has been accepted, still refuses the whole string.
    out.credential = QV_TRY(build_credential(std::move(username), std::move(password),
                                             authentication_requested, parts));
    out.default_database = std::move(database);
    // An explicit tls=false is kept; only an unset TLS becomes enabled for SRV.
    if (srv && !out.tls)
        out.tls = Tls::enabled();
    return out;
}

}  // namespace

}  // namespace vantudb::client::options
