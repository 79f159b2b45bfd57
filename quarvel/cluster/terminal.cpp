/*
 * Terminal helpers for the cluster run: a hidden password prompt, a test that standard error can
 * show escape sequences, a one-line progress spinner and a rounded duration text. read_password
 * opens the controlling terminal through HiddenInput, which saves the settings, turns echo off and
 * installs handlers that restore those settings before a terminating signal takes effect; its
 * destructor undoes both. The Spinner writes straight to file descriptor 2, clearing its line with
 * a carriage return and an erase-line sequence, and redraws at most once per 50 ms unless forced.
 */
#include "quarvel/cluster/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

namespace vantusql_transition_tool::terminal {
namespace {

// The first eight glyphs cycle while running; the final blank is shown once the spinner is
// finished.
constexpr std::array<std::string_view, 9> TICKS = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈", " "};
constexpr auto MIN_REDRAW = std::chrono::milliseconds(50);

common::Error last_os_error() {
    return common::Error::from_os(std::error_code(errno, std::generic_category()));
}

// Writing resumes after partial writes and after EINTR. On any other error the rest of the text is
// dropped without a report.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The terminal's settings while echo is off, so that a signal that ends the process does not
// leave the user's terminal without echo.
int g_tty_fd = -1;
termios g_saved_tty{};
// Signals whose default action ends the process.
constexpr std::array<int, 4> RESTORING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Because sa_flags is zero, the signal is blocked while this handler runs. The raise therefore
// stays pending and is delivered with the default action once the handler returns, after the
// settings are back.
extern "C" void restore_and_reraise(int signal_number) {
    if (g_tty_fd >= 0)
        ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_tty);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Echo off for the life of the object; the previous settings and signal actions come back.
class HiddenInput {
  public:
    // Each step's flag is set only after that step succeeds, so on an early error the destructor
    // undoes exactly what was done. The globals are set before the handlers are installed, and the
    // handlers before echo goes off, so no signal can arrive while echo is off without a saved
    // state to restore.
    common::Fallible<void> start() {
        HiddenInput& into = *this;
        into.fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (into.fd_ < 0)
            return common::err(last_os_error());
        if (::tcgetattr(into.fd_, &into.saved_) != 0)
            return common::err(last_os_error());
        g_saved_tty = into.saved_;
        g_tty_fd = into.fd_;
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i)
            ::sigaction(RESTORING_SIGNALS[i], &action, &into.previous_[i]);
        into.handlers_set_ = true;
        termios hidden = into.saved_;
        // Canonical mode stays on, so input arrives after Enter with line editing, but nothing is
        // echoed, including the newline.
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        hidden.c_lflag |= ICANON;
        if (::tcsetattr(into.fd_, TCSAFLUSH, &hidden) != 0)
            return common::err(last_os_error());
        into.hidden_ = true;
        return {};
    }

    HiddenInput() = default;
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    // The settings are restored before the previous handlers come back, and the global fd is
    // cleared before close, so a late signal never uses a closed descriptor.
    ~HiddenInput() {
        if (hidden_)
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        if (handlers_set_) {
            for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i)
                ::sigaction(RESTORING_SIGNALS[i], &previous_[i], nullptr);
        }
        g_tty_fd = -1;
        if (fd_ >= 0)
            ::close(fd_);
    }

    // One line without its line end; nothing at the end of input.
    common::Fallible<std::optional<std::string>> read_line() {
        // The input is read one byte at a time from the terminal fd. End of input after some bytes
        // returns them as a line; end of input with none returns nothing.
        std::string line;
        char c = 0;
        while (true) {
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The partial input is zeroed before the error is returned.
                wipe(line);
                return common::err(last_os_error());
            }
            if (n == 0) {
                if (line.empty())
                    return std::optional<std::string>();
                break;
            }
            if (c == '\n')
                break;
            line += c;
        }
        // A trailing carriage return is dropped, so a CRLF line end gives the same text as LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return std::optional<std::string>(std::move(line));
    }

    static void wipe(std::string& text) {
        // Writing through a volatile pointer keeps the zeroing from being dropped as a dead store
        // before clear.
        volatile char* p = text.data();
        for (std::size_t i = 0; i < text.size(); ++i)
            p[i] = '\0';
        text.clear();
    }

  private:
    int fd_ = -1;
    termios saved_{};
    bool hidden_ = false;
    bool handlers_set_ = false;
    std::array<struct sigaction, RESTORING_SIGNALS.size()> previous_{};
};

