#pragma once
// What the cluster half shows on the terminal: the hidden password prompt, the spinner and the
// elapsed-time text of its closing message. All of it goes to standard error.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantusql_transition_tool::terminal {

// Asks for a password on the terminal: "{prompt}: " on standard error, the typed characters not
// shown, read from the controlling terminal. An empty entry asks again; afterwards the prompt
// line reads "{prompt}: [hidden]". Fails with "not a terminal" when standard error is no
// terminal, so a run without one ends instead of waiting for input that never comes.
common::Fallible<std::string> read_password(std::string_view prompt);

// Whether standard error is a terminal that can show the spinner.
bool stderr_is_capable_terminal();

// A progress indicator without length: one line of a tick and a message, redrawn (at most 20
// times a second) when the message changes. A hidden spinner draws nothing at all.
class Spinner {
  public:
    explicit Spinner(bool visible) : visible_(visible) {}
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;
    ~Spinner();

    // A line printed above the spinner.
    void println(std::string_view line);
    // Replaces the message; `message` is shown as it is, so data in it must be made safe first.
    void set_message(std::string message);
    // Draws the finished tick with the message and leaves the line on the terminal.
    void finish_with_message(std::string message);
    // Runs `print` (which writes whole lines to standard output) with the spinner's line cleared,
    // then draws the spinner again below what was printed.
    void suspend(const std::function<void()>& print);

  private:
    void draw(bool force);

    bool visible_;
    bool finished_ = false;
    bool drawn_ = false;
    std::size_t tick_ = 0;
    std::string message_;
    std::chrono::steady_clock::time_point last_draw_{};
};

// An elapsed time as a count and a unit, the unit being the largest of year, week, day, hour and
// minute that the time holds at least one and a half times, else second: "0 seconds",
// "1 second", "2 minutes".
std::string human_duration(std::chrono::nanoseconds elapsed);

}  // namespace vantusql_transition_tool::terminal
