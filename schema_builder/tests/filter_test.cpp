// Glob patterns, the namespace admission test and the builder's error texts.

#include <gtest/gtest.h>

#include "schema_builder/data_service.hpp"
#include "schema_builder/errors.hpp"
#include "schema_builder/glob.hpp"
#include "schema_builder/namespace_filter.hpp"
#include "schema_builder/tests/patterns.hpp"

namespace schema_builder {
namespace {

using orchestration::collection::PatternList;

using testing::patterns;

// Each case compiles its pattern and matches one name. The cases show that "*" crosses "/" and
// ".", and "?" takes one UTF-8 character even when it is two bytes. A class takes ranges, "!"
// negates it, and a "]" or "-" first in a class is literal. Matching is case-sensitive, "**"
// matches the empty name and a leading "." has no special meaning.
TEST(Glob, Matching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"sales.*", "sales.orders", true},
        {"sales.*", "sales", false},
        {"*", "a/b.c", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c",
         "a\xc3\xa9"
         "c",
         true},  // one character, two bytes
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[-a]", "-", true},
        {"Sales.*", "sales.x", false},
        {"*.orders", "db.a.orders", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"**", "", true},
        {".*", ".hidden", true},
    };
    // The pattern and the name are streamed into the failure message, so a failing case can be
    // told apart inside the loop.
    for (const Case& c : cases) {
        EXPECT_EQ(glob::Pattern::compile(c.pattern).value().matches(c.name), c.matches)
            << c.pattern << " vs " << c.name;
    }
}

// "[]" and "ab[!]" count as unclosed because a "]" right after "[" or "[!" is taken as a member of
// the class, not as its end, as the matching cases "[]]" and "[!]]" show.
TEST(Glob, UnclosedClassIsAnError) {
    for (const char* text : {"[a", "x[", "[!", "[]", "ab[!]"}) {
        auto compiled = glob::Pattern::compile(text);
        ASSERT_FALSE(compiled.ok()) << text;
    }
    // The reported position is the byte offset of the opening "[": in "ab[cd" that is 2, after "a"
    // and "b".
    auto error = glob::Pattern::compile("ab[cd").error();
    EXPECT_EQ(error.position, 2u);
    EXPECT_EQ(error.to_string(), "Pattern syntax error near position 2: unclosed character class");
    // A "." inside a class belongs to the class, so "[a.]b" compiles as a whole;
    // UnusableHalfFailsAdmission relies on this pattern splitting into an unusable half.
    EXPECT_TRUE(glob::Pattern::compile("[a.]b").ok());
}

// With empty lists, names starting with "__", collections starting with "system." and
// "__sql_schemas" are refused, while "systemx" and "mysystem.a" pass. An exclude match refuses
// even what an include admits. A "__" name is admitted only when an include pattern's half for it
// asks for the underscores explicitly, so "*.*" refuses "__internal" while "__*.*" and "[_]_*.*"
// admit it. "__sql_schemas" stays refused even under a collection half of "__*".
TEST(NamespaceFilter, Admission) {
    struct Case {
        std::initializer_list<const char*> include;
        std::initializer_list<const char*> exclude;
        const char* database;
        const char* collection;
        bool admitted;
    } cases[] = {
        {{}, {}, "app", "orders", true},
        {{}, {}, "__internal", "orders", false},
        {{}, {}, "app", "__audit", false},
        {{}, {}, "app", "system.views", false},
        {{}, {}, "app", "system.buckets.weather", false},
        {{}, {}, "app", "__sql_schemas", false},
        {{}, {}, "app", "systemx", true},
        {{}, {}, "app", "mysystem.a", true},
        {{"sales.*"}, {}, "sales", "orders", true},
        {{"sales.*"}, {}, "other", "orders", false},
        {{"*.orders"}, {"test.*"}, "shop", "orders", true},
        {{"*.orders"}, {"test.*"}, "test", "orders", false},
        {{"*.*"}, {}, "__internal", "x", false},
        {{"__*.*"}, {}, "__internal", "x", true},
        {{"[_]_*.*"}, {}, "__internal", "x", true},
        {{"[_]*.*"}, {}, "__internal", "x", false},
        {{"app.__*"}, {}, "app", "__audit", true},
        {{"app.*"}, {}, "app", "__audit", false},
        {{"__*.x", "y.__*"}, {}, "__a", "__b", false},
        {{"__*.__*"}, {}, "__a", "__b", true},
        {{"*.__*"}, {}, "app", "__sql_schemas", false},
        {{"db.a.*"}, {}, "db", "a.b", true},
        {{"Sales.*"}, {}, "sales", "x", false},
        {{"*.*"}, {"*.sys*"}, "app", "system2", false},
    };
    for (const Case& c : cases) {
        const PatternList include = patterns(c.include);
        const PatternList exclude = patterns(c.exclude);
        // The halves are derived once per include list and passed in alongside it, so one
        // derivation serves every namespace checked against that list.
        const auto parts = orchestration::collection::include_pattern_parts(include);
        auto admitted = orchestration::collection::admit_namespace(c.database, c.collection,
                                                                   include, exclude, parts);
        // Every pattern in these cases has halves that compile, so admission must succeed here;
        // only an unusable half makes admission itself fail.
        ASSERT_TRUE(admitted.ok()) << c.database << "." << c.collection;
        EXPECT_EQ(*admitted, c.admitted) << c.database << "." << c.collection;
    }
}

