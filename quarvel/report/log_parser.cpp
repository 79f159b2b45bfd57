#include "quarvel/report/log_parser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/async/runtime.hpp"
#include "common/large_buffer.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "quarvel/report/jobs.hpp"
#include "quarvel/report/sql.hpp"
#include "quarvel/report/utils.hpp"

namespace report::log_parser {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view AUTH_PHRASE = "configuring client authentication for principal";
constexpr std::string_view EVALUATOR = "EVALUATOR";
constexpr std::string_view PRINCIPAL = "principal";
constexpr std::string_view STATEMENT_MARKER = "parsing \"";

// A file is scanned in parts of this size, several at once, each part read by the job that scans
// it: the lines that start inside it. Memory stays bounded by the parts in flight and the longest
// line.
constexpr std::size_t PART_SIZE = 1024 * 1024;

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

// The numbers 0 to n - 1 in the order of the lists and the tables: higher access count first,
// then later time first, then the lower first place. `key(i)` gives the three of number i, the
// first places all different.
template <class Key>
std::vector<std::uint32_t> access_order(std::size_t n, Key key) {
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&key](std::uint32_t a, std::uint32_t b) {
        const auto [count_a, time_a, first_a] = key(a);
        const auto [count_b, time_b, first_b] = key(b);
        if (count_a != count_b)
            return count_a > count_b;
        if (time_a != time_b)
            return time_a > time_b;
        return first_a < first_b;
    });
    return order;
}

// Access counts and last access times of the collection and field tables. Keys are counted in
// any order, each sighting with its rank, and a row keeps its key's first rank so that equal rows
// keep a reproducible order: tables filled on several cores merge into the same rows. A key is a
// few texts, looked up as views: a key counted before costs no allocation.
template <std::size_t N>
class AccessTable {
  public:
    using Key = std::array<std::string, N>;

    void add(const std::array<std::string_view, N>& key, const NaiveDateTime& time,
             std::uint64_t rank) {
        add(key, key_hash(key), 1, time, rank);
    }

    // Counts every key of `other` here as well.
    void merge(AccessTable&& other) {
        if (other.entries_.size() > entries_.size())
            std::swap(*this, other);
        for (const Entry& e : other.entries_) {
            std::array<std::string_view, N> key;
            for (std::size_t k = 0; k < N; ++k)
                key[k] = e.key[k];
            add(key, e.hash, e.count, e.last, e.first);
        }
        other = AccessTable();
    }

    // The rows in access order, the first rank as their first place; the keys move into them.
    template <class Make>
    auto rows(Make make) && {
        const std::vector<std::uint32_t> order =
            access_order(entries_.size(), [this](std::uint32_t i) {
                return std::tuple(entries_[i].count, entries_[i].last, entries_[i].first);
            });
        std::vector<std::invoke_result_t<Make, Key&&, std::uint32_t, const NaiveDateTime&>> out;
        out.reserve(order.size());
        for (std::uint32_t i : order)
            out.push_back(make(std::move(entries_[i].key), entries_[i].count, entries_[i].last));
        return out;
    }

  private:
    struct Entry {
        Key key;
        std::size_t hash;
        std::uint64_t first;  // the lowest rank it was counted with
        std::uint32_t count;
        NaiveDateTime last;
    };

    static std::size_t key_hash(const std::array<std::string_view, N>& key) {
        std::size_t hash = 0;
        for (std::string_view text : key)
            hash = (hash ^ std::hash<std::string_view>{}(text)) * 0x9E3779B97F4A7C15ull;
        return hash;
    }

