#include "quarvel/report/log_parser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <system_error>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/index_map.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "quarvel/report/utils.hpp"

namespace report::log_parser {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view AUTH_PHRASE = "configuring client authentication for principal";
constexpr std::string_view EVALUATOR = "EVALUATOR";
constexpr std::string_view PRINCIPAL = "principal";
constexpr std::string_view STATEMENT_MARKER = "parsing \"";

// Large reads keep the scan close to the speed of the disk; memory stays bounded by this size
// and the longest line.
constexpr std::size_t READ_SIZE = 256 * 1024;

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

using utils::os_error;

// The byte length of the last character of a non-empty valid UTF-8 text.
std::size_t last_char_length(std::string_view text) {
    std::size_t n = 1;
    while (n < text.size() && n < 4 &&
           (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) {
        ++n;
    }
    return n;
}

std::optional<QueryKind> triage(std::string_view statement) {
    if (statement.starts_with("SELECT") || statement.starts_with("select"))
        return QueryKind::Select;
    if (statement.starts_with("SET") || statement.starts_with("set"))
        return QueryKind::Set;
    if (statement.starts_with("SHOW") || statement.starts_with("show"))
        return QueryKind::Show;
    return std::nullopt;
}

// The connection identifier: from the line's first '[' to its first ']'.
common::Fallible<std::string_view> connection_id(std::string_view line) {
    std::size_t open = line.find('[');
    if (open == std::string_view::npos)
        return common::err(common::Error("Missing '[' in line"));
    std::size_t close = line.find(']');
    // A ']' before the first '[' closes nothing, so the '[' has no ']' of its own.
    if (close == std::string_view::npos || close < open) {
        return common::err(common::Error("Missing ']' in line"));
    }
    return line.substr(open + 1, close - open - 1);
}

// ASCII case-insensitive search is exact here: no other character lower-cases into a text that
// holds the ASCII needle without also holding a non-ASCII character inside it.
bool mentions_information_schema(std::string_view text) {
    constexpr std::string_view NEEDLE = "information_schema";
    const auto lower_equal = [](char c, char needle) {
        return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == needle;
    };
    return std::search(text.begin(), text.end(), NEEDLE.begin(), NEEDLE.end(), lower_equal) !=
           text.end();
}

// Where the next authentication phrase or evaluator mark starts (text.size() when none does).
struct Phrase {
    std::size_t at;
    bool is_authentication;
};

bool phrase_at(std::string_view text, std::size_t at, std::string_view phrase) {
    return text.size() - at >= phrase.size() &&
           std::memcmp(text.data() + at, phrase.data(), phrase.size()) == 0;
}

// Both phrases are looked for in one pass. Sixteen places are tested at once for each phrase's
// first and last byte, and only where both match are the bytes between compared, so the scan runs
// at memory speed, where a search for a first byte alone would stop at every 'c' or 'E'.
Phrase find_next_phrase(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    static_assert(AUTH_PHRASE.size() >= EVALUATOR.size());
    const __m128i evaluator_first = _mm_set1_epi8(EVALUATOR.front());
    const __m128i evaluator_last = _mm_set1_epi8(EVALUATOR.back());
    const __m128i auth_first = _mm_set1_epi8(AUTH_PHRASE.front());
    const __m128i auth_last = _mm_set1_epi8(AUTH_PHRASE.back());
    const auto load = [&](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    };
    for (; i + AUTH_PHRASE.size() - 1 + 16 <= text.size(); i += 16) {
        const __m128i start = load(i);
        const auto evaluators = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(start, evaluator_first),
                          _mm_cmpeq_epi8(load(i + EVALUATOR.size() - 1), evaluator_last))));
        const auto auths = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(start, auth_first),
                          _mm_cmpeq_epi8(load(i + AUTH_PHRASE.size() - 1), auth_last))));
        for (unsigned candidates = evaluators | auths; candidates != 0;
             candidates &= candidates - 1) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(candidates));
            if ((evaluators >> bit & 1) && phrase_at(text, i + bit, EVALUATOR))
                return {i + bit, false};
            if ((auths >> bit & 1) && phrase_at(text, i + bit, AUTH_PHRASE))
                return {i + bit, true};
        }
    }
