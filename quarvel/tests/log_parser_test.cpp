#include "quarvel/report/log_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/tests/sandbox.hpp"

namespace report::log_parser {

// Readable rows in failure messages (found by argument-dependent lookup).
void PrintTo(const CollectionRow& r, std::ostream* out) {
    *out << "{" << r.database << ", " << r.collection << ", " << r.access_count << ", "
         << format_standard(r.last_access) << "}";
}
void PrintTo(const FieldRow& r, std::ostream* out) {
    *out << "{" << r.field.database << ", " << r.field.collection << ", " << r.field.field << ", "
         << r.access_count << ", " << format_standard(r.last_access) << "}";
}

namespace {
namespace fs = std::filesystem;
using quarvel_test::sandbox;
using quarvel_test::write_text;

// A log line as Xelbridge writes it.
std::string line(std::string_view time, std::string_view connection, std::string_view text) {
    return std::string(time) + "+0000 I NETWORK    [" + std::string(connection) + "] " +
           std::string(text) + "\n";
}
std::string auth(std::string_view time, std::string_view connection, std::string_view user) {
    return line(time, connection,
                "configuring client authentication for principal " + std::string(user));
}
std::string eval(std::string_view time, std::string_view connection, std::string_view statement) {
    return line(time, connection, "EVALUATOR parsing \"" + std::string(statement) + "\"");
}

NaiveDateTime at(std::string_view text) {
    return parse_naive_datetime(text).value();
}

LogParseResult scan(std::string_view name, std::string_view content) {
    const fs::path path = sandbox() / "logs" / name;
    write_text(path, content);
    auto result = process_logs({path}, true);
    EXPECT_TRUE(result) << result.error().report();
    return result ? std::move(*result) : LogParseResult{};
}

std::vector<std::string> queries(const std::optional<std::vector<LogEntry>>& list) {
    std::vector<std::string> out;
    if (list) {
        for (const auto& e : *list)
            out.emplace_back(e.query);
    }
    return out;
}

std::vector<std::string> selects(const LogParseResult& r) {
    std::vector<std::string> out = queries(r.valid_queries);
    for (std::string& q : queries(r.invalid_queries))
        out.push_back(std::move(q));
    return out;
}

TEST(CleanQuery, UndoesTheLogEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT a\\nFROM b;", "SELECT a FROM b"},
        {"a\\r\\nb\\tc", "a  b c"},
        {"x;;", "x;"},
        {"'\\n' \\\\n \\x", "' ' \\  \\x"},
        {";", ""},
        {"", ""},
    };
    for (const auto& [raw, clean] : cases)
        EXPECT_EQ(clean_query(raw), clean) << raw;
}

TEST(LogScan, UsersCountsAndFirstSightings) {
    const LogParseResult r =
        scan("users.log", auth("2024-05-06T10:00:00", "conn1", "alice") +
                              auth("2024-05-06T10:00:01", "conn2", " bob\t ") +
                              eval("2024-05-06T10:05:00", "conn1", "SELECT a FROM t") +
                              eval("2024-05-06T10:01:00", "conn2", "SELECT a FROM t;") +
                              eval("2024-05-06T10:02:00", "conn1", "SELECT a FROM t") +
                              eval("2024-05-06T10:03:00", "conn7", "SELECT b FROM t") +
                              auth("2024-05-06T10:04:00", "conn7", "carol") +
                              eval("2024-05-06T10:03:30", "conn7", "SELECT b FROM t"));
    ASSERT_TRUE(r.valid_queries);
    ASSERT_EQ(r.valid_queries->size(), 2u);
    const LogEntry& a = r.valid_queries->at(0);
    EXPECT_EQ(a.query, "SELECT a FROM t");
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.users, (std::vector<std::string_view>{"alice", "bob"}));
    // The first sighting in scanning order, though a later line carries an earlier time.
    EXPECT_EQ(a.timestamp, at("2024-05-06T10:05:00"));
    const LogEntry& b = r.valid_queries->at(1);
    // A connection's user is the one known when the statement is read.
    EXPECT_EQ(b.users, (std::vector<std::string_view>{"", "carol"}));
    EXPECT_FALSE(r.invalid_queries);
    EXPECT_FALSE(r.unsupported_queries);
    ASSERT_TRUE(r.log_files);
    EXPECT_EQ(*r.log_files,
              (std::vector<LogFile>{{(sandbox() / "logs" / "users.log").string(),
                                     at("2024-05-06T10:00:00"), at("2024-05-06T10:05:00")}}));
}