    void add(const std::array<std::string_view, N>& key, std::size_t hash, std::uint32_t count,
             const NaiveDateTime& time, std::uint64_t rank) {
        if ((entries_.size() + 1) * 2 > slots_.size())
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = (hash ^ hash >> 29) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                Entry& added = entries_.emplace_back(Entry{{}, hash, rank, count, time});
                for (std::size_t k = 0; k < N; ++k)
                    added.key[k] = key[k];
                slots_[i] = static_cast<std::uint32_t>(entries_.size());
                return;
            }
            Entry& known = entries_[slot - 1];
            if (known.hash == hash && std::equal(key.begin(), key.end(), known.key.begin())) {
                const std::uint64_t sum = std::uint64_t{known.count} + count;
                known.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
                known.last = std::max(known.last, time);
                known.first = std::min(known.first, rank);
                return;
            }
        }
    }

    void grow() {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t n = 0; n < entries_.size(); ++n) {
            const std::size_t hash = entries_[n].hash;
            std::size_t i = (hash ^ hash >> 29) & mask;
            while (slots_[i] != 0)
                i = (i + 1) & mask;
            slots_[i] = n + 1;
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // an entry's index + 1; 0 for an empty slot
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

    // No pair has it: user ids stay below 2^32 - 1.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

    // Both halves of the key move every bit of the slot: the statement is in the high half, and
    // a slot taken from the low bits of a plain product would depend on the user alone.
    static std::size_t slot_of(std::uint64_t key, std::size_t mask) {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        return static_cast<std::size_t>(key) & mask;
    }

    // Empties the set and keeps its table for the next use.
    void clear() {
        std::fill(slots_.begin(), slots_.end(), EMPTY);
        size_ = 0;
    }

  private:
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

// Distinct texts, numbered from 0 in the order they were added; an open-addressed table of the
// numbers finds a text by one hash and no allocation. The set keeps views: the texts themselves
// live where its owner keeps them.
class TextSet {
  public:
    // The text's number, and whether the text was added now. A new text is kept as `keep(text)`
    // gives it: a view that outlives the set.
    template <class Keep>
    std::pair<std::uint32_t, bool> insert(std::string_view text, std::size_t hash, Keep keep) {
        if ((texts_.size() + 1) * 2 > slots_.size())
            grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                const auto number = static_cast<std::uint32_t>(texts_.size());
                texts_.push_back({keep(text), hash});
                slots_[i] = number + 1;
                return {number, true};
            }
            const Text& known = texts_[slot - 1];
            if (known.hash == hash && known.text == text)
                return {slot - 1, false};
        }
    }

    // The text's number, if the set has it.
    std::optional<std::uint32_t> find(std::string_view text, std::size_t hash) const {
        if (slots_.empty())
            return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0)
                return std::nullopt;
            const Text& known = texts_[slot - 1];
            if (known.hash == hash && known.text == text)
                return slot - 1;
        }
    }

    std::string_view operator[](std::uint32_t number) const { return texts_[number].text; }
    std::size_t size() const { return texts_.size(); }
    std::size_t hash(std::uint32_t number) const { return texts_[number].hash; }

  private:
    struct Text {
        std::string_view text;
        std::size_t hash;
    };

    void grow() {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::uint32_t n = 0; n < texts_.size(); ++n) {
            std::size_t i = texts_[n].hash & mask;
            while (slots_[i] != 0)
                i = (i + 1) & mask;
            slots_[i] = n + 1;
        }
    }

    std::vector<Text> texts_;
    std::vector<std::uint32_t> slots_;  // a text's number + 1; 0 for an empty slot
};

std::size_t text_hash(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// A user as one block of lines knows it: one it saw authenticated, or (with this bit) whoever an
// earlier block left authenticated on a connection, by the connection's index in the block.
constexpr std::uint32_t EARLIER_CONNECTION = 1u << 31;

// A statement's sightings within one block of lines (its text is the block's text of that
// number).
struct BlockEntry {
    NaiveDateTime first_seen;
    NaiveDateTime last_seen;
    std::uint32_t count = 1;
    QueryKind kind;
};

// The buffer that a part of a file is read into, not cleared before it is read into. Buffers go
// from part to part: fresh memory would cost a page fault per page.
struct PartBuffer {
    common::LargeBuffer memory;
    std::size_t size = 0;

    std::string_view view() const { return {memory.data(), size}; }
    // Room for at least `n` bytes, the bytes held kept.
    void reserve(std::size_t n) {
        if (n <= memory.capacity())
            return;
        common::LargeBuffer larger(std::max(n, 2 * memory.capacity()));
        if (size > 0)
            std::memcpy(larger.data(), memory.data(), size);
        memory = std::move(larger);
    }
};

// Where a part of a file lies: the lines that start in [begin, end). The last part has no end of
// its own: it runs to the end of the file, however far that is by then.
struct Part {
    int fd;
    std::uint64_t begin;
    std::uint64_t end;  // NO_END for the last part
    static constexpr std::uint64_t NO_END = ~std::uint64_t{0};
};

// The texts that one part's result names, copied out of the part's buffer: in pieces that never
// move, so views of them stay valid.
class KeptTexts {
  public:
    std::string_view add(std::string_view text) {
        if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < text.size()) {
            pieces_.emplace_back();
            pieces_.back().reserve(std::max<std::size_t>(PIECE, text.size()));
        }
        std::string& piece = pieces_.back();
        const std::size_t at = piece.size();
        piece += text;
        return {piece.data() + at, text.size()};
    }

  private:
    static constexpr std::size_t PIECE = 64 * 1024;
    std::vector<std::string> pieces_;
};

// What one part of a file holds. The connection users it cannot know yet are resolved when the
// parts are merged in file order.
struct BlockResult {
    explicit BlockResult(PartBuffer bytes) : data(std::move(bytes)) {}
    PartBuffer data;  // the part's bytes, which the views below do not point into
    KeptTexts kept;
    TextSet texts;  // the statements, in order of first sighting
    std::vector<BlockEntry> entries;  // one per text
    // (entry, user) in order of first sighting, each pair once.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entry_users;
    // The names below come with their hashes, taken where they are hot in the cache.
    std::vector<std::string_view> user_names;
    std::vector<std::size_t> user_hashes;
    std::vector<std::string_view> earlier_connections;
    std::vector<std::size_t> earlier_hashes;
    // Each connection authenticated in the part, with its hash and its user at the part's end.
    struct Authenticated {
        std::string_view connection;
        std::size_t hash;
        std::uint32_t user;
    };
    std::vector<Authenticated> authenticated;
    // The users of user_names and of earlier_connections as the whole scan knows them, settled
    // in file order.
    std::vector<std::uint32_t> user_ids;
    std::vector<std::uint32_t> earlier_ids;
    std::optional<NaiveDateTime> first_timestamp;
    std::optional<NaiveDateTime> last_timestamp;
    std::uint64_t lines = 0;  // handed to the rules
    // The scan ends after the lines handed: at a line that failed, at invalid UTF-8 or where a
    // read failed.
    std::optional<common::Error> error;
    bool invalid_utf8 = false;
    bool read_failed = false;
};