#endif
    for (; i < text.size(); ++i) {
        if (phrase_at(text, i, EVALUATOR))
            return {i, false};
        if (phrase_at(text, i, AUTH_PHRASE))
            return {i, true};
    }
    return {text.size(), false};
}

// The length of the text's leading run of ASCII bytes, which needs no further UTF-8 check; logs
// are mostly ASCII, so this spares the validator nearly all of them.
std::size_t ascii_prefix(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= text.size(); i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(text.data() + i);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        if (_mm_movemask_epi8(any) != 0)
            break;
    }
#endif
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

std::uint32_t saturating_increment(std::uint32_t n) {
    return n == UINT32_MAX ? n : n + 1;
}

// Access counts and last access times of the collection and field tables, in first-seen order
// so that equal rows keep a reproducible order.
template <class Key, class KeyHash>
class AccessTable {
  public:
    void add(Key key, const NaiveDateTime& time) {
        if (Access* access = accesses_.get(key)) {
            access->count = saturating_increment(access->count);
            access->last = std::max(access->last, time);
        } else {
            accesses_.insert(std::move(key), Access{1, time});
        }
    }

    template <class Make>
    std::vector<std::invoke_result_t<Make, const Key&, std::uint32_t, const NaiveDateTime&>> rows(
        Make make) const {
        std::vector<std::invoke_result_t<Make, const Key&, std::uint32_t, const NaiveDateTime&>>
            out;
        out.reserve(accesses_.size());
        for (const auto& [key, access] : accesses_)
            out.push_back(make(key, access.count, access.last));
        sort_by_access_and_time(
            out, [](const auto& r) { return r.access_count; },
            [](const auto& r) { return r.last_access; });
        return out;
    }

  private:
    struct Access {
        std::uint32_t count;
        NaiveDateTime last;
    };
    common::IndexMap<Key, Access, KeyHash> accesses_;
};

struct FieldKeyHash {
    std::size_t operator()(const SubpathField& f) const {
        std::hash<std::string> h;
        return h(f.database) ^ (h(f.collection) * 31) ^ (h(f.field) * 1000003);
    }
};

struct CollectionKeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const {
        std::hash<std::string> h;
        return h(k.first) ^ (h(k.second) * 31);
    }
};