// Lines that no rule reads, about `bytes` of them: they move what follows into a later part of
// the scan, which reads a file in parts of a megabyte, several at once.
std::string padding(std::string_view time, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out += line(time, "conn9", "end connection 10.0.0.1:40000 (3 connections now open)");
    return out;
}

TEST(LogScan, ConnectionsAndStatementsAcrossBlocks) {
    constexpr std::size_t BLOCK = 1100 * 1024;
    const LogParseResult r = scan(
        "blocks.log",
        auth("2024-05-06T10:00:00", "conn1", "alice") +
            eval("2024-05-06T10:00:01", "conn1", "SELECT a FROM t") +
            padding("2024-05-06T10:00:02", BLOCK) +
            // conn1 is still alice's; conn2 never authenticated.
            eval("2024-05-06T10:00:03", "conn1", "SELECT a FROM t") +
            eval("2024-05-06T10:00:04", "conn2", "SELECT b FROM t") +
            auth("2024-05-06T10:00:05", "conn1", "bob") +
            eval("2024-05-06T10:00:06", "conn1", "SELECT a FROM t") +
            padding("2024-05-06T10:00:07", BLOCK) +
            eval("2024-05-06T10:00:08", "conn1", "SELECT b FROM t") +
            eval("2024-05-06T09:00:00", "conn2", "SELECT a FROM t") +
            padding("2024-05-06T10:00:09", BLOCK));
    ASSERT_TRUE(r.valid_queries);
    ASSERT_EQ(r.valid_queries->size(), 2u);
    const LogEntry& a = r.valid_queries->at(0);
    EXPECT_EQ(a.query, "SELECT a FROM t");
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.users, (std::vector<std::string_view>{"alice", "bob", ""}));
    EXPECT_EQ(a.timestamp, at("2024-05-06T10:00:01"));
    EXPECT_EQ(a.last_seen, at("2024-05-06T10:00:06"));
    const LogEntry& b = r.valid_queries->at(1);
    EXPECT_EQ(b.count, 2u);
    EXPECT_EQ(b.users, (std::vector<std::string_view>{"", "bob"}));
    EXPECT_EQ(b.timestamp, at("2024-05-06T10:00:04"));
    ASSERT_TRUE(r.log_files);
    ASSERT_EQ(r.log_files->size(), 1u);
    EXPECT_EQ(r.log_files->at(0).first_timestamp, at("2024-05-06T09:00:00"));
    EXPECT_EQ(r.log_files->at(0).last_timestamp, at("2024-05-06T10:00:09"));

    // In a later block, the first failing line ends the analysis, whatever follows it.
    const fs::path path = sandbox() / "logs" / "late_failures.log";
    write_text(path, padding("2024-05-06T10:00:00", BLOCK) +
                         eval("2024-05-06T10:00:01", "conn1", "SELECT a FROM t") +
                         "2024-05-06T10:00:02+0000 I NETWORK    conn3 configuring client "
                         "authentication for principal carol\n" +
                         padding("2024-05-06T10:00:03", BLOCK) + "bad \xc3\x28 line\n");
    auto failed = process_logs({path}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().report(), "Missing '[' in line");
    write_text(path, padding("2024-05-06T10:00:00", BLOCK) + "bad \xc3\x28 line\n");
    failed = process_logs({path}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().report(), "stream did not contain valid UTF-8");
}

// Lines that no rule reads, exactly `bytes` of them.
std::string filler(std::size_t bytes) {
    const std::string head = "2024-05-06T10:00:00+0000 I NETWORK    [conn9] ";
    std::string out;
    while (out.size() < bytes) {
        const std::size_t left = bytes - out.size();
        const std::size_t size = left >= 2000 ? 1000 : left >= 1000 ? left / 2 : left;
        out += head + std::string(size - head.size() - 1, 'x') + "\n";
    }
    return out;
}