// Where a statement was first seen: the part of the scan (numbered in file order across all
// files) and its place among the part's statements. The order of sightings is the scan's order.
struct Sighting {
    std::uint32_t part;
    std::uint32_t index;

    auto operator<=>(const Sighting&) const = default;
};

// One entry per distinct statement text. The parts are merged in file order, each text into one
// of several shards by its hash, and the shards merge on the cores at once; only the users of a
// part, which depend on the connections of every earlier part, are settled one part after the
// other.
class QueryTable {
  public:
    QueryTable() {
        names_.insert("", text_hash(""), [](std::string_view text) { return text; });
    }

    // Settles the users of a part; the parts come in file order.
    void settle_users(BlockResult& part);

    // Merges parts whose users are settled, in file order, as jobs on the cores; `jobs` are taken
    // before the table is finished.
    void merge(std::vector<BlockResult> parts, Jobs<bool>& jobs);

    common::Fallible<LogParseResult> finish(std::vector<LogFile> files) &&;

  private:
    struct Entry {
        std::string_view text;  // in the shard's arena
        std::vector<std::uint32_t> users;
        NaiveDateTime first_seen;
        NaiveDateTime last_seen;
        Sighting first;
        std::uint32_t count;
        QueryKind kind;
    };

    static constexpr unsigned SHARD_BITS = 3;
    static unsigned shard_of(std::size_t hash) {
        // The high bits: the tables of texts take their slots from the low ones.
        return static_cast<unsigned>(hash >> (sizeof(std::size_t) * 8 - SHARD_BITS));
    }

    // Parts given to the shards together; the last shard to merge them lets them go.
    struct Batch {
        std::vector<BlockResult> parts;
        std::uint32_t first;  // the number of its first part
    };

    struct Shard {
        // One entry per text; its text is kept in the arena, which the result takes over.
        std::deque<Entry> entries;
        common::TextArena arena;
        TextSet texts;
        PairSet entry_users;                 // (entry, user) pairs already listed
        std::vector<std::uint32_t> numbers;  // a part's statements as this shard numbers them

        // Batches not yet merged, in file order; a job drains them while `draining`.
        std::mutex lock;
        std::deque<std::shared_ptr<const Batch>> waiting;
        bool draining = false;

        void merge(const BlockResult& part, std::uint32_t number, unsigned shard);
        void drain(unsigned shard);
    };

    std::array<Shard, std::size_t{1} << SHARD_BITS> shards_;
    std::uint32_t parts_ = 0;  // merged so far
    // Users are interned; id 0 is the empty user of a connection without authentication line.
    common::TextArena name_store_;  // user names and connection identifiers
    TextSet names_;
    TextSet connections_;
    std::vector<std::uint32_t> connection_users_;  // the user each connection was last given
};

void QueryTable::settle_users(BlockResult& part) {
    const auto keep = [this](std::string_view text) { return name_store_.add(text); };
    part.user_ids.resize(part.user_names.size());
    for (std::size_t i = 0; i < part.user_names.size(); ++i)
        part.user_ids[i] = names_.insert(part.user_names[i], part.user_hashes[i], keep).first;
    part.earlier_ids.resize(part.earlier_connections.size());
    for (std::size_t i = 0; i < part.earlier_connections.size(); ++i) {
        const auto known = connections_.find(part.earlier_connections[i], part.earlier_hashes[i]);
        part.earlier_ids[i] = known ? connection_users_[*known] : 0;
    }
    for (const auto& [connection, hash, user] : part.authenticated) {
        const auto [number, added] = connections_.insert(connection, hash, keep);
        if (added)
            connection_users_.push_back(part.user_ids[user]);
        else
            connection_users_[number] = part.user_ids[user];
    }
}

void QueryTable::Shard::merge(const BlockResult& part, std::uint32_t number, unsigned shard) {
    constexpr std::uint32_t ELSEWHERE = ~std::uint32_t{0};
    numbers.assign(part.entries.size(), ELSEWHERE);
    for (std::uint32_t i = 0; i < part.entries.size(); ++i) {
        const std::size_t hash = part.texts.hash(i);
        if (shard_of(hash) != shard)
            continue;
        const BlockEntry& e = part.entries[i];
        const auto [at, added] = texts.insert(part.texts[i], hash, [&](std::string_view text) {
            const std::string_view kept = arena.add(text);
            entries.emplace_back(
                Entry{kept, {}, e.first_seen, e.last_seen, {number, i}, e.count, e.kind});
            return kept;
        });
        numbers[i] = at;
        if (!added) {
            Entry& entry = entries[at];
            const std::uint64_t sum = std::uint64_t{entry.count} + e.count;
            entry.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
            entry.last_seen = std::max(entry.last_seen, e.last_seen);
        }
    }
    for (const auto& [local, user] : part.entry_users) {
        const std::uint32_t at = numbers[local];
        if (at == ELSEWHERE)
            continue;
        const std::uint32_t id = user & EARLIER_CONNECTION
                                     ? part.earlier_ids[user & ~EARLIER_CONNECTION]
                                     : part.user_ids[user];
        if (entry_users.insert((static_cast<std::uint64_t>(at) << 32) | id))
            entries[at].users.push_back(id);
    }
}

