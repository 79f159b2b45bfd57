/*
 * Generates the synthetic logs the benchmarks scan, deterministically: a given kind and byte count
 * always yields the same file. The realistic and complex mixes first build a pool of statement
 * texts from numbered Parts. They then draw each line's kind, connection and text from a seeded
 * Random, escaping statements so that each stays on one line. The uniform mix uses its own fixed
 * xorshift state and two statement shapes. Every line is appended to a LogWriter's buffer, which
 * is flushed in megabyte chunks to a ".partial" file and renamed to its final name only after it
 * has been written and closed.
 */
#include "bench/xelbridge_log.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_logs {
namespace fs = std::filesystem;

namespace {

// splitmix64: a small generator whose sequence is fixed by its seed alone.
class Random {
  public:
    // Two generators with the same seed return the same sequence, which is what makes parts_of and
    // the realistic log reproducible.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result is in [0, n) and n must be nonzero. Every caller passes a positive constant, an
    // array size, or min(400, next_connection), which is at least 400.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53, so the result
    // lies in [0, 1) and never reaches 1; the Zipf draws below depend on that bound.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t state_;
};

// Writes whole lines to a file through a large buffer, under a temporary name until complete.
class LogWriter {
  public:
    // The file is opened under path + ".partial", so a run that throws before finish leaves only
    // that name behind and the final path never holds a cut-short log. log_of in the benchmark
    // takes an existing final path as complete. Missing parent folders are created first.
    explicit LogWriter(const fs::path& path) : path_(path), partial_(path.string() + ".partial") {
        if (path.has_parent_path())
            fs::create_directories(path.parent_path());
        out_ = std::fopen(partial_.c_str(), "wb");
        if (out_ == nullptr)
            throw std::runtime_error("cannot write " + partial_.string());
        // flush_if_full runs after each whole line, so the buffer can pass FLUSH_AT by one line.
        // The extra 4096 bytes of capacity take a line up to that size without reallocating.
        buffer_.reserve(FLUSH_AT + 4096);
    }
    // Closes the file only when finish was not reached (finish sets out_ to null), as when a
    // generator throws midway.
    ~LogWriter() {
        if (out_ != nullptr)
            std::fclose(out_);
    }

    // Generators append lines straight into this string; nothing reaches the file until
    // flush_if_full or finish.
    std::string& buffer() { return buffer_; }
    // Counts flushed and still-buffered bytes, so the generators' size test sees every line so
    // far. The loop stops after the first line that reaches the target, so a file can be up to one
    // line longer than asked: with bytes = 100 and 60-byte lines, two lines are written, 120
    // bytes.
    std::uint64_t written() const { return written_ + buffer_.size(); }

    void flush_if_full() {
        if (buffer_.size() >= FLUSH_AT)
            flush();
    }

    // Call once, after the last line. It writes what remains, closes the file and checks the
    // close, and only then renames, so the final name appears on a complete file.
    void finish() {
        flush();
        const bool failed = std::fclose(out_) != 0;
        out_ = nullptr;
        if (failed)
            throw std::runtime_error("cannot write " + partial_.string());
        fs::rename(partial_, path_);
    }

  private:
    static constexpr std::size_t FLUSH_AT = 1 << 20;

    // A short write throws instead of silently dropping the end of the log; written_ advances only
    // after the whole buffer is out.
    void flush() {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
            throw std::runtime_error("cannot write " + partial_.string());
        written_ += buffer_.size();
        buffer_.clear();
    }

