/*
 * Launches a built program for the tests and inspects what it left behind. start_program builds
 * argv and an environment from the parent's own with overrides, then spawns the program with
 * standard input from /dev/null and standard output and error sent to two fixed files in the
 * sandbox. wait_for_program reaps it, run_program chains the two and reads both files back, and
 * start_program_until polls for a marker file in between. Every run truncates the same two files,
 * so a run's output must be read before the next run starts. run_in_terminal instead forks onto a
 * pseudo-terminal and types answers whenever the screen ends with the prompt.
 */
#include "quarvel/tests/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include "quarvel/tests/sandbox.hpp"

// The parent's own environment, which each child receives with the requested overrides applied.
extern char** environ;

namespace quarvel_test {
namespace fs = std::filesystem;

namespace {

// Keeps each parent entry whose name (the text before the first '=', or the whole entry without
// one) is not overridden, then appends every override; e.g. parent {TERM=dumb, PATH=/bin} with
// {{"TERM","xterm"}} gives {PATH=/bin, TERM=xterm}.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced)
            out.push_back(entry);
    }
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

// Builds the null-terminated pointer array that exec-style calls expect; the pointers point into
// `texts`, which must stay alive and unmodified until the spawn or exec has used them.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Follows the shell convention: a normal exit gives its code, and a death by signal gives 128 plus
// the signal number, e.g. SIGKILL (9) gives 137.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Computed once, on first use, from the fixed sandbox root, so every run writes to the same file.
const fs::path& stdout_file() {
    static const fs::path path = sandbox() / "stdout.txt";
    return path;
}

const fs::path& stderr_file() {
    static const fs::path path = sandbox() / "stderr.txt";
    return path;
}

}  // namespace

// The file actions run in the child before the exec, replacing descriptors 0, 1 and 2.
// posix_spawnp searches PATH when `program` has no slash. A failed spawn gives -1 rather than an
// error code.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char*> envp = pointers(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// A negative pid gives -1 without waiting, so a failed start_program can be passed straight in.
int wait_for_program(int pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return exit_status(status);
}

// Polls every 20 ms for at most 60 s. Existence is checked once more after the loop, so a marker
// that appears at the deadline still counts. On timeout the child is killed and reaped, so no
// zombie is left behind.
int start_program_until(const fs::path& marker, const std::string& program,
                        const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
    const int pid = start_program(program, args, env);
    if (pid < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(marker))
        return pid;
    ::kill(pid, SIGKILL);
    wait_for_program(pid);
    return -1;
}

// The captured files are read even when the start failed; status is then -1.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    Outcome outcome;
    outcome.status = wait_for_program(start_program(program, args, env));
    outcome.out = read_text(stdout_file());
    outcome.err = read_text(stderr_file());
    return outcome;
}

// The child uses execve, which does no PATH search, so `program` must be a path. A failed exec
// ends the child with 127. The parent reads the terminal until it closes or 60 s pass. Answers
// beyond answers.size() are never typed, and later prompts go unanswered.
TerminalOutcome run_in_terminal(const std::string& program, const std::vector<std::string>& args,
                                std::string_view prompt, std::vector<std::string> answers) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text = environment_with({{"TERM", "xterm"}});
    std::vector<char*> envp = pointers(env_text);

    TerminalOutcome outcome;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return outcome;
    }
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::size_t answered = 0;
    std::size_t prompt_seen_at = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // The 200 ms timeout lets the deadline be rechecked even when the program writes nothing.
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the program and its children closed the terminal
        outcome.screen.append(buffer, static_cast<std::size_t>(n));
        // Checked only right after new output arrived, against the whole screen so far, so a
        // prompt split across two reads still matches.
        if (answered < answers.size() && outcome.screen.size() > prompt_seen_at &&
            std::string_view(outcome.screen).ends_with(prompt)) {
            prompt_seen_at = outcome.screen.size();
            const std::string typed = answers[answered++] + "\n";
            (void)!::write(master, typed.data(), typed.size());
        }
    }
    ::kill(pid, SIGKILL);  // a no-op once it has ended
    // A program killed at the deadline reports 128 + 9 here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    outcome.status = exit_status(status);
    return outcome;
}

// Throws if `folder` cannot be listed. Sorting makes the result comparable regardless of directory
// order.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// regex_match needs the whole filename to match. The first match in directory order wins, and that
// order is unspecified when several archives exist. Without a match, the test gets a non-fatal
// failure and an empty string.
std::string archive_date(const fs::path& folder) {
    const std::regex name(R"(Cirro_SQL_Zazozured_(\d\d-\d\d-\d{4}_\d{4})\.zip)");
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name))
            return m[1];
    }
    ADD_FAILURE() << "no archive in " << folder;
    return "";
}

}  // namespace quarvel_test
