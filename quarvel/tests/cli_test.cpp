#include "quarvel/cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantusql_transition_tool::cli {
namespace {

std::variant<Cli, Exit> parse_args(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/quarvel");
    return parse(args);
}

TEST(CommandLine, FillsTheRecord) {
    struct Case {
        std::vector<std::string> args;
        Cli expected;
    };
    const Case cases[] = {
        {{"-i", "logs", "-o", "out"}, {.input = "logs", .output = "out"}},
        {{"--input=logs", "--output", "out"}, {.input = "logs", .output = "out"}},
        {{"-ilogs", "-o=out"}, {.input = "logs", .output = "out"}},
        {{"--uri", "vantudb://h", "-u", "ann"}, {.uri = "vantudb://h", .username = "ann"}},
        {{"--uri", ""}, {.uri = ""}},
        {{"--quiet"}, {.quiet = true}},
        {{"-i", "-"}, {.input = "-"}},
        {{"--resolver", "quad9"}, {.resolver = Resolver::Quad9}},
        {{"--resolver=cloudflare"}, {.resolver = Resolver::Cloudflare}},
        {{"--include", "a.*", "--include", "b.c,d"},
         {.include = std::vector<std::string>{"a.*", "b.c,d"}}},
        {{"--exclude", "x.*"}, {.exclude = std::vector<std::string>{"x.*"}}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_args(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed))
            << c.args.front() << ": " << std::get<Exit>(parsed).text;
        EXPECT_EQ(std::get<Cli>(parsed), c.expected) << c.args.front();
    }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "error: unexpected argument '--bogus' found\n\nUsage: quarvel [OPTIONS]\n\n"},
        {{"-x"}, "error: unexpected argument '-x' found"},
        {{"logs"}, "error: unexpected argument 'logs' found"},
        {{"--", "-i"}, "error: unexpected argument '-i' found"},
        {{"-i", "a", "--input", "b"},
         "error: the argument '--input <INPUT>' cannot be used multiple times"},
        {{"--quiet", "--quiet"}, "error: the argument '--quiet' cannot be used multiple times"},
        {{"--quiet=yes"},
         "error: unexpected value 'yes' for '--quiet' found; no more were expected"},
        {{"-i"}, "error: a value is required for '--input <INPUT>' but none was supplied\n\n"},
        // An option never takes another option as its value.
        {{"-i", "--quiet"},
         "error: a value is required for '--input <INPUT>' but none was supplied"},
        {{"--resolver", "Google"},
         "error: invalid value 'Google' for '--resolver <RESOLVER>'\n  [possible values: "
         "cloudflare, "
         "google, quad9]\n\n"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_args(c.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed)) << c.args.front();
        const Exit& exit = std::get<Exit>(parsed);
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.to_stderr);
        EXPECT_TRUE(exit.text.starts_with(c.message)) << exit.text;
        EXPECT_TRUE(exit.text.ends_with(
            "\n\nUsage: quarvel [OPTIONS]\n\nFor more information, try '--help'.\n"))
            << exit.text;
    }
}

TEST(CommandLine, NoArgumentsPrintTheHelpOnStandardError) {
    auto parsed = parse(std::vector<std::string>{"./bin/quarvel-dev"});
    const Exit& exit = std::get<Exit>(parsed);
    EXPECT_EQ(exit, (Exit{help_text("quarvel-dev", false), true, 2}));
    EXPECT_TRUE(exit.text.starts_with("Usage: quarvel-dev [OPTIONS]\n\nOptions:\n"));
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    EXPECT_EQ(std::get<Exit>(parse_args({"-V"})), (Exit{"quarvel 1.1.3\n", false, 0}));
    EXPECT_EQ(std::get<Exit>(parse_args({"--version"})), (Exit{"quarvel 1.1.3\n", false, 0}));
    EXPECT_EQ(std::get<Exit>(parse_args({"-h"})), (Exit{help_text("quarvel", false), false, 0}));
    EXPECT_EQ(std::get<Exit>(parse_args({"--help"})), (Exit{help_text("quarvel", true), false, 0}));
    // Help wins over what follows it, as the options are read in order.
    EXPECT_EQ(std::get<Exit>(parse_args({"-h", "--bogus"})).status, 0);
}

// The help as one line with single blanks: wrapping and alignment only add line breaks and blanks.
std::string unwrapped(const std::string& help) {
    std::string out;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        for (char c : ' ' + line) {
            if (c != ' ' || out.empty() || out.back() != ' ')
                out += c;
        }
    }
    return out;
}

TEST(CommandLine, HelpListsEveryOptionWithItsTexts) {
    const std::string short_help = help_text("quarvel", false);
    const std::string long_help = help_text("quarvel", true);
    for (const std::string& help : {short_help, long_help}) {
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 100u) << line;
    }
    EXPECT_NE(short_help.find("\n  -i, --input <INPUT>        Sets the input file"),
              std::string::npos)
        << short_help;
    EXPECT_NE(short_help.find("\n      --uri <URI>            The Cirro cluster URI"),
              std::string::npos);
    const std::string short_text = unwrapped(short_help);
    for (const char* fragment : {
             "-o, --output <OUTPUT> Sets the output directory (optional). If not specified, the "
             "current directory is used",
             "-u, --username <USERNAME> Username for authentication (optional). This is required "
             "if the username and password is not provided in the URI",
             "--quiet Enables quiet mode for less output",
             "--resolver <RESOLVER> The specified resolver (optional) [possible values: "
             "cloudflare, google, quad9]",
             "--include <INCLUDE> A list of namespaces to include (optional). If not provided, all "
             "namespaces are included. Glob syntax is supported --exclude",
             "--exclude <EXCLUDE> A list of namespaces to exclude. If not provided, no namespaces "
             "are excluded -h",
             "-h, --help Print help (see more with '--help')",
             "-V, --version Print version",
         }) {
        EXPECT_NE(short_text.find(fragment), std::string::npos) << fragment;
    }
    const std::string long_text = unwrapped(long_help);
    for (const char* fragment : {
             "Glob syntax is supported. Example: `--include \"test.*\"`",
             "no namespaces are excluded. Example: `--exclude \"customerdb.*\" --exclude "
             "\"senstivedb.*\"`",
             "The specified resolver (optional) [possible values: cloudflare, google, quad9]",
             "Print help (see a summary with '-h')",
         }) {
        EXPECT_NE(long_text.find(fragment), std::string::npos) << fragment;
    }
    EXPECT_NE(long_help.find("\n      --include <INCLUDE>\n          A list of namespaces"),
              std::string::npos);
}

}  // namespace
}  // namespace vantusql_transition_tool::cli