// The scan reads a file in parts of a megabyte, each part from the first line that starts in it
// to the end of the last: a line counts once, wherever a part's border falls around it.
TEST(LogScan, LinesAroundPartBorders) {
    constexpr std::size_t PART = 1024 * 1024;
    const std::string statement = eval("2024-05-06T10:00:01", "conn1", "SELECT a FROM t");
    for (int shift = -2; shift <= 2; ++shift) {
        // The statement's line starts `shift` bytes after the first border; a line longer than
        // a part, with no line starting in the second part, follows it.
        std::string content = auth("2024-05-06T10:00:00", "conn1", "alice");
        content += filler(PART + shift - content.size());
        content += statement;
        content += line("2024-05-06T10:00:02", "conn2", std::string(PART + 1000, 'y'));
        content += statement + eval("2024-05-06T10:00:03", "conn2", "SELECT b FROM t");
        content += filler(3 * PART - content.size()) + statement;
        const LogParseResult r = scan("borders.log", content);
        ASSERT_TRUE(r.valid_queries) << shift;
        ASSERT_EQ(r.valid_queries->size(), 2u) << shift;
        const LogEntry& a = r.valid_queries->at(0);
        EXPECT_EQ(a.count, 3u) << shift;
        EXPECT_EQ(a.users, (std::vector<std::string_view>{"alice"})) << shift;
        EXPECT_EQ(r.valid_queries->at(1).count, 1u) << shift;
        EXPECT_EQ(r.log_files->at(0).last_timestamp, at("2024-05-06T10:00:03")) << shift;
    }
}

TEST(LogScan, TriageAndClassification) {
    const LogParseResult r =
        scan("triage.log",
             eval("2024-05-06T10:00:00", "c", "SELECT 1") +
                 eval("2024-05-06T10:00:01", "c", "select 2") +
                 eval("2024-05-06T10:00:02", "c", "SELECT") +
                 eval("2024-05-06T10:00:03", "c", "SET x = 1") +
                 eval("2024-05-06T10:00:04", "c", "SETTINGS") +
                 eval("2024-05-06T10:00:05", "c", "show tables") +
                 eval("2024-05-06T10:00:06", "c", "SELECT * FROM Information_Schema.columns") +
                 // Not triaged: capitalised, a leading blank, another verb. None needs brackets.
                 "2024-05-06T10:00:07+0000 EVALUATOR parsing \"Select 3\"\n"
                 "2024-05-06T10:00:08+0000 EVALUATOR parsing \" SELECT 4\"\n"
                 "2024-05-06T10:00:09+0000 EVALUATOR parsing \"INSERT 5\"\n"
                 // No time stamp or no marker: skipped.
                 "2024-05-06T10:00:10Z [c] EVALUATOR parsing \"SELECT 6\"\n"
                 "2024-05-06T10:00:11+0000 [c] EVALUATOR parse \"SELECT 7\"\n");
    EXPECT_EQ(queries(r.valid_queries), (std::vector<std::string>{"select 2", "SELECT 1"}));
    EXPECT_EQ(queries(r.invalid_queries), (std::vector<std::string>{"SELECT"}));
    EXPECT_EQ(queries(r.unsupported_queries),
              (std::vector<std::string>{"SELECT * FROM Information_Schema.columns", "show tables",
                                        "SETTINGS", "SET x = 1"}));
    EXPECT_EQ(r.unsupported_queries->at(2).kind, QueryKind::Set);
    // Each entry keeps whether it parsed and the parser's message; "SELECT" has none.
    EXPECT_TRUE(r.valid_queries->at(0).is_parsed());
    EXPECT_EQ(r.invalid_queries->at(0).parse_error, std::optional<std::string>(""));
    EXPECT_FALSE(r.unsupported_queries->at(2).is_parsed());
    EXPECT_FALSE(r.unsupported_queries->at(2).parse_error->empty());
    ASSERT_TRUE(r.collections && r.subpath_fields && r.array_datasources);
    EXPECT_TRUE(r.collections->empty());
}

TEST(LogScan, BracketErrorsEndTheAnalysis) {
    const std::pair<std::string, std::string> cases[] = {
        {"2024-05-06T10:00:00+0000 configuring client authentication for principal x\n",
         "Missing '[' in line"},
        {"2024-05-06T10:00:00+0000 [c configuring client authentication for principal x\n",
         "Missing ']' in line"},
        {"2024-05-06T10:00:00+0000 ] [c EVALUATOR parsing \"SELECT 1\"\n", "Missing ']' in line"},
        {"2024-05-06T10:00:00+0000 EVALUATOR parsing \"SELECT 1\"\n", "Missing '[' in line"},
    };
    for (const auto& [content, message] : cases) {
        const fs::path path = sandbox() / "logs" / "brackets.log";
        write_text(path, content);
        auto result = process_logs({path}, true);
        ASSERT_FALSE(result) << content;
        EXPECT_EQ(result.error().report(), message);
    }
}

