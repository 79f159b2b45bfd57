/*
 * Resolves SRV and TXT records with c-ares. lookup checks the name, then runs a blocking query on
 * a fresh channel, on the runtime's blocking pool when there is one. It then maps the c-ares
 * status to a ResolveError kind and parses the raw answer bytes itself. walk_answers skips the
 * question section and hands each answer of the wanted type to a per-type parser, and read_name
 * follows compression pointers. AsyncResolver::create turns an optional config into a
 * comma-separated server list plus a TCP flag.
 */
#include "vantudb/srv/resolver.hpp"

#include "vantudb/srv/ares_drive.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <poll.h>

#include <mutex>
#include <vector>

#include "common/async/runtime.hpp"

namespace vantudb::runtime::resolver {

namespace {

// These are the DNS record type numbers for SRV and TXT, compared against each answer's type
// field.
constexpr int TYPE_SRV = 33;
constexpr int TYPE_TXT = 16;

// Reads a possibly compressed name starting at `pos`; advances `pos` past it in the record.
bool read_name(const std::uint8_t* msg, std::size_t len, std::size_t& pos, std::string* out) {
    // Labels are length-prefixed. pos moves only past the bytes of this record: the terminating
    // zero, or the first 2-byte pointer. Bytes reached through a jump belong to other records. The
    // jump cap stops pointer loops. Label lengths whose top bits are 01 or 10 are rejected. A null
    // out just skips the name.
    std::size_t p = pos;
    bool jumped = false;
    int jumps = 0;
    std::string name;
    for (;;) {
        if (p >= len)
            return false;
        const std::uint8_t n = msg[p];
        if ((n & 0xC0) == 0xC0) {
            if (p + 1 >= len || ++jumps > 64)
                return false;
            // A pointer's 14-bit offset counts from the message start. For example, 0xC0 0x0C
            // points to offset 12, the first name after the header.
            const std::size_t target = static_cast<std::size_t>(n & 0x3F) << 8 | msg[p + 1];
            if (!jumped)
                pos = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        if ((n & 0xC0) != 0)
            return false;
        if (n == 0) {
            if (!jumped)
                pos = p + 1;
            break;
        }
        if (p + 1 + n > len)
            return false;
        name.append(reinterpret_cast<const char*>(msg + p + 1), n);
        name.push_back('.');
        p += 1 + n;
        // Names longer than 255 bytes, trailing dots included, are rejected.
        if (name.size() > 255)
            return false;
    }
    // The labels "a" and "b" give "a.b.". A name made only of the zero byte becomes ".".
    if (name.empty())
        name = ".";
    if (out != nullptr)
        *out = std::move(name);
    return true;
}

// Big-endian reads, as in the DNS wire format. The caller checks the bounds first.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

ResolveError malformed() {
    return ResolveError{ResolveError::Kind::Other, "malformed DNS answer"};
}

// Walks the answer section, handing each record of `type` (its rdata offset, length and TTL).
template <class F>
common::Result<void, ResolveError> walk_answers(const std::uint8_t* msg, std::size_t len, int type,
                                                F&& on_record) {
    // The header is 12 bytes, with the question and answer counts at offsets 4 and 6. Each
    // question is a name plus 4 bytes of type and class.
    if (len < 12)
        return common::err(malformed());
    const std::uint16_t questions = u16(msg + 4);
    const std::uint16_t answers = u16(msg + 6);
    std::size_t pos = 12;
    for (std::uint16_t i = 0; i < questions; ++i) {
        if (!read_name(msg, len, pos, nullptr) || pos + 4 > len)
            return common::err(malformed());
        pos += 4;
    }
    for (std::uint16_t i = 0; i < answers; ++i) {
        // Each answer's fixed part is 10 bytes: type, class, a 4-byte TTL, then rdlength. Records
        // of other types are skipped by their rdlength. When the callback returns false, the whole
        // answer counts as malformed.
        if (!read_name(msg, len, pos, nullptr) || pos + 10 > len)
            return common::err(malformed());
        const std::uint16_t rtype = u16(msg + pos);
        const std::uint32_t ttl = u32(msg + pos + 4);
        const std::uint16_t rdlength = u16(msg + pos + 8);
        pos += 10;
        if (pos + rdlength > len)
            return common::err(malformed());
        if (rtype == type && !on_record(pos, rdlength, ttl))
            return common::err(malformed());
        pos += rdlength;
    }
    return {};
}

// Runs one query to its end on the calling thread.
struct QueryResult {
    // If the callback never runs, status stays success and answer stays empty, so the parser fails
    // with "malformed DNS answer".
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> answer;
};

// Copies the answer out of the c-ares buffer into the caller's QueryResult.
void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* result = static_cast<QueryResult*>(arg);
    result->status = status;
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
        result->answer.assign(abuf, abuf + alen);
}

QueryResult run_query(const std::string& servers_csv, bool use_tcp, const std::string& name,
                      int type) {
    static std::once_flag init;
    // Initializes the c-ares library once per process, whichever thread reaches it first.
    std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    QueryResult result;
    ares_channel channel = nullptr;
    ares_options options{};
    int mask = 0;
    if (use_tcp) {
        // ARES_FLAG_USEVC makes c-ares send its queries over TCP.
        options.flags = ARES_FLAG_USEVC;
        mask |= ARES_OPT_FLAGS;
    }
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
        result.status = status;
        return result;
    }
    // An empty list keeps the servers c-ares found itself.
    if (!servers_csv.empty()) {
        if (const int status = ares_set_servers_ports_csv(channel, servers_csv.c_str());
            status != ARES_SUCCESS) {
            ares_destroy(channel);
            result.status = status;
            return result;
        }
    }
    // result lives on this stack frame. The callback fills it while drive_channel runs, before the
    // channel is destroyed.
    ares_query(channel, name.c_str(), ns_c_in, type, on_answer, &result);
    drive_channel(channel);
    ares_destroy(channel);
    return result;
}

template <class T>
boost::asio::awaitable<Lookup<T>> lookup(std::string servers, bool use_tcp, std::string name,
                                         int type,
                                         Lookup<T> (*parse)(const std::uint8_t*, std::size_t)) {
    // The name is checked before any thread is used. The job copies name because the error message
    // below still needs it.
    if (auto invalid = check_name(name))
        co_return common::err(ResolveError{ResolveError::Kind::InvalidName, *invalid});
    auto job = [servers = std::move(servers), use_tcp, name, type] {
        return run_query(servers, use_tcp, name, type);
    };
    QueryResult result;
    // The query blocks its thread: it runs on the runtime's blocking pool when there is one.
    if (auto runtime = common::async::RuntimeHandle::try_current()) {
        auto joined = co_await runtime->spawn_blocking(std::move(job)).join();
        // A failed join becomes an Other error carrying the join error's text.
        if (!joined)
            co_return common::err(
                ResolveError{ResolveError::Kind::Other, joined.error().to_string()});
        result = std::move(joined).value();
    } else {
        result = job();
    }
    // No data and no such name are reported as NoRecords. For SRV on "x.example", the message
    // reads: no record found for Query { name: Name("x.example"), query_type: SRV }.
    if (result.status == ARES_ENODATA || result.status == ARES_ENOTFOUND) {
        co_return common::err(ResolveError{
            ResolveError::Kind::NoRecords,
            fmt::format("no record found for Query {{ name: Name(\"{}\"), query_type: {} }}", name,
                        type == TYPE_SRV ? "SRV" : "TXT")});
    }
    if (result.status != ARES_SUCCESS)
        co_return common::err(
            ResolveError{ResolveError::Kind::Other, ares_strerror(result.status)});
    co_return parse(result.answer.data(), result.answer.size());
}

}  // namespace