void QueryTable::Shard::drain(unsigned shard) {
    for (;;) {
        std::shared_ptr<const Batch> batch;
        {
            std::lock_guard guard(lock);
            if (waiting.empty()) {
                draining = false;
                return;
            }
            batch = std::move(waiting.front());
            waiting.pop_front();
        }
        for (std::size_t i = 0; i < batch->parts.size(); ++i)
            merge(batch->parts[i], batch->first + static_cast<std::uint32_t>(i), shard);
    }
}

// Each shard takes the batches in the order given, one job at a time draining its queue: no job
// waits for another, and no shard waits for the others.
void QueryTable::merge(std::vector<BlockResult> parts, Jobs<bool>& jobs) {
    auto batch = std::make_shared<Batch>(Batch{std::move(parts), parts_});
    parts_ += static_cast<std::uint32_t>(batch->parts.size());
    for (unsigned number = 0; number < shards_.size(); ++number) {
        Shard& shard = shards_[number];
        bool start = false;
        {
            std::lock_guard guard(shard.lock);
            shard.waiting.push_back(batch);
            start = !std::exchange(shard.draining, true);
        }
        if (start) {
            jobs.submit([&shard, number] {
                shard.drain(number);
                return true;
            });
        }
    }
}

std::optional<std::vector<LogEntry>> present_if_any(std::vector<LogEntry> list) {
    if (list.empty())
        return std::nullopt;
    return list;
}

enum class List : std::uint8_t { Valid, Invalid, Unsupported };

// What the statements of one slice count in the collection and field tables.
struct SliceKeys {
    AccessTable<3> fields;       // database, collection and dotted path
    AccessTable<2> collections;  // database and collection
};

// Parses a statement, notes its error in the entry, and tells its list. A valid one counts the
// keys of its dotted fields and collections, ranked by `rank` (the entry's place in the lists)
// and their order in it; its tree goes as soon as it is walked. A field counts for the one source
// that its first segment names (as collection or alias), or else for the only source.
List classify(LogEntry& entry, std::uint32_t rank, SliceKeys& keys, std::string& path_text) {
    auto outcome = sql::parse(entry.query);
    auto* tree = std::get_if<sql::ParsedQuery>(&outcome);
    if (tree == nullptr)
        entry.parse_error = std::get<std::string>(std::move(outcome));
    if (entry.kind != QueryKind::Select || mentions_information_schema(entry.query))
        return List::Unsupported;
    if (tree == nullptr)
        return List::Invalid;
    const std::vector<sql::CollectionSource> sources = sql::collections(*tree);
    const std::vector<std::vector<std::string>> paths = sql::subpath_fields(*tree);
    outcome.emplace<std::string>();

    const auto database = [](const sql::CollectionSource& s) {
        return s.database ? std::string_view(*s.database) : std::string_view();
    };
    const std::uint64_t first = std::uint64_t{rank} << 32;
    std::uint32_t counted = 0;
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
        path_text.clear();
        for (std::size_t k = 0; k < path.size(); ++k) {
            if (k > 0)
                path_text += '.';
            path_text += path[k];
        }
        keys.fields.add({database(*chosen), chosen->collection, path_text}, entry.last_seen,
                        first | counted++);
    }
    counted = 0;
    for (const auto& s : sources)
        keys.collections.add({database(s), s.collection}, entry.last_seen, first | counted++);
    return List::Valid;
}

// Puts list[order[k]] at k for every k, moving each element once; `order` is used up.
template <class T>
void permute(std::vector<T>& list, std::vector<std::uint32_t>& order) {
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        T held = std::move(list[start]);
        std::uint32_t at = start;
        for (std::uint32_t from = order[at]; from != start; from = order[at]) {
            list[at] = std::move(list[from]);
            order[at] = at;
            at = from;
        }
        list[at] = std::move(held);
        order[at] = at;
    }
}