// The first argument is one half of a pattern and the second a name starting with "__". Per the
// cases, the result is true only when the half matches the name and each of its first two
// positions is a literal "_" or a non-negated class listing "_", such as "[]_]". "*", "?", "[!a]",
// "_*" or a lone "_" are not enough.
TEST(NamespaceFilter, UnderscoreHalves) {
    using orchestration::collection::pattern_allows_dunderscore_name;
    struct Case {
        const char* part;
        const char* name;
        bool allows;
    } cases[] = {
        {"__*", "__x", true},     {"_[_]*", "__x", true},  {"[_]_*", "__x", true},
        {"[_][_]x", "__x", true}, {"*", "__x", false},     {"_*", "__x", false},
        {"[_]*", "__x", false},   {"?_*", "__x", false},   {"[!a]*", "__x", false},
        {"", "__x", false},       {"_", "__x", false},     {"_[!_]*", "__x", false},
        {"[_][!a]", "__", false}, {"[]_]_*", "__x", true}, {"__y", "__x", false},
    };
    for (const Case& c : cases) {
        auto allows = pattern_allows_dunderscore_name(c.part, c.name);
        ASSERT_TRUE(allows.ok()) << c.part;
        EXPECT_EQ(*allows, c.allows) << c.part;
    }
    // A bracket left open at the very start of the half is reported as UnclosedBracket, while
    // "__[a", whose underscores come first, fails with the general PatternError kind.
    EXPECT_EQ(pattern_allows_dunderscore_name("[", "__x").error().kind(),
              orchestration::errors::NamespacePatternError::Kind::UnclosedBracket);
    EXPECT_EQ(pattern_allows_dunderscore_name("[a", "__x").error().kind(),
              orchestration::errors::NamespacePatternError::Kind::UnclosedBracket);
    EXPECT_EQ(pattern_allows_dunderscore_name("__[a", "__x").error().kind(),
              orchestration::errors::NamespacePatternError::Kind::PatternError);
}

// An include pattern compiles as a whole while its database half does not: a namespace whose
// name starts with "__" fails admission, although the other pattern alone would refuse it.
TEST(NamespaceFilter, UnusableHalfFailsAdmission) {
    // "*.*" alone refuses "__x", and "[a.]b" split at its dot gives the database half "[a", which
    // cannot compile.
    const PatternList include = patterns({"[a.]b", "*.*"});
    const auto parts = orchestration::collection::include_pattern_parts(include);
    auto admitted = orchestration::collection::admit_namespace("__x", "c", include, {}, parts);
    ASSERT_FALSE(admitted.ok());
    EXPECT_EQ(admitted.error().to_string(),
              "The glob::Pattern `[a` has an opening bracket (\"[\") without a closing bracket "
              "(\"]\")");
    // Names without a leading "__" never look at the halves.
    EXPECT_TRUE(orchestration::collection::admit_namespace("x", "c", include, {}, parts).ok());
}