// Returns a message for a bad name and none for a good one. "a..b" and ".a" fail on their empty
// labels. "a.b." passes, because the loop ends once start reaches the size. The limits are 253
// bytes overall and 63 bytes per label.
std::optional<std::string> check_name(std::string_view name) {
    if (name.empty())
        return "empty name is not allowed";
    if (name.size() > 253)
        return fmt::format("name exceeds maximum length: {}", name.size());
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (end == start)
            return fmt::format("malformed label: {}", name);
        if (end - start > 63)
            return fmt::format("label exceeds maximum length: {}", end - start);
        start = end + 1;
    }
    return std::nullopt;
}

Lookup<SrvRecord> parse_srv_answer(const std::uint8_t* msg, std::size_t len) {
    std::vector<SrvRecord> records;
    auto walked = walk_answers(
        msg, len, TYPE_SRV, [&](std::size_t pos, std::uint16_t rdlength, std::uint32_t ttl) {
            // SRV rdata holds three 16-bit values in wire order, then the target name. Seven bytes
            // is six plus the shortest name, the single root byte. The target is read against the
            // whole message because it may be compressed.
            if (rdlength < 7)
                return false;
            SrvRecord r{u16(msg + pos), u16(msg + pos + 2), u16(msg + pos + 4), {}, ttl};
            std::size_t name_pos = pos + 6;
            if (!read_name(msg, len, name_pos, &r.target))
                return false;
            records.push_back(std::move(r));
            return true;
        });
    if (!walked)
        return common::err(std::move(walked).error());
    return records;
}