common::Fallible<LogParseResult> QueryTable::finish(std::vector<LogFile> files) && {
    // The pairs, the connections and the tables of texts served the merging only.
    connections_ = TextSet();
    connection_users_ = std::vector<std::uint32_t>();
    std::size_t total = 0;
    for (Shard& shard : shards_) {
        shard.entry_users = PairSet();
        shard.texts = TextSet();
        shard.numbers = std::vector<std::uint32_t>();
        total += shard.entries.size();
    }
    // Each merged entry becomes its final entry and leaves its shard at once.
    std::vector<LogEntry> entries;
    std::vector<Sighting> firsts;
    entries.reserve(total);
    firsts.reserve(total);
    for (Shard& shard : shards_) {
        for (; !shard.entries.empty(); shard.entries.pop_front()) {
            const Entry& e = shard.entries.front();
            LogEntry& entry = entries.emplace_back();
            entry.query = e.text;
            entry.users.reserve(e.users.size());
            for (std::uint32_t id : e.users)
                entry.users.push_back(names_[id]);
            entry.timestamp = e.first_seen;
            entry.count = e.count;
            entry.kind = e.kind;
            entry.last_seen = e.last_seen;
            firsts.push_back(e.first);
        }
    }
    // The lists' order: ties stay in the order of first sighting.
    {
        std::vector<std::uint32_t> order = access_order(total, [&](std::uint32_t i) {
            return std::tuple(entries[i].count, entries[i].timestamp, firsts[i]);
        });
        firsts = std::vector<Sighting>();
        permute(entries, order);
    }

    // Each distinct statement is parsed once, the statements spread over the cores in slices,
    // each slice counting its keys in tables of its own.
    constexpr std::size_t SLICE = 256;
    std::vector<List> lists_of(total);
    AccessTable<3> fields;
    AccessTable<2> collections;
    {
        Jobs<SliceKeys> jobs;
        std::optional<common::Error> failed;
        bool trimmed = false;
        const auto take = [&] {
            auto done = jobs.take();
            if (!done.ok()) {
                if (!failed)
                    failed = std::move(done).error();
                return;
            }
            SliceKeys keys = std::move(done).value();
            fields.merge(std::move(keys.fields));
            collections.merge(std::move(keys.collections));
        };
        for (std::size_t begin = 0; begin < total; begin += SLICE) {
            const std::size_t end = std::min(total, begin + SLICE);
            jobs.submit([&entries, &lists_of, begin, end] {
                SliceKeys keys;
                std::string path_text;
                for (std::size_t i = begin; i < end; ++i) {
                    lists_of[i] =
                        classify(entries[i], static_cast<std::uint32_t>(i), keys, path_text);
                }
                return keys;
            });
            if (jobs.size() >= Jobs<SliceKeys>::parallelism() && !trimmed) {
                // The scan's parts and the shards' tables were freed on the threads that made
                // them, whose heaps keep that memory until they use it again. It goes back to the
                // system while the first slices are parsed, and what the parsing freed (the
                // trees) while the last ones are.
                ::malloc_trim(0);
                trimmed = true;
            }
            while (jobs.size() >= Jobs<SliceKeys>::parallelism())
                take();
        }
        if (trimmed)
            ::malloc_trim(0);
        // Every job runs to its end before the entries go: they write them.
        while (jobs.size() > 0)
            take();
        if (failed)
            return common::err(std::move(*failed));
    }

    // The longest list stays where the entries are; the others move out of it.
    std::size_t sizes[3] = {};
    for (List list : lists_of)
        ++sizes[static_cast<int>(list)];
    const auto stays = static_cast<List>(std::max_element(sizes, sizes + 3) - sizes);
    std::vector<LogEntry> lists[3];  // valid, invalid, unsupported
    for (int i = 0; i < 3; ++i) {
        if (static_cast<List>(i) != stays)
            lists[i].reserve(sizes[i]);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < total; ++i) {
        if (lists_of[i] != stays)
            lists[static_cast<int>(lists_of[i])].push_back(std::move(entries[i]));
        else if (kept++ != i)
            entries[kept - 1] = std::move(entries[i]);
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    lists[static_cast<int>(stays)] = std::move(entries);

    LogParseResult result;
    result.collections =
        std::move(collections)
            .rows([](AccessTable<2>::Key&& key, std::uint32_t count, const NaiveDateTime& last) {
                return CollectionRow{std::move(key[0]), std::move(key[1]), count, last};
            });
    result.array_datasources.emplace();
    for (const CollectionRow& row : *result.collections) {
        if (row.collection.find('_') != std::string::npos)
            result.array_datasources->push_back(row);
    }
    result.subpath_fields = std::move(fields).rows(
        [](AccessTable<3>::Key&& key, std::uint32_t count, const NaiveDateTime& last) {
            return FieldRow{SubpathField{std::move(key[0]), std::move(key[1]), std::move(key[2])},
                            count, last};
        });
    result.log_files = std::move(files);
    result.valid_queries = present_if_any(std::move(lists[0]));
    result.invalid_queries = present_if_any(std::move(lists[1]));
    result.unsupported_queries = present_if_any(std::move(lists[2]));
    // The entries view their texts where the merge kept them.
    result.texts.reserve(shards_.size() + 1);
    result.texts.push_back(std::move(name_store_));
    for (Shard& shard : shards_)
        result.texts.push_back(std::move(shard.arena));
    return result;
}

// The log escapes line breaks and tabs as a backslash and a letter. Such pairs never overlap and a
// blank never forms a new one, so one left-to-right pass equals replacing the three escapes one
// after the other.
bool is_escape_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() &&
           (text[at + 1] == 'n' || text[at + 1] == 'r' || text[at + 1] == 't');
}

