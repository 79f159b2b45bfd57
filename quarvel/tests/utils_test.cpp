/*
 * Tests the report helpers against a sandbox directory: directory and planned-directory checks,
 * filename sanitizing, spreadsheet formula neutralizing, terminal escaping and atomic file
 * replacement. Every relative path in these tests is read from the sandbox, which the first test
 * expects to equal the allowed root.
 */
#include "quarvel/report/utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/report/atomic_file.hpp"
#include "quarvel/tests/sandbox.hpp"

namespace report::utils {
namespace {
namespace fs = std::filesystem;
using quarvel_test::read_text;
using quarvel_test::sandbox;
using quarvel_test::write_text;

// Collapses a result to "ok" or its error's report text, so each expectation compares one string.
std::string error_of(const common::Fallible<fs::path>& result) {
    return result ? std::string("ok") : result.error().report();
}

TEST(Utils, AllowedRootIsTheCanonicalStartDirectory) {
    ASSERT_TRUE(ALLOW_ROOT());
    EXPECT_EQ(*ALLOW_ROOT(), sandbox());
}

TEST(Utils, ValidateDirectoryPath) {
    fs::create_directories(sandbox() / "out" / "inner");
    // A sibling of the sandbox whose name starts with the sandbox's own name, used for the prefix
    // case below.
    fs::create_directories(sandbox().parent_path() / (sandbox().filename().string() + "side"));
    // A link inside the sandbox that points at the temp directory, so a path that looks inside
    // resolves outside.
    fs::create_directory_symlink(fs::temp_directory_path(), sandbox() / "out" / "escape");

    // Accepted paths come back as written, not canonicalized: "out/inner/.." is returned
    // unchanged.
    EXPECT_EQ(validate_directory_path(".").value(), fs::path("."));
    EXPECT_EQ(validate_directory_path(sandbox()).value(), sandbox());
    EXPECT_EQ(validate_directory_path("out/inner/..").value(), fs::path("out/inner/.."));

    // The link is resolved before the containment check, so "out/escape" lands in the temp
    // directory and is refused.
    EXPECT_EQ(error_of(validate_directory_path("out/escape")),
              "\"out/escape\" is outside of allowed directory");
    EXPECT_EQ(error_of(validate_directory_path("..")), "\"..\" is outside of allowed directory");
    // A sibling whose name begins with the root's name is not below it.
    const fs::path sibling = "../" + sandbox().filename().string() + "side";
    EXPECT_EQ(error_of(validate_directory_path(sibling)),
              fmt::format("\"{}\" is outside of allowed directory", sibling.string()));
    // The newline in the bad path shows as an escaped \n in the message.
    EXPECT_EQ(error_of(validate_directory_path("missing\n")),
              "Failed to canonicalize path \"missing\\n\": No such file or directory");
}

TEST(Utils, PlannedDirectoriesAreCheckedBeforeTheyExist) {
    fs::create_directories(sandbox() / "planned");
    fs::create_directory_symlink(fs::temp_directory_path(), sandbox() / "planned" / "link");
    // Planned paths need not exist: "planned/new/../../x" resolves to sandbox/x and passes, while
    // one more ".." climbs above the sandbox.
    EXPECT_EQ(error_of(validate_planned_directory("planned/new/deeper")), "ok");
    EXPECT_EQ(error_of(validate_planned_directory("planned/new/../../x")), "ok");
    EXPECT_EQ(error_of(validate_planned_directory("planned/new/../../../x")),
              "\"planned/new/../../../x\" is outside of allowed directory");
    // An existing link on the way is still followed, so a planned path under it is judged by where
    // the link points.
    EXPECT_EQ(error_of(validate_planned_directory("planned/link/new")),
              "\"planned/link/new\" is outside of allowed directory");
    // Validation creates nothing on disk.
    EXPECT_FALSE(fs::exists(sandbox() / "planned" / "new"));
}

TEST(Utils, SanitizeFilename) {
    struct Case {
        std::string name;
        std::string expected;  // the cleaned name, or the error message
    };
    // Path separators and control characters are stripped, including two-byte C1 controls, while
    // the no-break space and accented letters survive. "/etc" is refused as absolute before
    // stripping could turn it into "etc". Any "..", even inside "a..b", is refused, and names that
    // strip to nothing are errors.
    const Case cases[] = {
        {"sales", "sales"},
        {"a/b\\c", "abc"},
        {"tab\there\x7f", "tabhere"},
        {"c1\xc2\x85\xc2\x9f-kept\xc2\xa0", "c1-kept\xc2\xa0"},
        {"r\xc3\xa9sum\xc3\xa9 v1.2", "r\xc3\xa9sum\xc3\xa9 v1.2"},
        {"", "Invalid filename: empty input"},
        {"/etc", "Invalid filename: absolute paths not allowed"},
        {"a..b", "Invalid filename: path traversal '..' not allowed"},
        {"\n", "Invalid filename: contains only invalid characters"},
        {"\\\x01", "Invalid filename: contains only invalid characters"},
    };
    for (const Case& c : cases) {
        auto result = sanitize_filename(c.name);
        // One column holds either the cleaned name or the error report, so both outcomes share one
        // comparison.
        EXPECT_EQ(result ? *result : result.error().report(), c.expected) << c.name;
    }
}

TEST(Utils, NeutralizeFormula) {
    // A tab is prefixed when the first character is =, +, -, @, tab or carriage return. A leading
    // space, a trailing minus and the empty string are left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"=1+1", "\t=1+1"}, {"+1", "\t+1"},       {"-3", "\t-3"}, {"@SUM(A1)", "\t@SUM(A1)"},
        {"\tx", "\t\tx"},   {"\rx", "\t\rx"},     {"3-", "3-"},   {" =1", " =1"},
        {"", ""},           {"SELECT", "SELECT"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(neutralize_formula(in), out) << in;
}

TEST(Utils, TerminalTextEscapesControlCharacters) {
    EXPECT_EQ(terminal_text("db\x1b[31m\n\xc2\x9b\x7f"), "db\\u{1b}[31m\\n\\u{9b}\\u{7f}");
    // The stray byte 0xff, which is not valid UTF-8, becomes the replacement character's three
    // bytes.
    EXPECT_EQ(terminal_text("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
}

TEST(AtomicFile, ReplacesTheFinalNameOnlyWhenComplete) {
    const fs::path dir = sandbox() / "atomic";
    fs::create_directories(dir);
    write_text(dir / "page.html", "old");
    {
        // The file is written under a temporary name in dir; the final name keeps its old content
        // until a commit.
        auto file = AtomicFile::create(dir, "page.html");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new"));
        EXPECT_EQ(read_text(dir / "page.html"), "old");
        // Dropped without commit: the temporary file goes, the old page stays.
    }
    EXPECT_EQ(read_text(dir / "page.html"), "old");
    // Only page.html remains, so the uncommitted temporary file was removed on destruction.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A symbolic link at the final name is replaced, not written through.
    write_text(sandbox() / "target.txt", "target");
    fs::create_symlink(sandbox() / "target.txt", dir / "link.html");
    // The link at the final name is swapped for a regular file, and the file it pointed to keeps
    // its text.
    ASSERT_TRUE(write_file(dir, "link.html", "report"));
    EXPECT_FALSE(fs::is_symlink(dir / "link.html"));
    EXPECT_EQ(read_text(dir / "link.html"), "report");
    EXPECT_EQ(read_text(sandbox() / "target.txt"), "target");

    // A missing directory makes the write fail instead of creating it.
    EXPECT_FALSE(write_file(sandbox() / "no-such-folder", "x", "y"));
}

}  // namespace
}  // namespace report::utils