// A set of 64-bit keys in one open-addressed table: the (statement, user) pairs number in the
// hundreds of thousands, and a node per pair would cost an allocation each.
class PairSet {
  public:
    bool insert(std::uint64_t key) {
        if ((size_ + 1) * 2 > slots_.size())
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
            if (slots_[i] == key)
                return false;
            if (slots_[i] == EMPTY) {
                slots_[i] = key;
                ++size_;
                return true;
            }
        }
    }

  private:
    // No pair has it: user ids stay below 2^32 - 1.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

    static std::size_t slot_of(std::uint64_t key, std::size_t mask) {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
    }

    void grow() {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, old.size() * 2), EMPTY);
        size_ = 0;
        for (std::uint64_t key : old) {
            if (key != EMPTY)
                insert(key);
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

// One entry per distinct statement text, in order of first sighting.
class QueryTable {
  public:
    // Users are interned; id 0 is the empty user of a connection without authentication line.
    std::uint32_t user_id(std::string_view name) {
        auto it = user_ids_.find(name);
        if (it != user_ids_.end())
            return it->second;
        auto id = static_cast<std::uint32_t>(user_names_.size());
        user_names_.emplace_back(name);
        user_ids_.emplace(std::string(name), id);
        return id;
    }

    const std::string& user_name(std::uint32_t id) const { return user_names_[id]; }

    void record(std::string_view statement, const NaiveDateTime& time, QueryKind kind,
                std::uint32_t user) {
        auto it = index_.find(statement);
        if (it == index_.end()) {
            Entry& entry =
                entries_.emplace_back(std::string(statement), parse(statement), time, kind);
            index_.emplace(entry.query, entries_.size() - 1);
            add_user(entries_.size() - 1, user);
            return;
        }
        Entry& entry = entries_[it->second];
        entry.count = saturating_increment(entry.count);
        entry.last_seen = std::max(entry.last_seen, time);
        add_user(it->second, user);
    }

    LogParseResult finish(std::vector<LogFile> files) &&;

  private:
    struct Entry {
        Entry(std::string text, QueryRepresentation parsed, const NaiveDateTime& time, QueryKind k)
            : query(std::move(text)),
              representation(std::move(parsed)),
              first_seen(time),
              last_seen(time),
              kind(k) {}
        std::string query;
        std::vector<std::uint32_t> users;
        QueryRepresentation representation;
        NaiveDateTime first_seen;
        NaiveDateTime last_seen;
        std::uint32_t count = 1;
        QueryKind kind;
    };

    static QueryRepresentation parse(std::string_view statement) {
        auto outcome = sql::parse(statement);
        if (auto* tree = std::get_if<sql::ParsedQuery>(&outcome)) {
            return QueryRepresentation{QueryRepresentation::Parsed{std::move(*tree)}};
        }
        return QueryRepresentation{
            QueryRepresentation::Error{std::get<std::string>(std::move(outcome))}};
    }

    void add_user(std::size_t entry, std::uint32_t user) {
        if (entry_users_.insert((static_cast<std::uint64_t>(entry) << 32) | user)) {
            entries_[entry].users.push_back(user);
        }
    }

    std::deque<Entry> entries_;  // stable addresses for the index's keys
    std::unordered_map<std::string_view, std::size_t> index_;
    PairSet entry_users_;  // (entry, user) pairs already listed
    std::deque<std::string> user_names_{""};
    TextMap<std::uint32_t> user_ids_{{"", 0}};
};

std::optional<std::vector<LogEntry>> present_if_any(std::vector<LogEntry> list) {
    if (list.empty())
        return std::nullopt;
    return list;
}

LogParseResult QueryTable::finish(std::vector<LogFile> files) && {
    std::vector<LogEntry> sorted;
    sorted.reserve(entries_.size());
    for (Entry& e : entries_) {
        std::vector<std::string> users;
        users.reserve(e.users.size());
        for (std::uint32_t id : e.users)
            users.push_back(user_names_[id]);
        sorted.push_back(LogEntry{std::move(e.query), std::move(users), std::move(e.representation),
                                  e.first_seen, e.count, e.kind, e.last_seen});
    }
    entries_.clear();
    index_.clear();
    sort_by_access_and_time(
        sorted, [](const LogEntry& e) { return e.count; },
        [](const LogEntry& e) { return e.timestamp; });

    std::vector<LogEntry> valid, invalid, unsupported;
    for (LogEntry& e : sorted) {
        if (e.kind == QueryKind::Select && !mentions_information_schema(e.query)) {
            (e.representation.is_parsed() ? valid : invalid).push_back(std::move(e));
        } else {
            unsupported.push_back(std::move(e));
        }
    }

    AccessTable<SubpathField, FieldKeyHash> fields;
    AccessTable<std::pair<std::string, std::string>, CollectionKeyHash> collections;
    for (const LogEntry& e : valid) {
        const auto& tree = std::get<QueryRepresentation::Parsed>(e.representation.value).query;
        const std::vector<std::vector<std::string>> paths = sql::subpath_fields(tree);
        const std::vector<sql::CollectionSource> sources = sql::collections(tree);
        for (const auto& path : paths) {
            if (path.empty())
                continue;
            const sql::CollectionSource* chosen = nullptr;
            std::size_t candidates = 0;
            for (const auto& s : sources) {
                if (s.collection == path.front() || (s.alias && *s.alias == path.front())) {
                    ++candidates;
                    chosen = &s;
                }
            }
            if (candidates != 1)
                chosen = sources.size() == 1 ? &sources.front() : nullptr;
            if (chosen == nullptr)
                continue;
            fields.add(SubpathField{chosen->database.value_or(""), chosen->collection,
                                    fmt::to_string(fmt::join(path, "."))},
                       e.last_seen);
        }
        for (const auto& s : sources) {
            collections.add({s.database.value_or(""), s.collection}, e.last_seen);
        }
    }

    LogParseResult result;
    result.collections =
        collections.rows([](const auto& key, std::uint32_t count, const NaiveDateTime& last) {
            return CollectionRow{key.first, key.second, count, last};
        });
    result.array_datasources.emplace();
    for (const CollectionRow& row : *result.collections) {
        if (row.collection.find('_') != std::string::npos)
            result.array_datasources->push_back(row);
    }
    result.subpath_fields =
        fields.rows([](const SubpathField& key, std::uint32_t count, const NaiveDateTime& last) {
            return FieldRow{key, count, last};
        });
    result.log_files = std::move(files);
    result.valid_queries = present_if_any(std::move(valid));
    result.invalid_queries = present_if_any(std::move(invalid));
    result.unsupported_queries = present_if_any(std::move(unsupported));
    return result;
}

void clean_query_into(std::string& out, std::string_view text) {
    out.clear();
    out.reserve(text.size());
    // The log escapes line breaks and tabs as a backslash and a letter. Such pairs never overlap
    // and a blank never forms a new one, so one left-to-right pass equals replacing the three
    // escapes one after the other.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == 'n' || text[i + 1] == 'r' || text[i + 1] == 't')) {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    if (!out.empty() && out.back() == ';')
        out.pop_back();
}

// The earliest and latest time stamp of one file.
//
// Reading every line's time stamp would be most of the scan's work; most lines cannot change
// either end, and in a log written in time order a new latest one mostly differs from the last
// only in its fraction of a second. Both shortcuts rest on one fact: a time stamp written
// "YYYY-MM-DDTHH:MM:SS[.fraction]" (four year digits, every field at full width) orders like the
// instant it names, so its text can stand in for its value.
struct TimeRange {
    // The layout text of an end, kept in place: it is replaced on most lines of a log written in
    // time order. Empty when the end has another layout (or an unusually long fraction).
    class EndText {
      public:
        std::string_view view() const { return {text_, size_}; }
        bool empty() const { return size_ == 0; }
        void assign(std::string_view text) {
            size_ = text.size() <= sizeof text_ ? text.size() : 0;
            if (size_ > 0)
                std::memcpy(text_, text.data(), size_);
        }

      private:
        char text_[40] = {};
        std::size_t size_ = 0;
    };

    std::optional<NaiveDateTime> first;
    std::optional<NaiveDateTime> last;
    EndText first_text;
    EndText last_text;

    void add_line(std::string_view line) {
        const std::string_view text = layout_text(line);
        if (!text.empty() && !first_text.empty() && !last_text.empty()) {
            // Within an end's second only the fraction is new: the layout holds nothing but digits
            // there, so the time stamp is valid once the fraction has one.
            const Standing to_last = compare(text, last_text.view());
            if (to_last.order > 0 && to_last.same_second)
                return extend_within_second(text, last, last_text);
            if (to_last.order <= 0) {
                const Standing to_first = compare(text, first_text.view());
                // Between the ends it moves neither, valid or not.
                if (to_first.order >= 0)
                    return;
                if (to_first.same_second)
                    return extend_within_second(text, first, first_text);
            }
        }
        if (auto time = line_timestamp(line))
            add(*time, line);
    }

    void add(const NaiveDateTime& time, std::string_view line) {
        if (!first || time < *first) {
            first = time;
            first_text.assign(layout_text(line));
        }
        if (!last || time > *last) {
            last = time;
            last_text.assign(layout_text(line));
        }
    }

    // How a layout text stands to an end's text: its order, and whether both name one second
    // (they first differ in the fraction).
    struct Standing {
        int order;
        bool same_second;
    };

    static Standing compare(std::string_view a, std::string_view b) {
        constexpr std::size_t SECOND_END = 19;
        const std::size_t n = std::min(a.size(), b.size());
        std::size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= n; i += 8) {
                std::uint64_t x, y;
                std::memcpy(&x, a.data() + i, 8);
                std::memcpy(&y, b.data() + i, 8);
                if (x != y) {
                    i += static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8;
                    break;
                }
            }
        }
        while (i < n && a[i] == b[i])
            ++i;
        if (i == n)
            return {a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0), true};
        return {static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1,
                i >= SECOND_END};
    }

    static void extend_within_second(std::string_view text, std::optional<NaiveDateTime>& end,
                                     EndText& end_text) {
        if (text.size() == 20)
            return;  // a dot without digits: no time stamp
        std::uint32_t nano = 0;
        for (std::size_t i = 20; i < 29; ++i)
            nano = nano * 10 + (i < text.size() ? text[i] - '0' : 0);
        // A leap second's text reads ":60" and its value carries the extra second in the
        // nanoseconds.
        end->nanosecond = (end->nanosecond >= 1'000'000'000u ? 1'000'000'000u : 0) + nano;
        end_text.assign(text);
    }

    // The line's text before its first '+' when it has the layout above, else empty.
    static std::string_view layout_text(std::string_view line) {
        if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != 'T' ||
            line[13] != ':' || line[16] != ':') {
            return {};
        }
        for (int i = 0; i < 4; ++i) {
            if (line[i] < '0' || line[i] > '9')
                return {};
        }
        std::size_t end = 19;
        if (line[end] == '.') {
            ++end;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9')
                ++end;
        }
        return end < line.size() && line[end] == '+' ? line.substr(0, end) : std::string_view();
    }
};