void clean_query_into(std::string& out, std::string_view text) {
    out.clear();
    out.reserve(text.size());
    // The runs between backslashes go in whole.
    for (std::size_t at = 0;;) {
        const std::size_t slash = text.find('\\', at);
        if (slash == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, slash - at));
        if (is_escape_at(text, slash)) {
            out += ' ';
            at = slash + 2;
        } else {
            out += '\\';
            at = slash + 1;
        }
    }
    if (!out.empty() && out.back() == ';')
        out.pop_back();
}

// The cleaned statement as a view: of the text itself when cleaning changes nothing but a final
// ';' (most statements), else of `scratch`, which then holds it.
std::string_view cleaned_view(std::string_view text, std::string& scratch) {
    std::size_t slash = text.find('\\');
    while (slash != std::string_view::npos && !is_escape_at(text, slash))
        slash = text.find('\\', slash + 1);
    if (slash == std::string_view::npos)
        return text.ends_with(';') ? text.substr(0, text.size() - 1) : text;
    clean_query_into(scratch, text);
    return scratch;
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

// The rules of the log's lines over one part of a file, on its own: each part is read and scanned
// on a core of its own, and QueryTable::merge puts the parts together in file order.
class BlockScanner {
  public:
    BlockScanner(Part part, PartBuffer buffer)
        : part_(part), result_(std::move(buffer)), scratch_(scratch()) {}

    BlockResult run() &&;

  private:
    // The look-up tables of a scan, kept by each thread from block to block so that their
    // memory is reused.
    struct Scratch {
        PairSet entry_users;
        std::unordered_map<std::string_view, std::uint32_t> user_ids;
        std::unordered_map<std::string_view, std::uint32_t> connections;  // authenticated here
        std::unordered_map<std::string_view, std::uint32_t> earlier_connections;
        std::string statement;  // reused for every statement, so a line costs no allocation

        void clear() {
            entry_users.clear();
            user_ids.clear();
            connections.clear();
            earlier_connections.clear();
        }
    };

    static Scratch& scratch() {
        thread_local Scratch scratch;
        scratch.clear();
        return scratch;
    }

    // Reads the part's lines into the buffer; with a failed read, the whole lines before it.
    std::string_view read();
    common::Fallible<void> lines(std::string_view block, TimeRange& range);
    common::Fallible<void> line(std::string_view text, bool has_auth, bool has_evaluator,
                                TimeRange& range);
    common::Fallible<void> authentication(std::string_view text);
    common::Fallible<void> evaluator(std::string_view text, const NaiveDateTime& time);
    void record(std::string_view statement, const NaiveDateTime& time, QueryKind kind,
                std::uint32_t user);

    std::uint32_t user_id(std::string_view name) {
        auto [it, added] = scratch_.user_ids.try_emplace(
            name, static_cast<std::uint32_t>(result_.user_names.size()));
        if (added) {
            result_.user_names.push_back(result_.kept.add(name));
            result_.user_hashes.push_back(text_hash(name));
        }
        return it->second;
    }

    Part part_;
    BlockResult result_;
    Scratch& scratch_;
    int read_error_ = 0;
};

std::string_view BlockScanner::read() {
    PartBuffer& buffer = result_.data;
    buffer.size = 0;
    // From the byte before the part: a line starts at `begin` only when that byte ends a line.
    const std::uint64_t from = part_.begin == 0 ? 0 : part_.begin - 1;
    const auto offset_of = [&](std::uint64_t position) {
        return static_cast<std::size_t>(position - from);
    };
    bool end_of_file = false;
    // Appends what the next read gives; false at the end of the file or when the read fails.
    const auto read_more = [&] {
        // The part and a little more at first (its last line most often ends soon after it),
        // then more in steps.
        constexpr std::size_t STEP = 64 * 1024;
        std::size_t want = STEP;
        if (part_.end != Part::NO_END && from + buffer.size < part_.end)
            want = static_cast<std::size_t>(part_.end - from) - buffer.size + STEP;
        else if (part_.end == Part::NO_END)
            want = PART_SIZE;
        buffer.reserve(buffer.size + want);
        for (;;) {
            const ssize_t n = ::pread(part_.fd, buffer.memory.data() + buffer.size, want,
                                      static_cast<off_t>(from + buffer.size));
            if (n > 0) {
                buffer.size += static_cast<std::size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                read_error_ = errno;
            else
                end_of_file = true;
            return false;
        }
    };
    const auto find_newline = [&](std::size_t at) {
        if (at >= buffer.size)
            return std::string_view::npos;
        const void* found = std::memchr(buffer.memory.data() + at, '\n', buffer.size - at);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) -
                                                buffer.memory.data())
                     : std::string_view::npos;
    };

    // The first line that starts in the part.
    std::size_t start = 0;
    if (part_.begin > 0) {
        std::size_t searched = 0;
        for (;;) {
            const std::size_t newline = find_newline(searched);
            if (newline != std::string_view::npos) {
                start = newline + 1;
                break;
            }
            searched = buffer.size;
            // A line that covers the whole part belongs to an earlier one.
            if (from + buffer.size >= part_.end || !read_more())
                return {};
        }
        if (from + start >= part_.end)
            return {};
    }
    // The end of the last line that starts in the part: the first line feed at or after the
    // part's last byte, or the end of the file.
    if (part_.end == Part::NO_END) {
        while (read_more()) {
        }
    } else {
        std::size_t searched = std::max(start, offset_of(part_.end - 1));
        for (;;) {
            if (searched < buffer.size) {
                const std::size_t newline = find_newline(searched);
                if (newline != std::string_view::npos)
                    return buffer.view().substr(start, newline + 1 - start);
                searched = buffer.size;
            }
            if (!read_more())
                break;
        }
    }
    if (end_of_file)
        return buffer.view().substr(start);
    // The read failed: the whole lines before it count.
    const std::size_t last = buffer.view().rfind('\n');
    return last == std::string_view::npos || last < start
               ? std::string_view()
               : buffer.view().substr(start, last + 1 - start);
}

