/*
 * Checks how common::debug_string and common::DebugWriter render values, either on one line or,
 * when the second argument is true, indented over several lines. Each local struct has a debug_fmt
 * overload that debug_string uses for that type. Inside an overload, record builds "Name { field:
 * value }", tuple builds "Name(value)", and write emits raw text. The expected texts come out
 * closed whether or not finish is called. Nested values, optionals, maps, sets and IndexMap render
 * recursively, so the expected strings pin down both layouts exactly.
 */
#include "common/debug.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/index_map.hpp"

namespace {

using common::debug_string;
using namespace std::chrono_literals;

// Small stand-ins for the trees that print through the writer.

struct Sample {
    std::uint32_t size;
};
// A named field in a record prints as "Sample { size: 3 }".
void debug_fmt(common::DebugWriter& w, const Sample& s) {
    w.record("Sample").field("size", s.size);
}

struct SampleStage {
    Sample sample;
};
void debug_fmt(common::DebugWriter& w, const SampleStage& s) {
    // A tuple around a record nests both forms: "Sample(Sample { size: 3 })".
    w.tuple("Sample").field(s.sample).finish();
}

struct LimitStage {
    std::int64_t limit;
};
void debug_fmt(common::DebugWriter& w, const LimitStage& s) {
    w.tuple("Limit").field(s.limit);
}

struct FacetStage {
    // Facets print in insertion order, so "b" inserted before "a" stays first in the output.
    common::IndexMap<std::string, std::vector<LimitStage>> facets;
};
void debug_fmt(common::DebugWriter& w, const FacetStage& s) {
    w.tuple("Facet").field(s.facets);
}

struct Hedge {
    bool enabled;
};
void debug_fmt(common::DebugWriter& w, const Hedge& h) {
    w.record("HedgedReadOptions").field("enabled", h.enabled);
}

struct ReadPreferenceOptions {
    std::optional<std::vector<common::IndexMap<std::string, std::string>>> tag_sets;
    std::optional<std::chrono::seconds> max_staleness;
    std::optional<Hedge> hedge;
};
void debug_fmt(common::DebugWriter& w, const ReadPreferenceOptions& o) {
    w.record("ReadPreferenceOptions")
        .field("tag_sets", o.tag_sets)
        .field("max_staleness", o.max_staleness)
        .field("hedge", o.hedge)
        .finish();
}

struct ReadPreference {
    std::string_view mode;
    std::optional<ReadPreferenceOptions> options;
};
void debug_fmt(common::DebugWriter& w, const ReadPreference& p) {
    // "Primary" writes a bare word and drops the options, which gives "ReadPreference(Primary)".
    // Every other mode becomes a record named after the mode.
    if (p.mode == "Primary") {
        w.write("Primary");
    } else {
        w.record(p.mode).field("options", p.options);
    }
}

struct Criteria {
    ReadPreference read_preference;
};
void debug_fmt(common::DebugWriter& w, const Criteria& c) {
    w.tuple("ReadPreference").field(c.read_preference);
}

struct Atomic {
    std::string_view name;
};
void debug_fmt(common::DebugWriter& w, const Atomic& a) {
    // debug_with wraps a lambda so that whatever it writes becomes the value. The name therefore
    // prints unquoted, as Atomic(Integer) rather than Atomic("Integer").
    w.tuple("Atomic").field(
        common::debug_with([&](common::DebugWriter& inner) { inner.write(a.name); }));
}

struct DocumentSchema {
    std::map<std::string, Atomic> keys;
    std::set<std::string> required;
    bool additional_properties;
    bool unstable;
};
void debug_fmt(common::DebugWriter& w, const DocumentSchema& d) {
    // The tuple builder lives in a local, and the nested record written through debug_with becomes
    // its single field.
    auto record = w.tuple("Document");
    record.field(common::debug_with([&](common::DebugWriter& inner) {
        inner.record("Document")
            .field("keys", d.keys)
            .field("required", d.required)
            .field("additional_properties", d.additional_properties)
            .field("unstable", d.unstable);
    }));
}

// Strings print quoted with escapes, and empty optionals print as None. A unique_ptr prints its
// pointee, and durations use the diagnostic unit form, so 1500ms prints as 1.5s.
TEST(Debug, ScalarsStringsAndOptionals) {
    EXPECT_EQ(debug_string(true), "true");
    EXPECT_EQ(debug_string(std::int8_t{-128}), "-128");
    EXPECT_EQ(debug_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(debug_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(debug_string("a\"b\n"), R"("a\"b\n")");
    EXPECT_EQ(debug_string(std::string("x")), R"("x")");
    EXPECT_EQ(debug_string(std::optional<int>()), "None");
    EXPECT_EQ(debug_string(std::optional<std::optional<int>>(std::optional<int>(1))),
              "Some(Some(1))");
    EXPECT_EQ(debug_string(std::make_unique<Sample>(Sample{3})), "Sample { size: 3 }");
    EXPECT_EQ(debug_string(std::optional(1500ms)), "Some(1.5s)");
}

TEST(Debug, FloatsUseTheShortestRoundTripForm) {
    struct Case {
        double value;
        std::string_view expected;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {2.5e16, "2.5e16"},
        {1e-4, "0.0001"},
        {1e-5, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {123456789.125, "123456789.125"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_string(c.value), c.expected);
    }
    EXPECT_EQ(debug_string(0.1f), "0.1");
    EXPECT_EQ(debug_string(1e20f), "1e20");
}

// Empty collections print as [] or {}, and sets print in sorted order. A record or tuple with no
// fields prints only its name.
TEST(Debug, RecordsTuplesAndCollectionsOnOneLine) {
    EXPECT_EQ(debug_string(SampleStage{{3}}), "Sample(Sample { size: 3 })");
    EXPECT_EQ(debug_string(LimitStage{5}), "Limit(5)");
    EXPECT_EQ(debug_string(FacetStage{}), "Facet({})");
    EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
    EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(debug_string(std::set<std::string>{"b", "a"}), R"({"a", "b"})");

    // The writer appends each piece to the string it was given, in call order.
    std::string out;
    common::DebugWriter w(out);
    w.record("Empty").finish();
    w.write(" ");
    w.tuple("Unit").finish();
    EXPECT_EQ(out, "Empty Unit");

    // Map keys print in sorted order, quoted and escaped, so the key b" prints as "b\"".
    const DocumentSchema doc{{{"a", {"Integer"}}, {"b\"", {"String"}}}, {"a"}, false, false};
    EXPECT_EQ(debug_string(doc),
              R"(Document(Document { keys: {"a": Atomic(Integer), "b\"": Atomic(String)}, )"
              R"(required: {"a"}, additional_properties: false, unstable: false }))");
}

TEST(Debug, ReadPreferenceTexts) {
    const ReadPreference tool_default{
        "SecondaryPreferred",
        ReadPreferenceOptions{std::vector<common::IndexMap<std::string, std::string>>(2),
                              std::nullopt, std::nullopt}};
    // The aggregate copies tool_default, so the insert below changes only this copy. The second of
    // the two empty maps still prints as {}.
    Criteria criteria{tool_default};
    criteria.read_preference.options->tag_sets->front().insert("nodeType", "ANALYTICS");

    EXPECT_EQ(debug_string(Criteria{{"Primary", std::nullopt}}), "ReadPreference(Primary)");
    EXPECT_EQ(debug_string(Criteria{{"Secondary", std::nullopt}}),
              "ReadPreference(Secondary { options: None })");
    EXPECT_EQ(debug_string(criteria),
              R"(ReadPreference(SecondaryPreferred { options: Some(ReadPreferenceOptions { )"
              R"(tag_sets: Some([{"nodeType": "ANALYTICS"}, {}]), max_staleness: None, )"
              R"(hedge: None }) }))");
    EXPECT_EQ(debug_string(
                  ReadPreference{"Nearest", ReadPreferenceOptions{std::nullopt, 90s, Hedge{true}}}),
              "Nearest { options: Some(ReadPreferenceOptions { tag_sets: None, max_staleness: "
              "Some(90s), hedge: Some(HedgedReadOptions { enabled: true }) }) }");

    // The multi-line form puts each nested value on its own line, indented four spaces per level,
    // with a trailing comma after every item. Empty collections stay on one line as {}.
    EXPECT_EQ(debug_string(criteria, true), R"(ReadPreference(
    SecondaryPreferred {
        options: Some(
            ReadPreferenceOptions {
                tag_sets: Some(
                    [
                        {
                            "nodeType": "ANALYTICS",
                        },
                        {},
                    ],
                ),
                max_staleness: None,
                hedge: None,
            },
        ),
    },
))");
}

TEST(Debug, MultiLineFormIndentsNestedValues) {
    // Even a single tuple field moves onto its own line, followed by a comma.
    EXPECT_EQ(debug_string(LimitStage{5}, true), "Limit(\n    5,\n)");
    EXPECT_EQ(debug_string(SampleStage{{3}}, true),
              "Sample(\n    Sample {\n        size: 3,\n    },\n)");
    EXPECT_EQ(debug_string(FacetStage{}, true), "Facet(\n    {},\n)");

    FacetStage facet;
    facet.facets.insert("b", {LimitStage{1}});
    facet.facets.insert("a", {});
    // IndexMap keeps insertion order, so "b" prints before "a" even though it sorts later.
    EXPECT_EQ(debug_string(facet), R"(Facet({"b": [Limit(1)], "a": []}))");
    EXPECT_EQ(debug_string(facet, true), R"(Facet(
    {
        "b": [
            Limit(
                1,
            ),
        ],
        "a": [],
    },
))");