// Columns of the terminal on standard error, 80 when unknown.
std::size_t terminal_width() {
    winsize size{};
    // A zero column count counts as unknown.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Cuts a UTF-8 text to at most `columns` characters.
std::string_view fit(std::string_view text, std::size_t columns) {
    // Every byte that is not a continuation byte (10xxxxxx) starts a character. The cut falls
    // before the start of character columns+1: "héllo" with 2 columns gives "hé", three bytes
    // long.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == columns)
                return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

common::Fallible<std::string> read_password(std::string_view prompt) {
    // The prompt and its cleanup go to standard error, so a password is asked for only when that
    // is a terminal.
    if (::isatty(STDERR_FILENO) == 0)
        return common::err(common::Error("not a terminal"));
    HiddenInput input;
    QV_TRY(input.start());
    const std::string shown = fmt::format("{}: ", prompt);
    while (true) {
        write_all(STDERR_FILENO, shown);
        auto line = QV_TRY(input.read_line());
        if (!line) {
            write_all(STDERR_FILENO, "\n");
            return common::err(common::Error("the input ended before a password was entered"));
        }
        // Echo is off, so the cursor is still on the prompt line.
        write_all(STDERR_FILENO, "\r\x1b[2K");
        if (!line->empty()) {
            write_all(STDERR_FILENO, fmt::format("{}: [hidden]\n", prompt));
            return std::move(*line);
        }
    }
}

bool stderr_is_capable_terminal() {
    if (::isatty(STDERR_FILENO) == 0)
        return false;
    const char* term = std::getenv("TERM");
    // TERM must be set, non-empty and not "dumb".
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

Spinner::~Spinner() {
    // An unfinished spinner leaves its line as it is, on a line of its own.
    if (visible_ && drawn_ && !finished_)
        write_all(STDERR_FILENO, "\n");
}

// Does nothing when not visible. When drawn, the spinner line is cleared first and redrawn below
// the printed line.
void Spinner::println(std::string_view line) {
    if (!visible_)
        return;
    std::string text = drawn_ ? "\r\x1b[2K" : "";
    text += line;
    text += '\n';
    write_all(STDERR_FILENO, text);
    if (drawn_)
        draw(true);
}

void Spinner::set_message(std::string message) {
    // The message is stored even when the draw is throttled or not visible, and the next draw
    // shows it.
    message_ = std::move(message);
    draw(false);
}

void Spinner::finish_with_message(std::string message) {
    message_ = std::move(message);
    // Setting finished_ before drawing makes this draw use the blank tick, and it makes the
    // destructor skip its newline.
    finished_ = true;
    if (!visible_)
        return;
    draw(true);
    write_all(STDERR_FILENO, "\n");
}

void Spinner::suspend(const std::function<void()>& print) {
    const bool shown = visible_ && drawn_ && !finished_;
    if (shown)
        write_all(STDERR_FILENO, "\r\x1b[2K");
    print();
    // Both C and C++ standard output are flushed, so whatever print wrote appears before the
    // spinner line is redrawn.
    std::fflush(stdout);
    std::cout.flush();
    if (shown)
        draw(true);
}

void Spinner::draw(bool force) {
    if (!visible_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Throttling applies only once something has been drawn, so the first draw always happens.
    if (!force && drawn_ && now - last_draw_ < MIN_REDRAW)
        return;
    last_draw_ = now;
    drawn_ = true;
    std::string_view tick = finished_ ? TICKS.back() : TICKS[tick_++ % (TICKS.size() - 1)];
    const std::size_t width = terminal_width();
    // Three columns go to the leading space, the tick and the space after it. An 80-column
    // terminal leaves 77 characters for the message.
    const std::size_t room = width > 3 ? width - 3 : 0;
    write_all(STDERR_FILENO, fmt::format("\r\x1b[2K {} {}", tick, fit(message_, room)));
}

std::string human_duration(std::chrono::nanoseconds elapsed) {
    using namespace std::chrono_literals;
    struct Unit {
        std::chrono::nanoseconds length;
        std::string_view name;
    };
    static constexpr std::array<Unit, 6> UNITS = {{{365 * 24h, "year"},
                                                   {7 * 24h, "week"},
                                                   {24h, "day"},
                                                   {1h, "hour"},
                                                   {1min, "minute"},
                                                   {1s, "second"}}};
    const double seconds = std::chrono::duration<double>(elapsed).count();
    Unit unit = UNITS.back();
    // The largest unit that elapsed reaches 1.5 times of is chosen, otherwise seconds. For
    // example, 100 s clears the 90 s bar for minutes and gives round(1.67) = "2 minutes", while 45
    // s gives "45 seconds".
    for (const Unit& candidate : UNITS) {
        const double length = std::chrono::duration<double>(candidate.length).count();
        if (seconds >= 1.5 * length) {
            unit = candidate;
            break;
        }
    }
    const double count = std::round(seconds / std::chrono::duration<double>(unit.length).count());
    // Only seconds can print a count of 1 or 0 (0.4 s gives "0 seconds"), since any larger unit is
    // chosen only at 1.5 or more, which rounds to at least 2.
    return fmt::format("{} {}{}", static_cast<long long>(count), unit.name, count == 1 ? "" : "s");
}

}  // namespace vantusql_transition_tool::terminal