BlockResult BlockScanner::run() && {
    std::string_view block = read();
    const std::size_t ascii = ascii_prefix(block);
    if (auto invalid = common::validate_utf8(block.substr(ascii))) {
        // Lines before the bad one are handled; the bad one ends the scan of the file.
        const std::size_t bad = ascii + invalid->valid_up_to;
        const std::size_t bad_line = block.rfind('\n', bad);
        block = block.substr(0, bad_line == std::string_view::npos ? 0 : bad_line + 1);
        result_.invalid_utf8 = true;
    }
    TimeRange range;
    auto handled = lines(block, range);
    if (!handled.ok()) {
        result_.error = std::move(handled).error();
    } else if (read_error_ != 0 && !result_.invalid_utf8) {
        result_.error = os_error(read_error_);
        result_.read_failed = true;
    }
    result_.first_timestamp = range.first;
    result_.last_timestamp = range.last;
    result_.authenticated.reserve(scratch_.connections.size());
    for (const auto& [connection, user] : scratch_.connections)
        result_.authenticated.push_back(
            {result_.kept.add(connection), text_hash(connection), user});
    return std::move(result_);
}

common::Fallible<void> BlockScanner::lines(std::string_view block, TimeRange& range) {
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

common::Fallible<void> BlockScanner::line(std::string_view text, bool has_auth,
                                          bool has_evaluator, TimeRange& range) {
    ++result_.lines;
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

common::Fallible<void> BlockScanner::authentication(std::string_view text) {
    std::string_view id = QV_TRY(connection_id(text));
    std::size_t after = text.find(PRINCIPAL) + PRINCIPAL.size();
    // One character after the word, normally a blank, is not part of the user.
    if (after < text.size())
        common::decode_utf8(text, after);
    std::string_view user =
        after < text.size() ? common::trim(text.substr(after)) : std::string_view();
    scratch_.connections.insert_or_assign(id, user_id(user));
    return {};
}

common::Fallible<void> BlockScanner::evaluator(std::string_view text, const NaiveDateTime& time) {
    std::size_t marker = text.find(STATEMENT_MARKER);
    if (marker == std::string_view::npos)
        return {};
    std::size_t start = marker + STATEMENT_MARKER.size();
    // The statement runs up to the line's last character, its closing quote.
    std::size_t end = text.size() - last_char_length(text);
    const std::string_view statement = cleaned_view(
        start < end ? text.substr(start, end - start) : std::string_view(), scratch_.statement);
    std::optional<QueryKind> kind = triage(statement);
    if (!kind)
        return {};
    std::string_view id = QV_TRY(connection_id(text));
    std::uint32_t user = 0;
    if (auto it = scratch_.connections.find(id); it != scratch_.connections.end()) {
        user = it->second;
    } else {
        auto [earlier, added] = scratch_.earlier_connections.try_emplace(
            id, static_cast<std::uint32_t>(result_.earlier_connections.size()));
        if (added) {
            result_.earlier_connections.push_back(result_.kept.add(id));
            result_.earlier_hashes.push_back(text_hash(id));
        }
        user = earlier->second | EARLIER_CONNECTION;
    }
    record(statement, time, *kind, user);
    return {};
}

void BlockScanner::record(std::string_view statement, const NaiveDateTime& time, QueryKind kind,
                          std::uint32_t user) {
    // The part's result keeps copies of what it names, so that its buffer can be read into again
    // while the result waits to be merged.
    const auto [at, added] =
        result_.texts.insert(statement, text_hash(statement),
                             [this](std::string_view text) { return result_.kept.add(text); });
    if (added) {
        result_.entries.push_back(BlockEntry{time, time, 1, kind});
    } else {
        BlockEntry& entry = result_.entries[at];
        entry.count = saturating_increment(entry.count);
        entry.last_seen = std::max(entry.last_seen, time);
    }
    if (scratch_.entry_users.insert((static_cast<std::uint64_t>(at) << 32) | user))
        result_.entry_users.emplace_back(at, user);
}

// Scans log files in parts on the cores, each part read by the job that scans it, and merges the
// parts into the query table in file order.
class Scanner {
  public:
    Scanner(QueryTable& table, bool quiet) : table_(table), quiet_(quiet) {}

    // Scans one file; a file whose first line cannot be read is skipped with a message.
    common::Fallible<void> scan(const fs::path& path, std::vector<LogFile>& files);

  private:
    // What a part, taken in file order, tells the scan of its file.
    enum class Taken { GoOn, SkipFile };

    // Settles the part's users and adds its time range, unless it ends the scan of the file or
    // the whole analysis.
    common::Fallible<Taken> take(BlockResult& block, bool first_block, const fs::path& path,
                                 TimeRange& range);

    void skip_message(const fs::path& path, std::string_view why) const {
        if (quiet_)
            return;
        std::cerr << fmt::format("Ignoring file: {} because:\n  {}\ncontinuing...\n",
                                 common::quote_path(path), why);
    }

  public:
    // Merges what is left; the scan is over.
    common::Fallible<void> finish() {
        if (!settled_.empty())
            table_.merge(std::move(settled_), merges_);
        while (merges_.size() > 0)
            QV_TRY(merges_.take());
        return {};
    }

  private:
    // Parts are handed to the table in batches of this many.
    static constexpr std::size_t BATCH = 8;

    QueryTable& table_;
    bool quiet_;
    // Buffers of scanned parts, read into again: fresh memory would cost a page fault per page.
    std::vector<PartBuffer> spare_;
    std::vector<BlockResult> settled_;  // parts whose users are settled, in file order
    Jobs<bool> merges_;                 // the jobs that merge them into the table
};

common::Fallible<Scanner::Taken> Scanner::take(BlockResult& block, bool first_block,
                                               const fs::path& path, TimeRange& range) {
    // A file whose first line cannot be read is skipped; any later failure ends the analysis.
    const bool first_line = first_block && block.lines == 0;
    if (block.error) {
        if (block.read_failed && first_line) {
            skip_message(path, block.error->message());
            return Taken::SkipFile;
        }
        return common::err(std::move(*block.error));
    }
    table_.settle_users(block);
    if (block.first_timestamp)
        range.add(*block.first_timestamp, {});
    if (block.last_timestamp)
        range.add(*block.last_timestamp, {});
    if (block.invalid_utf8) {
        constexpr std::string_view INVALID = "stream did not contain valid UTF-8";
        if (first_line) {
            skip_message(path, INVALID);
            return Taken::SkipFile;
        }
        return common::err(common::Error(std::string(INVALID)));
    }
    return Taken::GoOn;
}

common::Fallible<void> Scanner::scan(const fs::path& path, std::vector<LogFile>& files) {
    // A file that cannot be opened or read further ends the analysis with the I/O error itself,
    // which the run prints as its error.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return common::err(os_error(errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat status {};
    const std::uint64_t size = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                                   ? static_cast<std::uint64_t>(status.st_size)
                                   : 0;
    const std::uint64_t parts = std::max<std::uint64_t>(1, (size + PART_SIZE - 1) / PART_SIZE);

    // The jobs read the file: declared after it, they have all ended before it is closed.
    Jobs<BlockResult> jobs;

    TimeRange range;
    std::uint64_t submitted = 0;
    for (std::uint64_t taken = 0; taken < parts; ++taken) {
        while (submitted < parts && jobs.size() < Jobs<BlockResult>::parallelism()) {
            const Part part{fd, submitted * PART_SIZE,
                            submitted + 1 == parts ? Part::NO_END : (submitted + 1) * PART_SIZE};
            PartBuffer buffer;
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
            jobs.submit([part, buffer = std::move(buffer)]() mutable {
                return BlockScanner(part, std::move(buffer)).run();
            });
            ++submitted;
        }
        BlockResult block = QV_TRY(jobs.take());
        spare_.push_back(std::move(block.data));
        const Taken outcome = QV_TRY(take(block, taken == 0, path, range));
        if (outcome == Taken::SkipFile)
            return {};
        settled_.push_back(std::move(block));
        if (settled_.size() >= BATCH)
            table_.merge(std::exchange(settled_, {}), merges_);
    }
    if (range.first && range.last) {
        files.push_back(LogFile{common::path_to_utf8_lossy(path), *range.first, *range.last});
    }
    return {};
}

}  // namespace

std::string clean_query(std::string_view text) {
    std::string out;
    clean_query_into(out, text);
    return out;
}

common::Fallible<LogParseResult> process_logs(const std::vector<fs::path>& files, bool quiet) {
    QueryTable table;
    std::vector<LogFile> log_files;
    {
        // The scan's buffers go before the statements are parsed.
        Scanner scanner(table, quiet);
        for (const fs::path& file : files)
            QV_TRY(scanner.scan(file, log_files));
        QV_TRY(scanner.finish());
    }
    LogParseResult result = QV_TRY(std::move(table).finish(std::move(log_files)));
    result.files_read = files.size();
    return result;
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