TEST(LogScan, LineEndingsAndLongLines) {
    // A statement line far longer than one read and than a part of the scan, with multi-byte
    // characters across read borders.
    std::string long_name;
    while (long_name.size() < 2'500'000)
        long_name += "\xc3\xa9t\xe2\x82\xac";
    const LogParseResult r =
        scan("long.log", "2024-05-06T10:00:00+0000 [c] EVALUATOR parsing \"SELECT 'x'\"\r\n" +
                             eval("2024-05-06T10:00:01", "c", "SELECT '" + long_name + "'") +
                             "2024-05-06T10:00:02+0000 [c] EVALUATOR parsing \"SELECT 'last'\"");
    EXPECT_EQ(
        queries(r.valid_queries),
        (std::vector<std::string>{"SELECT 'last'", "SELECT '" + long_name + "'", "SELECT 'x'"}));
    // A last line without a line feed keeps its carriage return, which is then its last character.
    const LogParseResult cr =
        scan("cr.log", "2024-05-06T10:00:00+0000 [c] EVALUATOR parsing \"SELECT 1\"\r");
    EXPECT_EQ(selects(cr), (std::vector<std::string>{"SELECT 1\""}));
}

TEST(LogScan, InvalidUtf8) {
    const fs::path dir = sandbox() / "utf8";
    write_text(dir / "first.log",
               "\xff bad first line\n" + eval("2024-05-06T10:00:00", "c", "SELECT 1"));
    std::string tenth;
    for (int i = 0; i < 9; ++i)
        tenth += eval("2024-05-06T10:00:00", "c", "SELECT 2");
    tenth += "bad \xc3\x28 line\n";
    write_text(dir / "tenth.log", tenth);

    testing::internal::CaptureStderr();
    auto skipped = process_logs({dir / "first.log"}, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Ignoring file: \"" + (dir / "first.log").string() +
                  "\" because:\n  stream did not contain valid UTF-8\ncontinuing...\n");
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->valid_queries);
    EXPECT_TRUE(skipped->log_files->empty());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(process_logs({dir / "first.log"}, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto failed = process_logs({dir / "first.log", dir / "tenth.log"}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().report(), "stream did not contain valid UTF-8");

    // A file that cannot be opened ends the analysis with the I/O error alone, too.
    auto unopened = process_logs({dir / "first.log", dir / "gone.log"}, true);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().report(), "No such file or directory");
}

TEST(LogScan, CollectionsFieldsAndArrayDatasources) {
    const LogParseResult r = scan(
        "fields.log",
        eval("2024-05-06T10:00:00", "c", "SELECT o.customer.name, x.y FROM shop.orders AS o") +
            eval("2024-05-06T11:00:00", "c", "SELECT o.customer.name, x.y FROM shop.orders AS o") +
            eval("2024-05-06T10:30:00", "c",
                 "SELECT line_items.a.b FROM line_items AS t CROSS JOIN line_items AS u") +
            eval("2024-05-06T10:20:00", "c", "SELECT orders.total FROM shop.orders"));
    ASSERT_TRUE(r.collections);
    // Counts are references in distinct statements; the time is the latest sighting.
    EXPECT_EQ(*r.collections,
              (std::vector<CollectionRow>{{"shop", "orders", 2, at("2024-05-06T11:00:00")},
                                          {"", "line_items", 2, at("2024-05-06T10:30:00")}}));
    EXPECT_EQ(*r.array_datasources,
              (std::vector<CollectionRow>{{"", "line_items", 2, at("2024-05-06T10:30:00")}}));
    // x.y matches no source but the statement has one, so it counts for it; line_items.a.b
    // matches both sources of its statement and is not counted.
    EXPECT_EQ(*r.subpath_fields,
              (std::vector<FieldRow>{
                  {{"shop", "orders", "o.customer.name"}, 1, at("2024-05-06T11:00:00")},
                  {{"shop", "orders", "x.y"}, 1, at("2024-05-06T11:00:00")},
                  {{"shop", "orders", "orders.total"}, 1, at("2024-05-06T10:20:00")}}));
}