// Reads log files line by line and feeds the query table.
class Scanner {
  public:
    Scanner(QueryTable& table, bool quiet) : table_(table), quiet_(quiet) {}

    // Scans one file; a file whose first line cannot be read is skipped with a message.
    common::Fallible<void> scan(const fs::path& path, std::vector<LogFile>& files);

  private:
    common::Fallible<void> lines(std::string_view block, TimeRange& range);
    common::Fallible<void> line(std::string_view text, bool has_auth, bool has_evaluator,
                                TimeRange& range);
    common::Fallible<void> authentication(std::string_view text);
    common::Fallible<void> evaluator(std::string_view text, const NaiveDateTime& time);

    void skip_message(const fs::path& path, std::string_view why) const {
        if (quiet_)
            return;
        std::cerr << fmt::format("Ignoring file: {} because:\n  {}\ncontinuing...\n",
                                 common::quote_path(path), why);
    }

    QueryTable& table_;
    bool quiet_;
    std::uint64_t line_number_ = 0;  // lines of the current file handed to the rules so far
    TextMap<std::uint32_t> connections_;
    std::string statement_;  // reused for every statement, so a line costs no allocation
};

common::Fallible<void> Scanner::scan(const fs::path& path, std::vector<LogFile>& files) {
    // A file that cannot be opened or read further ends the analysis with the I/O error itself,
    // which the run prints as its error.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return common::err(os_error(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    line_number_ = 0;
    TimeRange range;
    std::string buffer(READ_SIZE, '\0');
    std::size_t filled = 0;
    bool end_of_file = false;
    while (!end_of_file) {
        if (buffer.size() - filled < READ_SIZE / 2)
            buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (line_number_ == 0) {
                skip_message(path, os_error(errno).message());
                return {};
            }
            return common::err(os_error(errno));
        }
        end_of_file = n == 0;
        filled += static_cast<std::size_t>(n);
        // Only complete lines are handed on; the rest waits for the next read.
        std::string_view data(buffer.data(), filled);
        std::size_t complete = end_of_file ? filled : data.rfind('\n') + 1;  // npos + 1 == 0
        if (complete == 0)
            continue;
        std::string_view block = data.substr(0, complete);
        const std::size_t ascii = ascii_prefix(block);
        if (auto invalid = common::validate_utf8(block.substr(ascii))) {
            const std::size_t bad = ascii + invalid->valid_up_to;
            // Lines before the bad one are handled; the bad one ends the scan of this file.
            std::size_t bad_line = block.rfind('\n', bad);
            bad_line = bad_line == std::string_view::npos ? 0 : bad_line + 1;
            QV_TRY(lines(block.substr(0, bad_line), range));
            constexpr std::string_view INVALID = "stream did not contain valid UTF-8";
            if (line_number_ == 0) {
                skip_message(path, INVALID);
                return {};
            }
            return common::err(common::Error(std::string(INVALID)));
        }
        QV_TRY(lines(block, range));
        std::memmove(buffer.data(), buffer.data() + complete, filled - complete);
        filled -= complete;
    }
    if (range.first && range.last) {
        files.push_back(LogFile{common::path_to_utf8_lossy(path), *range.first, *range.last});
    }
    return {};
}