Lookup<TxtRecord> parse_txt_answer(const std::uint8_t* msg, std::size_t len) {
    std::vector<TxtRecord> records;
    auto walked = walk_answers(
        msg, len, TYPE_TXT, [&](std::size_t pos, std::uint16_t rdlength, std::uint32_t ttl) {
            // TXT rdata is a run of length-prefixed strings. A string that runs past rdlength
            // makes the answer malformed, and an empty rdata gives a record with no strings.
            TxtRecord r{{}, ttl};
            std::size_t p = pos;
            while (p < pos + rdlength) {
                const std::uint8_t n = msg[p];
                if (p + 1 + n > pos + rdlength)
                    return false;
                r.strings.emplace_back(reinterpret_cast<const char*>(msg + p + 1), n);
                p += 1 + n;
            }
            records.push_back(std::move(r));
            return true;
        });
    if (!walked)
        return common::err(std::move(walked).error());
    return records;
}

error::Result<AsyncResolver> AsyncResolver::create(const std::optional<ResolverConfig>& config) {
    Settings settings;
    // Without a config, the default Settings are used. A config with no servers is an error.
    if (config) {
        bool all_tcp = !config->name_servers.empty();
        for (const auto& server : config->name_servers) {
            if (!settings.servers_csv.empty())
                settings.servers_csv += ",";
            const bool v6 = server.address.find(':') != std::string::npos;
            settings.servers_csv += v6 ? fmt::format("[{}]:{}", server.address, server.port)
                                       : fmt::format("{}:{}", server.address, server.port);
            all_tcp = all_tcp && server.protocol == client::options::resolver_config::Protocol::Tcp;
        }
        if (config->name_servers.empty())
            return common::err(error::Error::from_resolve_error("no connections available"));
        // TCP is used only when every configured server asks for it.
        settings.use_tcp = all_tcp;
    }
    return AsyncResolver(std::move(settings));
}

boost::asio::awaitable<Lookup<SrvRecord>> AsyncResolver::srv_lookup(std::string name) const {
    // lookup takes the server list and the name by value, so its coroutine frame keeps its own
    // copies after this call returns.
    return lookup<SrvRecord>(settings_.servers_csv, settings_.use_tcp, std::move(name), TYPE_SRV,
                             &parse_srv_answer);
}

boost::asio::awaitable<Lookup<TxtRecord>> AsyncResolver::txt_lookup(std::string name) const {
    return lookup<TxtRecord>(settings_.servers_csv, settings_.use_tcp, std::move(name), TYPE_TXT,
                             &parse_txt_answer);
}

void drive_channel(ares_channel channel) {
    for (;;) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // ares_getsock reports the sockets c-ares is using, with read and write bits for each.
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> watched;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events != 0)
                watched.push_back({sockets[i], events, 0});
        }
        // When no socket is waited on, no query is pending, and the loop ends.
        if (watched.empty())
            return;
        timeval wait{};
        const timeval* timeout = ares_timeout(channel, nullptr, &wait);
        // If no timeout is pending, poll waits indefinitely. Otherwise the timeout is in
        // milliseconds: 1 s and 500000 µs give 1500.
        const int ms = timeout == nullptr
                           ? -1
                           : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
        poll(watched.data(), watched.size(), ms);
        for (const pollfd& p : watched) {
            // Errors and hang-ups count as both readable and writable, so c-ares handles the
            // failed socket.
            const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
            ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                            writable ? p.fd : ARES_SOCKET_BAD);
        }
        // Time-outs are handled by a call that names no descriptor.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

}  // namespace vantudb::runtime::resolver
