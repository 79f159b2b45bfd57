// Preloaded into the built tool by the interruption tests, to hold it where the test's signal
// must land:
// - QUARVEL_TEST_PAUSE_MARKER: the first schema page whose temporary file is flushed stops there,
//   after writing that marker file, until a signal ends the process;
// - QUARVEL_TEST_PAUSE_IN_CREATION: the first temporary file created in a "log_analysis" folder
//   is held just after it appeared, with that marker file written, until "<marker>.go" exists.
// The test then knows where the run is when it sends its signal.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Writes `text` whole under another name first, then renames it to `marker`: the test reads it
// once it exists.
void write_marker(const char* marker, const char* text, std::size_t size) {
    char part[4096];
    std::snprintf(part, sizeof part, "%s.part", marker);
    const int out = ::open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        (void)!::write(out, text, size);
        ::close(out);
        ::rename(part, marker);
    }
}

using OpenAt = int (*)(int, const char*, int, ...);

int held_openat(OpenAt real, int dir_fd, const char* name, int flags, mode_t mode) {
    const int fd = real(dir_fd, name, flags, mode);
    static std::atomic<bool> held{false};
    const char* marker = std::getenv("QUARVEL_TEST_PAUSE_IN_CREATION");
    if (fd < 0 || marker == nullptr || std::strncmp(name, ".quarvel-", 9) != 0)
        return fd;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return fd;
    path[n] = '\0';
    const std::size_t length = static_cast<std::size_t>(n);
    if (length < 13 || std::strcmp(path + length - 13, "/log_analysis") != 0 || held.exchange(true))
        return fd;
    char created[8192];
    const int size = std::snprintf(created, sizeof created, "%s/%s", path, name);
    write_marker(marker, created, static_cast<std::size_t>(size));
    char go[4096];
    std::snprintf(go, sizeof go, "%s.go", marker);
    while (::access(go, F_OK) != 0) {
        const timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
    return fd;
}

}  // namespace

extern "C" int openat(int dir_fd, const char* name, int flags, ...) {
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return held_openat(real, dir_fd, name, flags, mode);
}

// The same function where files are 64-bit throughout, which some callers name.
extern "C" int openat64(int dir_fd, const char* name, int flags, ...)
    __attribute__((alias("openat")));

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (const char* marker = std::getenv("QUARVEL_TEST_PAUSE_MARKER")) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char path[4096];
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            if (std::strstr(path, "/schema_analysis/.quarvel-") != nullptr) {
                write_marker(marker, path, static_cast<std::size_t>(n));
                for (;;)
                    ::pause();
            }
        }
    }
    return real(fd);
}