// Each kind has its own display text. The text given to with_text is set into a fixed sentence,
// except for Other, which shows it unchanged; plain shows only the kind's name.
TEST(BuilderErrors, DisplayTexts) {
    using orchestration::errors::Error;
    EXPECT_EQ(Error::invalid_pattern_format("include_list", "abc").to_string(),
              "The `include_list` contains the following invalid pattern: `abc`. All patterns "
              "must be in `<database_pattern>.<collection_pattern>` format");
    EXPECT_EQ(Error::with_text(Error::Kind::InvalidInitialSchema, "s").to_string(),
              "Initial schema for s is not valid");
    EXPECT_EQ(Error::with_text(Error::Kind::EmptyCollection, "c").to_string(),
              "Collection c appears to be empty");
    EXPECT_EQ(Error::with_text(Error::Kind::NoTimeField, "c").to_string(),
              "No timeField specified for timeseries collection 'c'");
    EXPECT_EQ(Error::plain(Error::Kind::NoIdInSample).to_string(), "NoIdInSample");
    EXPECT_EQ(Error::with_text(Error::Kind::Other, "x y").to_string(), "x y");
    const auto driver = vantudb::error::Error::invalid_argument("bad");
    // A data-service error is the driver error's own text behind a fixed prefix.
    EXPECT_EQ(Error::data_service(driver).to_string(),
              "Error in DataService: " + driver.to_string());
}

}  // namespace
}  // namespace schema_builder

namespace schema_builder {
namespace {

using library::data_service::CollectionInfo;
using library::data_service::CollectionType;

// CollectionInfo::read turns one listCollections entry into a typed record, or gives nothing when
// the entry cannot be used.
TEST(CollectionListing, EntriesReadOrSkipped) {
    using D = bson::Document;
    const D view{{"name", "v"},
                 {"type", "view"},
                 {"options", D{{"viewOn", "c"}, {"pipeline", bson::Array{D{{"$match", D{}}}}}}}};
    auto read = CollectionInfo::read(view);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->collection_type, CollectionType::View);
    EXPECT_EQ(read->options.view_on, "c");
    EXPECT_EQ(read->options.pipeline.size(), 1u);

    // Fields other than "options", here "info", are ignored, and a missing "options" reads as
    // empty options.
    read = CollectionInfo::read(D{{"name", "c"}, {"type", "collection"}, {"info", D{{"x", 1}}}});
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->options.view_on.empty());
    EXPECT_TRUE(read->options.pipeline.empty());
    EXPECT_FALSE(read->options.timeseries.has_value());

    // A null metaField reads as an absent meta field rather than rejecting the entry.
    read = CollectionInfo::read(
        D{{"name", "t"},
          {"type", "timeseries"},
          {"options", D{{"timeseries", D{{"timeField", "at"}, {"metaField", bson::Value()}}}}}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->options.timeseries->time_field, "at");
    EXPECT_FALSE(read->options.timeseries->meta_field.has_value());
    // A null "timeseries" reads as absent too; a null anywhere else is a value of the wrong type.
    read = CollectionInfo::read(
        D{{"name", "c"}, {"type", "collection"}, {"options", D{{"timeseries", bson::Value()}}}});
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->options.timeseries.has_value());

    // Each of these entries is skipped: one with no name or no type, one with an unknown or
    // non-string type, a view whose viewOn or pipeline has the wrong type or is null, one with
    // null options, and a timeseries with no timeField.
    const D skipped[] = {
        D{{"type", "collection"}},
        D{{"name", "x"}},
        D{{"name", "x"}, {"type", "table"}},
        D{{"name", "x"}, {"type", D{}}},
        D{{"name", "x"}, {"type", "view"}, {"options", D{{"viewOn", 3}}}},
        D{{"name", "x"}, {"type", "view"}, {"options", D{{"pipeline", bson::Array{1}}}}},
        D{{"name", "x"}, {"type", "view"}, {"options", bson::Value()}},
        D{{"name", "x"}, {"type", "view"}, {"options", D{{"viewOn", bson::Value()}}}},
        D{{"name", "x"}, {"type", "view"}, {"options", D{{"pipeline", bson::Value()}}}},
        D{{"name", "x"},
          {"type", "timeseries"},
          {"options", D{{"timeseries", D{{"metaField", "m"}}}}}},
    };
    for (const D& entry : skipped) {
        EXPECT_FALSE(CollectionInfo::read(entry).has_value());
    }

    // The command must have exactly two fields in this order: "listCollections" first as the
    // command name with a double value, then a boolean "authorizedCollections".
    const D command = library::data_service::list_collections_command();
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command.begin()->key, "listCollections");
    EXPECT_EQ(command.begin()->value.type(), bson::ElementType::Double);
    EXPECT_EQ((command.begin() + 1)->key, "authorizedCollections");
    EXPECT_EQ((command.begin() + 1)->value.type(), bson::ElementType::Boolean);
}

}  // namespace
}  // namespace schema_builder