    const DocumentSchema doc{{{"a", {"Integer"}}}, {}, true, false};
    EXPECT_EQ(debug_string(doc, true), R"(Document(
    Document {
        keys: {
            "a": Atomic(
                Integer,
            ),
        },
        required: {},
        additional_properties: true,
        unstable: false,
    },
))");

    // Raw text with line breaks is indented line by line, as any nested value.
    const auto two_lines =
        common::debug_with([](common::DebugWriter& w) { w.write("first\nsecond"); });
    // Each line of the raw text receives the four-space indent, and the item's comma follows the
    // last line.
    EXPECT_EQ(debug_string(std::vector{two_lines}, true), "[\n    first\n    second,\n]");
}

struct Nest {
    int depth;
};
// A depth of n produces n copies of "N(", then "x", then n closing parentheses.
void debug_fmt(common::DebugWriter& w, const Nest& n) {
    if (n.depth == 0) {
        w.write("x");
    } else {
        w.tuple("N").field(Nest{n.depth - 1});
    }
}

// Each level adds three characters and the innermost adds one, so the length is 3 * 200000 + 1 =
// 600001. The 2 * DEPTH characters of prefix end with the last "N(" at offset 2 * DEPTH - 2, which
// is followed by "x))".
TEST(Debug, DeepNestingDoesNotOverflowTheStack) {
    constexpr int DEPTH = 200'000;
    const std::string text = debug_string(Nest{DEPTH});
    ASSERT_EQ(text.size(), DEPTH * 3 + 1);
    EXPECT_EQ(text.substr(0, 4), "N(N(");
    EXPECT_EQ(text.substr(2 * DEPTH - 2, 5), "N(x))");
}

}  // namespace