common::Fallible<void> Scanner::lines(std::string_view block, TimeRange& range) {
    // The phrases are searched across the whole block, once per occurrence rather than once per
    // line: most lines hold neither.
    Phrase next = find_next_phrase(block, 0);
    std::size_t start = 0;
    while (start < block.size()) {
        const char* newline =
            static_cast<const char*>(std::memchr(block.data() + start, '\n', block.size() - start));
        std::size_t end = newline ? static_cast<std::size_t>(newline - block.data()) : block.size();
        const std::size_t following = newline ? end + 1 : end;
        if (newline && end > start && block[end - 1] == '\r')
            --end;
        // Neither phrase holds a '\r' or '\n', so one that starts in the line lies inside it.
        bool has_auth = false;
        bool has_evaluator = false;
        for (; next.at < end; next = find_next_phrase(block, next.at + 1)) {
            (next.is_authentication ? has_auth : has_evaluator) = true;
        }
        QV_TRY(line(block.substr(start, end - start), has_auth, has_evaluator, range));
        start = following;
    }
    return {};
}

common::Fallible<void> Scanner::line(std::string_view text, bool has_auth, bool has_evaluator,
                                     TimeRange& range) {
    ++line_number_;
    std::optional<NaiveDateTime> time;
    // Only an evaluator line needs its own time stamp; for the others the range decides whether
    // to read it at all.
    if (has_evaluator && !has_auth) {
        time = line_timestamp(text);
        if (time)
            range.add(*time, text);
    } else {
        range.add_line(text);
    }
    if (has_auth)
        return authentication(text);
    if (has_evaluator && time)
        return evaluator(text, *time);
    return {};
}