    fs::path path_;
    fs::path partial_;
    std::FILE* out_ = nullptr;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// "2024-05-DDTHH:MM:SS.mmm+0000 " for a time in milliseconds from the log's start.
void put_timestamp(std::string& out, std::uint64_t ms) {
    const std::uint64_t second = ms / 1000;
    fmt::format_to(std::back_inserter(out), "2024-05-{:02}T{:02}:{:02}:{:02}.{:03}+0000 ",
                   6 + second / 86400 % 20, second / 3600 % 24, second / 60 % 60, second % 60,
                   ms % 1000);
}

// parts_of indexes these lists by position, so changing their order or length changes every
// generated text.
constexpr std::array<std::string_view, 12> DATABASES{
    "sales", "crm", "shop", "analytics", "hr", "logistics", "billing", "support",
    "catalog", "marketing", "finance", "ops"};
constexpr std::array<std::string_view, 24> COLLECTIONS{
    "orders",    "customers",   "products",  "order_items",  "inventory", "events",
    "sessions",  "line_items",  "users",     "invoices",     "shipments", "reviews",
    "audit_log", "price_history", "accounts", "tickets",     "payments",  "carts",
    "employees", "warehouses",  "campaigns", "clicks",       "refunds",   "suppliers"};
constexpr std::array<std::string_view, 14> FIELDS{
    "customer", "total",  "status", "address", "items", "created_at", "name",
    "email",    "price",  "qty",    "tags",    "region", "payment",   "shipping"};
constexpr std::array<std::string_view, 8> SUBFIELDS{"city", "zip",    "name", "street",
                                                    "amount", "sku", "country", "code"};

// The parts of a statement text picked from one number, so that the pool is fixed by its size.
struct Parts {
    // The views point into the static name arrays. coll and coll2 are owned strings because coll
    // may be formatted. n is a number in [0, 100000) used for literals.
    std::string_view db, coll_base, f1, f2, f3, sub, sub2;
    std::string coll, coll2;
    char alias;
    std::uint64_t n;
};

Parts parts_of(std::uint64_t id) {
    // Seeded from id alone, so the same id always gives the same parts, however many texts are
    // made and in whatever order.
    Random r(id * 0x51ED27F1ull + 7);
    Parts p;
    p.db = DATABASES[r.below(DATABASES.size())];
    // 300 collections; the fifth with a suffix are tables the Xelbridge flattened out of an
    // array.
    const std::uint64_t c = r.below(300);
    p.coll_base = COLLECTIONS[c % COLLECTIONS.size()];
    if (c < COLLECTIONS.size()) {
        p.coll = std::string(p.coll_base);
    } else if (c < 240) {
        p.coll = fmt::format("{}{}", p.coll_base, c / COLLECTIONS.size());
    } else {
        p.coll = fmt::format("{}_{}", p.coll_base, FIELDS[c % FIELDS.size()]);
    }
    // coll2 is always a plain collection name, never one with a suffix.
    p.coll2 = std::string(COLLECTIONS[r.below(COLLECTIONS.size())]);
    p.f1 = FIELDS[r.below(FIELDS.size())];
    p.f2 = FIELDS[r.below(FIELDS.size())];
    p.f3 = FIELDS[r.below(FIELDS.size())];
    p.sub = SUBFIELDS[r.below(SUBFIELDS.size())];
    p.sub2 = SUBFIELDS[r.below(SUBFIELDS.size())];
    p.alias = static_cast<char>('a' + r.below(26));
    p.n = r.below(100000);
    return p;
}

// One of the pool's texts, as the application wrote it (line breaks and tabs unescaped).
std::string pool_text(std::uint64_t id) {
    const Parts p = parts_of(id);
    const char a = p.alias;
    // About one text in sixteen does not parse.
    switch (id * 0x9E3779B1ull % 32) {
        case 0:
            return fmt::format("SELECT * FROM {} bar baz", p.coll);
        case 1:
            return fmt::format("SELECT {} FROM {}.{} WHERE {} =", p.f1, p.db, p.coll, p.f1);
        default:
            break;
    }
    // Ten templates by id % 10; the ones that hold line breaks or tabs are why every statement
    // passes through put_escaped.
    switch (id % 10) {
        case 0:
            return fmt::format("SELECT {0}.{1}, {0}.{2}.{3}\nFROM {4}.{5} AS {0}\nWHERE {0}.{6} > {7};",
                               a, p.f1, p.f2, p.sub, p.db, p.coll, p.f3, p.n);
        case 1:
            return fmt::format("SELECT * FROM {}.{}", p.db, p.coll);
        case 2:
            return fmt::format("select {0}, {1} from {2} where {0} = 'x{3}' order by {1}", p.f1,
                               p.f2, p.coll, p.n);
        case 3:
            return fmt::format(
                "SELECT c.{0}, o.{1}.{2}\nFROM {3}.{4} c\nINNER JOIN {3}.{5} o ON c._id = "
                "o.customer_id\nWHERE o.{6} >= {7}\nLIMIT 100",
                p.f1, p.f2, p.sub, p.db, p.coll, p.coll2, p.f3, p.n);
        case 4:
            return fmt::format(
                "SELECT `{0}`.`{1}`, COUNT(*) AS `n` FROM `{2}`.`{0}` GROUP BY `{0}`.`{1}` "
                "AGGREGATE COUNT(*) AS `n` ORDER BY `n` DESC LIMIT {3}",
                p.coll, p.f1, p.db, p.n % 1000 + 1);
        case 5:
            return fmt::format(
                "SELECT DISTINCT `{2}` FROM (SELECT `{0}`.`{2}` AS `{2}` FROM `{1}`.`{3}`) AS `p` "
                "ORDER BY `{2}`",
                p.f1, p.db, p.sub, p.coll);
        case 6:
            return fmt::format(
                "SELECT CASE WHEN `{0}` > {3} THEN 'high' ELSE 'low' END AS `band`, CAST(`{1}` AS "
                "DOUBLE) * 2 AS `v` FROM `{2}`",
                p.f1, p.f2, p.coll, p.n);
        case 7:
            return fmt::format(
                "SELECT `{0}`.`{1}` FROM UNWIND(`{2}`.`{0}` WITH PATH => `{3}`, INDEX => `i`) "
                "WHERE `{0}`.`{1}` = 'sale{4}'",
                p.coll, p.f1, p.db, p.f2, p.n);
        case 8:
            return fmt::format(
                "SELECT\t{0}.{1}.{2}.{3}, {0}.{4}\nFROM {5} {0}\nWHERE {0}.{6} IS NOT NULL AND "
                "{0}.{1}.{2} LIKE 'abc{7}%'",
                a, p.f1, p.sub, p.sub2, p.f2, p.coll, p.f3, p.n);
        default:
            return fmt::format(
                "SELECT {0}.{1}, SUM({0}.{2}.{3}) AS total FROM {4}.{5} {0} WHERE {0}.{6} IN "
                "('EU', 'US', 'APAC') GROUP BY {0}.{1} AGGREGATE SUM({0}.{2}.{3}) AS total",
                a, p.f1, p.f2, p.sub, p.db, p.coll, p.f3);
    }
}

// A statement that no other line repeats: a literal picked by the application.
std::string literal_text(std::uint64_t unique, Random& r) {
    // Parts come from ids 0 to 399, so the shape repeats; only unique makes the text distinct, and
    // the caller increments it after each use.
    const Parts p = parts_of(r.below(400));
    switch (unique % 3) {
        case 0:
            return fmt::format("SELECT * FROM {}.{} WHERE _id = '{:016x}'", p.db, p.coll,
                               unique * 0x2545F4914F6CDD1Dull);
        case 1:
            return fmt::format(
                "SELECT {0}.{1}.{2}, {0}.{3}\nFROM {4}.{5} {0}\nWHERE {0}.customer_id = {6};",
                p.alias, p.f1, p.sub, p.f2, p.db, p.coll, unique);
        default:
            return fmt::format("select {0}, {1} from {2} where {1} = 'order-{3}' limit 1", p.f1,
                               p.f2, p.coll, unique);
    }
}

// The complex mix: statements about twice as long, most over several lines, with joins, nested
// paths and aliases.
std::string complex_pool_text(std::uint64_t id) {
    const Parts p = parts_of(id);
    const Parts q = parts_of(id * 31 + 11);
    const char a = p.alias;
    // b is a's letter moved forward by 1 to 25 places, wrapping past 'z', so the two aliases
    // always differ. Example: a = 'c' with q.n % 25 = 24 gives (2 + 1 + 24) % 26 = 1, 'b'.
    const char b = static_cast<char>('a' + (p.alias - 'a' + 1 + q.n % 25) % 26);
    // As in pool_text, two residues of 32 take special shapes ahead of the eight templates chosen
    // by id % 8.
    switch (id * 0x9E3779B1ull % 32) {
        case 0:
            return fmt::format(
                "SELECT {0}.{1}, {0}.{2}.{3}\nFROM {4}.{5} {0}\nJOIN {4}.{6} ON\nWHERE {0}.{7} > "
                "{8}",
                a, p.f1, p.f2, p.sub, p.db, p.coll, p.coll2, p.f3, p.n);
        case 1:
            return fmt::format(
                "SELECT {0}.{1}.{2}, COUNT(*) AS n\nFROM {3}.{4} {0} OUTER JOIN {3}.{5} {6} ON "
                "{0}._id = {6}.ref\nGROUP BY {0}.{1}.{2}",
                a, p.f1, p.sub, p.db, p.coll, q.coll, b);
        default:
            break;
    }
    switch (id % 8) {
        case 0:
            return fmt::format(
                "SELECT {0}.{1}, {0}.{2}.{3}, {9}.{4}.{5}.{6}, {9}.{7} AS `{7}_{8}`\n"
                "FROM {10}.{11} AS {0}\n"
                "INNER JOIN {10}.{12} AS {9} ON {0}._id = {9}.{1}_id\n"
                "WHERE {0}.{2}.{3} = 'x{8}' AND {9}.{4}.{5} IS NOT NULL\n"
                "ORDER BY {0}.{1}\nLIMIT 200",
                a, p.f1, p.f2, p.sub, q.f1, q.sub, q.sub2, q.f2, p.n % 100, b, p.db, p.coll,
                q.coll);
        case 1:
            return fmt::format(
                "SELECT `{0}`.`{1}`.`{2}` AS `{2}`, SUM(`{0}`.`{3}`.`{4}`) AS `total`, COUNT(*) "
                "AS `n`\nFROM `{5}`.`{6}` AS `{0}`\nWHERE `{0}`.`{7}` BETWEEN {8} AND {9}\n"
                "GROUP BY `{0}`.`{1}`.`{2}`\nAGGREGATE SUM(`{0}`.`{3}`.`{4}`) AS `total`, "
                "COUNT(*) AS `n`\nORDER BY `total` DESC",
                a, p.f1, p.sub, p.f2, q.sub, p.db, p.coll, p.f3, p.n, p.n + 500);
        case 2:
            return fmt::format(
                "SELECT {0}.{1}, {0}.{2}.{3}.{4}, {5}.{6}.{7}\n"
                "FROM {8}.{9} {0}\n"
                "LEFT OUTER JOIN {8}.{10} {5} ON {0}.{1} = {5}.{1}\n"
                "LEFT JOIN {8}.{11} {12} ON {5}._id = {12}.{6}_id\n"
                "WHERE {12}.{13} IN ('EU', 'US', 'APAC') AND {0}.{2}.{3} LIKE 'abc{14}%'",
                a, p.f1, p.f2, p.sub, p.sub2, b, q.f1, q.sub, p.db, p.coll, q.coll, p.coll2,
                static_cast<char>(b == 'z' ? 'a' : b + 1), q.f3, p.n);
        case 3:
            return fmt::format(
                "SELECT DISTINCT `p`.`{0}`, `p`.`{1}`\nFROM (\n\tSELECT `{2}`.`{3}`.`{4}` AS "
                "`{0}`, `{2}`.`{5}` AS `{1}`\n\tFROM `{6}`.`{7}` AS `{2}`\n\tWHERE "
                "`{2}`.`{8}` > {9}\n) AS `p`\nORDER BY `p`.`{0}`, `p`.`{1}` DESC",
                p.sub, p.f2, a, p.f1, p.sub, p.f2, p.db, p.coll, p.f3, p.n);
        case 4:
            return fmt::format(
                "SELECT CASE\n\tWHEN {0}.{1}.{2} > {3} THEN 'high'\n\tWHEN {0}.{1}.{2} > {4} "
                "THEN 'mid'\n\tELSE 'low'\nEND AS band, CAST({0}.{5} AS DOUBLE) * 2 AS v, "
                "{0}.{6}.{7}\nFROM {8}.{9} {0}\nWHERE {0}.{10} IS NOT NULL",
                a, p.f1, p.sub, p.n, p.n / 2, p.f2, p.f3, p.sub2, p.db, p.coll, q.f1);
        case 5:
            return fmt::format(
                "SELECT `{0}`.`{1}`, `{0}`.`{2}`.`{3}`, `i`\nFROM UNWIND(`{4}`.`{0}` WITH PATH "
                "=> `{2}`, INDEX => `i`)\nWHERE `{0}`.`{1}` = 'sale{5}' AND `{0}`.`{2}`.`{3}` "
                ">= {6}\nORDER BY `i`\nLIMIT {7}",
                p.coll, p.f1, p.f2, p.sub, p.db, p.n, p.n % 977, p.n % 500 + 10);
        case 6:
            return fmt::format(
                "SELECT {0}.{1}.{2}.{3}, {4}.{5}, {4}.{6}.{7}\nFROM {8}.{9} {0}\n"
                "JOIN {8}.{10} {4} ON {0}.{11} = {4}.{11}\nWHERE {0}.{12} IS NOT NULL\n"
                "\tAND {4}.{6}.{7} <> 'n/a'\n\tAND {0}.{1}.{2} LIKE '%{13}'\nLIMIT 1000",
                a, p.f1, p.sub, p.sub2, b, q.f1, q.f2, q.sub, p.db, p.coll, q.coll, p.f3, q.f3,
                p.n);
        default:
            return fmt::format(
                "SELECT {0}.{1}, SUM({0}.{2}.{3}) AS total, MAX({0}.{4}) AS latest\n"
                "FROM {5}.{6} {0}\nWHERE {0}.{7} IN ('EU', 'US', 'APAC')\n\tAND {0}.{4} >= {8}\n"
                "GROUP BY {0}.{1}\nAGGREGATE SUM({0}.{2}.{3}) AS total, MAX({0}.{4}) AS latest\n"
                "ORDER BY total DESC",
                a, p.f1, p.f2, p.sub, p.f3, p.db, p.coll, q.f1, p.n);
    }
}

// A complex statement that no other line repeats.
std::string complex_literal_text(std::uint64_t unique, Random& r) {
    const Parts p = parts_of(r.below(400));
    // q comes from ids 400 to 799, a range disjoint from p's.
    const Parts q = parts_of(r.below(400) + 400);
    const char a = p.alias;
    // The second alias is the next letter, with 'z' wrapping to 'a', so it differs from a.
    const char b = static_cast<char>(a == 'z' ? 'a' : a + 1);
    switch (unique % 3) {
        case 0:
            return fmt::format(
                "SELECT {0}.{1}, {0}.{2}.{3}, {4}.{5}.{6}\nFROM {7}.{8} {0}\n"
                "INNER JOIN {7}.{9} {4} ON {0}._id = {4}.{1}_id\n"
                "WHERE {0}._id = '{10:016x}'\n\tAND {4}.{5}.{6} IS NOT NULL\nLIMIT 1",
                a, p.f1, p.f2, p.sub, b, q.f1, q.sub, p.db, p.coll, q.coll,
                unique * 0x2545F4914F6CDD1Dull);
        case 1:
            return fmt::format(
                "SELECT {0}.{1}.{2}, {0}.{3}, {0}.{4}.{5}.{6}\nFROM {7}.{8} AS {0}\n"
                "WHERE {0}.customer_id = {9}\n\tAND {0}.{3} BETWEEN {10} AND {11}\n"
                "ORDER BY {0}.{1}.{2} DESC\nLIMIT 50;",
                a, p.f1, p.sub, p.f2, p.f3, p.sub2, q.sub, p.db, p.coll, unique, unique % 1000,
                unique % 1000 + 250);
        default:
            return fmt::format(
                "select {0}.{1}, {0}.{2}.{3}, count(*) as n\nfrom {4}.{5} {0}\n"
                "where {0}.{2}.{3} = 'order-{6}' and {0}.{7} in ('EU', 'US')\n"
                "group by {0}.{1}, {0}.{2}.{3}\naggregate count(*) as n\nlimit 10",
                a, p.f1, p.f2, p.sub, p.db, p.coll, unique, q.f3);
    }
}

std::string unsupported_text(Random& r) {
    // Only 40 ids feed these, so the same texts recur. Each call consumes two draws of r, which
    // shifts every later draw of the caller.
    const Parts p = parts_of(r.below(40));
    switch (r.below(5)) {
        case 0:
            return "SET autocommit = 1";
        case 1:
            return "SHOW TABLES";
        case 2:
            return fmt::format("SHOW COLUMNS FROM {}", p.coll);
        case 3:
            return fmt::format(
                "select * from information_schema.columns where table_name = '{}'", p.coll);
        default:
            return fmt::format(
                "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = '{}'",
                p.db);
    }
}

// The log escapes line breaks and tabs as a backslash and a letter.
void put_escaped(std::string& out, std::string_view text) {
    // A multi-line statement fits on one log line only if breaks and tabs become two characters:
    // "a\nb" is written as a, backslash, n, b.
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
}

// The number of pool texts; pick draws ranks 1 to POOL and indexes pool[rank - 1].
constexpr std::uint64_t POOL = 5000;
constexpr std::uint64_t USERS = 180;
// Statements pick their connection among this many most recently opened ones.
constexpr std::uint64_t OPEN_CONNECTIONS = 400;
constexpr std::uint64_t EVALUATOR_PERCENT_COMPLEX = 45;

}  // namespace

// Shared by the realistic and complex logs. mix selects the text builders and the shares of
// evaluator and literal lines; the other line kinds are the same for both.
void write_realistic_log(const fs::path& path, std::uint64_t bytes, std::uint64_t seed,
                         Mix mix) {
    const bool complex = mix == Mix::Complex;
    // The complex mix: more of the lines are statements, and more of those carry literals.
    const std::uint64_t evaluator_percent = complex ? EVALUATOR_PERCENT_COMPLEX : 35;
    const std::uint64_t literal_per_mille = complex ? 55 : 50;
    // The pool is built before the first line, so each pool pick is an index into it.
    std::vector<std::string> pool;
    pool.reserve(POOL);
    for (std::uint64_t id = 0; id < POOL; ++id)
        pool.push_back(complex ? complex_pool_text(id) : pool_text(id));
    std::vector<std::string> users;
    for (std::uint64_t u = 0; u < USERS; ++u) {
        // Every third user, starting with user 0, is a service account; the rest are analysts.
        users.push_back(u % 3 == 0 ? fmt::format("svc_etl{}@EXAMPLE.COM", u)
                                   : fmt::format("analyst{}@CORP.EXAMPLE.COM", u));
    }

    // The target size only ends the loop and never steers a draw. So, for the same seed and mix, a
    // smaller log is a prefix of a larger one.
    Random r(seed);
    LogWriter writer(path);
    std::string& out = writer.buffer();
    // next_connection starts at 1000 and only grows, so the window is always 400 wide: at 1000,
    // conn falls between 600 and 999.
    std::uint64_t next_connection = 1000;
    std::uint64_t unique = 0;
    const double log_pool = std::log(static_cast<double>(POOL) + 1);
    for (std::uint64_t line = 0; writer.written() < bytes; ++line) {
        put_timestamp(out, line * 37);
        // kind in 0 to 99: below evaluator_percent gives an evaluator line, the next three an
        // authentication line, and the rest one of five other lines.
        const std::uint64_t kind = r.below(100);
        // Statements come from the connections opened last.
        const std::uint64_t conn =
            next_connection - 1 - r.below(std::min(OPEN_CONNECTIONS, next_connection));
        if (kind < evaluator_percent) {
            fmt::format_to(std::back_inserter(out), "D EVALUATOR  [conn{}] parsing \"", conn);
            // Per mille for the realistic mix: 0 to 49 gives a literal, 50 to 59 an unsupported
            // statement, and 60 to 999 a pool text. The complex mix uses 55 in place of 50.
            const std::uint64_t pick = r.below(1000);
            if (pick < literal_per_mille) {
                put_escaped(out,
                            complex ? complex_literal_text(unique, r) : literal_text(unique, r));
                ++unique;
            } else if (pick < literal_per_mille + 10) {
                put_escaped(out, unsupported_text(r));
            } else {
                // Zipf-like over the pool: rank k with a chance near 1/k.
                const auto rank = static_cast<std::uint64_t>(std::exp(r.unit() * log_pool));
                // exp(unit * ln 5001) lies in [1, 5001), so the cast gives 1 to 5000, and rank k
                // is hit with chance ln((k+1)/k) / ln 5001, near 1/k. Examples: unit 0 gives rank
                // 1, pool[0]; unit 0.5 gives about 70.7, rank 70, pool[69].
                put_escaped(out, pool[std::min(rank, POOL) - 1]);
            }
            // Closes the quote opened before the statement.
            out += "\"\n";
        } else if (kind < evaluator_percent + 3) {
            // A few users open most connections.
            const auto user = static_cast<std::uint64_t>(
                std::exp(r.unit() * std::log(static_cast<double>(USERS) + 1)));
            // The user is drawn the same way over 180 names: unit 0 gives users[0]. The line names
            // next_connection before incrementing it, so later statements can come from this
            // connection.
            fmt::format_to(std::back_inserter(out),
                           "I NETWORK    [conn{}] configuring client authentication for "
                           "principal {}\n",
                           next_connection++, users[std::min(user, USERS) - 1]);
        } else {
            // One 64-bit draw feeds both the choice (v % 5) and the bit fields for addresses,
            // ports and counts, so each of these lines consumes exactly one draw.
            const std::uint64_t v = r.next();
            switch (v % 5) {
                case 0:
                    // Prints the number of the next connection to open without advancing it; only
                    // authentication lines open connections.
                    fmt::format_to(std::back_inserter(out),
                                   "I NETWORK    [listener] connection accepted from "
                                   "10.0.{}.{}:{} #{} ({} connections now open)\n",
                                   v >> 8 & 255, v >> 16 & 255, 40000 + (v >> 24) % 20000,
                                   next_connection, OPEN_CONNECTIONS + (v >> 40) % 50);
                    break;
                case 1:
                    fmt::format_to(std::back_inserter(out),
                                   "I NETWORK    [conn{}] end connection 10.0.{}.{}:{} ({} "
                                   "connections now open)\n",
                                   conn, v >> 8 & 255, v >> 16 & 255, 40000 + (v >> 24) % 20000,
                                   OPEN_CONNECTIONS + (v >> 40) % 50);
                    break;
                case 2: {
                    // Uses ids 0 to 1023, taken from bits 20 to 29 of v.
                    const Parts p = parts_of(v >> 20 & 1023);
                    // Doubled braces print as single literal braces in fmt.
                    fmt::format_to(std::back_inserter(out),
                                   "I COMMAND    [conn{}] command {}.{} appName: \"Xelbridge\" "
                                   "command: aggregate {{ aggregate: \"{}\", pipeline: [ {{ "
                                   "$match: {{ {}: \"A\" }} }} ] }} planSummary: COLLSCAN "
                                   "keysExamined:0 docsExamined:{} nreturned:{} {}ms\n",
                                   conn, p.db, p.coll, p.coll, p.f1, v >> 32 & 65535,
                                   v >> 48 & 255, v >> 56);
                    break;
                }
                case 3:
                    fmt::format_to(std::back_inserter(out),
                                   "D QUERY      [conn{}] Only one plan is available; it will be "
                                   "run but will not be cached. query: {{ status: \"A\" }} "
                                   "sort: {{}} projection: {{}}\n",
                                   conn);
                    break;
                default:
                    fmt::format_to(std::back_inserter(out),
                                   "I ACCESS     [conn{}] Successfully authenticated as principal "
                                   "{} on admin from client 10.0.{}.{}:{}\n",
                                   conn, users[v % USERS], v >> 8 & 255, v >> 16 & 255,
                                   40000 + (v >> 24) % 20000);
            }
        }
        // Checked only after a whole line, so each flush ends on a line boundary.
        writer.flush_if_full();
    }
    writer.finish();
}

// Xelbridge-like lines: about one in a hundred is an evaluator line; its statements come from
// a few thousand distinct texts, some of which do not parse.
void write_uniform_log(const fs::path& path, std::uint64_t bytes) {
    // A fixed starting state, with no seed, so uniform logs of every size share their opening
    // lines. The state is nonzero, which xorshift needs to produce anything but zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    LogWriter writer(path);
    std::string& buffer = writer.buffer();
    for (std::uint64_t line = 0; writer.written() < bytes; ++line) {
        const std::uint64_t r = next();
        const unsigned conn = static_cast<unsigned>(r % 5000);
        const std::uint64_t second = line / 200;
        fmt::format_to(std::back_inserter(buffer), "2024-05-{:02}T{:02}:{:02}:{:02}.{:03}+0000 ",
                       6 + second / 86400 % 20, second / 3600 % 24, second / 60 % 60, second % 60,
                       line % 1000);
        // Bits from 32 up pick the line: residue 0 gives an evaluator line, residue 1 an
        // authentication line, and the other 98 an end-connection line.
        switch ((r >> 32) % 100) {
            case 0: {
                // A statement keeps its connection, so logs of every size hold the same distinct
                // statements and users.
                const unsigned n = static_cast<unsigned>(r >> 40) % 4000;
                const unsigned statement_conn = n * 7 % 5000;
                if (n % 25 == 0) {
                    fmt::format_to(
                        std::back_inserter(buffer),
                        "D EVALUATOR  [conn{}] parsing \"SELECT * FROM orders_{} bar baz\"\n",
                        statement_conn, n);
                } else {
                    // "\\n" in the source writes a backslash and n, already escaped, so no
                    // put_escaped is needed. Example: n = 301 gives sales.orders_1 and "o.total >
                    // 301;".
                    fmt::format_to(std::back_inserter(buffer),
                                   "D EVALUATOR  [conn{}] parsing \"SELECT o.customer.name, "
                                   "o.total\\nFROM sales.orders_{} AS o\\nWHERE o.total > {};\"\n",
                                   statement_conn, n % 300, n);
                }
                break;
            }
            case 1:
                // Principals run from user0 to user96, one per connection number modulo 97.
                fmt::format_to(std::back_inserter(buffer),
                               "I NETWORK    [conn{}] configuring client authentication for "
                               "principal user{}@EXAMPLE.COM\n",
                               conn, conn % 97);
                break;
            default:
                fmt::format_to(std::back_inserter(buffer),
                               "I NETWORK    [conn{}] end connection 10.0.{}.{}:{} ({} connections "
                               "now open) after handshake and query planning step\n",
                               conn, r % 256, r >> 8 & 255, 40000 + r % 20000, r % 400);
        }
        writer.flush_if_full();
    }
    writer.finish();
}

// Returns false only for an unknown kind; failures while writing throw. The realistic and complex
// kinds both use seed 32.
bool write_log(std::string_view kind, const fs::path& path, std::uint64_t bytes) {
    if (kind == "realistic") {
        write_realistic_log(path, bytes, 32);
    } else if (kind == "complex") {
        write_realistic_log(path, bytes, 32, Mix::Complex);
    } else if (kind == "uniform") {
        write_uniform_log(path, bytes);
    } else {
        return false;
    }
    return true;
}

}  // namespace bench_logs
