#pragma once
// Running a built program from a test: with its output captured, or on a pseudo-terminal that
// the test types into; and what the report folders then hold.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`, standard input from /dev/null, the outputs captured; `env` adds or
// replaces environment variables.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts `program` like run_program, without waiting for it; its outputs go to files in the
// sandbox. Gives the process id, or -1.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// Waits for a started program: its exit status, or 128 plus the signal that ended it.
int wait_for_program(int pid);

// Starts `program` like start_program and waits, at most 60 seconds, until the file `marker`
// exists: the program (through a preloaded library) writes it once it is where the test wants it.
// Gives the process id, or -1 when the marker never came (the program is then killed).
int start_program_until(const std::filesystem::path& marker, const std::string& program,
                        const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {});

struct TerminalOutcome {
    int status = -1;
    std::string screen;  // everything the program wrote to its terminal
};

// Runs `program` on a new pseudo-terminal (its controlling terminal, TERM=xterm). Whenever the
// screen so far ends with `prompt`, the next of `answers` is typed. Gives up after 60 seconds.
TerminalOutcome run_in_terminal(const std::string& program, const std::vector<std::string>& args,
                                std::string_view prompt, std::vector<std::string> answers);

// The regular files below a folder, relative to it, sorted.
std::vector<std::string> files_below(const std::filesystem::path& folder);

// The run date in the name of the folder's archive ("%m-%d-%Y_%H%M"); a test failure without one.
std::string archive_date(const std::filesystem::path& folder);

inline bool contains(std::string_view text, std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
}

}  // namespace quarvel_test