common::Fallible<void> Scanner::authentication(std::string_view text) {
    std::string_view id = QV_TRY(connection_id(text));
    std::size_t after = text.find(PRINCIPAL) + PRINCIPAL.size();
    // One character after the word, normally a blank, is not part of the user.
    if (after < text.size())
        common::decode_utf8(text, after);
    std::string_view user =
        after < text.size() ? common::trim(text.substr(after)) : std::string_view();
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        connections_.emplace(std::string(id), table_.user_id(user));
    } else if (table_.user_name(it->second) != user) {
        it->second = table_.user_id(user);
    }
    return {};
}

common::Fallible<void> Scanner::evaluator(std::string_view text, const NaiveDateTime& time) {
    std::size_t marker = text.find(STATEMENT_MARKER);
    if (marker == std::string_view::npos)
        return {};
    std::size_t start = marker + STATEMENT_MARKER.size();
    // The statement runs up to the line's last character, its closing quote.
    std::size_t end = text.size() - last_char_length(text);
    clean_query_into(statement_, start < end ? text.substr(start, end - start) : "");
    const std::string_view statement = statement_;
    std::optional<QueryKind> kind = triage(statement);
    if (!kind)
        return {};
    std::string_view id = QV_TRY(connection_id(text));
    auto it = connections_.find(id);
    table_.record(statement, time, *kind, it == connections_.end() ? 0 : it->second);
    return {};
}

}  // namespace

QueryRepresentation QueryRepresentation::clone() const {
    if (const auto* parsed = std::get_if<Parsed>(&value)) {
        return QueryRepresentation{Parsed{parsed->query.clone()}};
    }
    return QueryRepresentation{std::get<Error>(value)};
}

LogEntry LogEntry::clone() const {
    return LogEntry{query, users, representation.clone(), timestamp, count, kind, last_seen};
}

std::string clean_query(std::string_view text) {
    std::string out;
    clean_query_into(out, text);
    return out;
}

common::Fallible<LogParseResult> process_logs(const std::vector<fs::path>& files, bool quiet) {
    QueryTable table;
    std::vector<LogFile> log_files;
    Scanner scanner(table, quiet);
    for (const fs::path& file : files)
        QV_TRY(scanner.scan(file, log_files));
    return std::move(table).finish(std::move(log_files));
}

common::Fallible<std::optional<LogParseResult>> handle_logs(std::optional<std::string> input,
                                                            bool quiet) {
    if (!input)
        return std::optional<LogParseResult>();
    const fs::path path(*input);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        return common::err(common::Error(
            fmt::format("Failed to read  input file or directory: {}", common::quote_path(path)),
            common::Error::from_os(ec)));
    }
    std::vector<fs::path> files;
    if (fs::is_directory(status)) {
        files = QV_TRY(utils::regular_files(path));
    } else if (fs::is_regular_file(status)) {
        files.push_back(path);
    }
    return std::optional<LogParseResult>(QV_TRY(process_logs(files, quiet)));
}

}  // namespace report::log_parser