// Statements are parsed in slices of a few hundred, each counting its keys on its own: rows
// that tie in count and time still come in the order their statements are listed.
TEST(LogScan, TiedRowsAcrossManyStatementsKeepTheListOrder) {
    constexpr int STATEMENTS = 700;
    constexpr int COLLECTIONS = 350;
    std::string content;
    std::vector<std::string> listed;
    for (int i = 0; i < STATEMENTS; ++i) {
        listed.push_back(fmt::format("SELECT x.a, x.b{} FROM db.c{} x WHERE x.n = {}", i % 5,
                                     i % COLLECTIONS, i));
        content += eval("2024-05-06T10:00:00", "c", listed.back());
    }
    const LogParseResult r = scan("ties.log", content);
    EXPECT_EQ(queries(r.valid_queries), listed);
    std::vector<CollectionRow> collections;
    std::vector<FieldRow> fields;
    const NaiveDateTime time = at("2024-05-06T10:00:00");
    for (int k = 0; k < COLLECTIONS; ++k) {
        const std::string collection = fmt::format("c{}", k);
        collections.push_back({"db", collection, 2, time});
        fields.push_back({{"db", collection, "x.a"}, 2, time});
        fields.push_back({{"db", collection, fmt::format("x.b{}", k % 5)}, 2, time});
        fields.push_back({{"db", collection, "x.n"}, 2, time});
    }
    EXPECT_EQ(r.collections, collections);
    EXPECT_EQ(r.subpath_fields, fields);
}

// The scan reads few time stamps in full; its range must equal reading every line's.
TEST(LogScan, FileTimeRangeEqualsReadingEveryLine) {
    const std::vector<std::string> fixed = {
        "2024-05-06T10:15:30.+0000 dot without digits",
        "2024-13-06T10:15:30+0000 no such month",
        "2024-05-06T10:15:3x+0000 not a digit",
        "2024-05-06T10:15:30 +0000 blank before plus",
        "2024-5-6T10:15:30+0000 short fields",
        "-024-05-06T10:15:30+0000 negative year",
        "2024-05-06T10:15:60.5+0000 leap second",
        "2024-05-06T10:15:30.123456789123+0000 long fraction",
        "no time stamp",
    };
    std::uint64_t state = 42;
    const auto next = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    for (int round = 0; round < 300; ++round) {
        std::string content;
        std::optional<NaiveDateTime> first, last;
        // Few distinct seconds around those of the fixed lines, so that lines share a second with
        // either end and differ in the fraction.
        const auto base = 28 + next(3);
        for (int i = 0; i < 40; ++i) {
            std::string line;
            if (next(4) == 0) {
                line = fixed[next(fixed.size())];
            } else {
                line = fmt::format("2024-05-06T10:15:{:02}", base + next(3));
                const auto digits = next(5);
                if (digits > 0)
                    line += fmt::format(".{}", std::to_string(next(1000)).substr(0, digits));
                line += "+0000 text";
            }
            if (auto t = line_timestamp(line)) {
                if (!first || *t < *first)
                    first = t;
                if (!last || *t > *last)
                    last = t;
            }
            content += line + "\n";
        }
        const LogParseResult r = scan("range.log", content);
        ASSERT_EQ(r.log_files->size(), 1u);
        EXPECT_EQ(format_standard(r.log_files->at(0).first_timestamp), format_standard(*first))
            << round;
        EXPECT_EQ(format_standard(r.log_files->at(0).last_timestamp), format_standard(*last))
            << round;
    }
}

TEST(HandleLogs, InputForms) {
    EXPECT_FALSE(handle_logs(std::nullopt, true).value());

    auto missing = handle_logs("no\tsuch", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(),
              "Failed to read  input file or directory: \"no\\tsuch\"\n\nCaused by:\n    No such "
              "file or directory");

    // A directory is read one level deep, regular files only.
    const fs::path dir = sandbox() / "inputs";
    write_text(dir / "a.log", eval("2024-05-06T10:00:00", "c", "SELECT 1"));
    write_text(dir / "b.log", eval("2024-05-06T10:00:01", "c", "SELECT 2"));
    write_text(dir / "nested" / "c.log", eval("2024-05-06T10:00:02", "c", "SELECT 3"));
    auto folder = handle_logs(dir.string(), true);
    ASSERT_TRUE(folder && *folder);
    EXPECT_EQ(queries((*folder)->valid_queries),
              (std::vector<std::string>{"SELECT 2", "SELECT 1"}));
    EXPECT_EQ((*folder)->log_files->size(), 2u);

    // Neither a file nor a directory: nothing to read, an empty result.
    auto device = handle_logs("/dev/null", true);
    ASSERT_TRUE(device && *device);
    EXPECT_FALSE((*device)->valid_queries);
    EXPECT_TRUE((*device)->log_files->empty());
}

}  // namespace
}  // namespace report::log_parser
