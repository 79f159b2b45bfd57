// Preloaded into the built tool by the interruption test: the first schema page whose
// temporary file is flushed while QUARVEL_TEST_PAUSE_MARKER is set stops there, after writing
// that marker file, until a signal ends the process. The test then knows that a page write is in
// flight when it sends its signal.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
                // Written whole under another name first: the test reads it once it exists.
                char part[4096];
                std::snprintf(part, sizeof part, "%s.part", marker);
                const int out = ::open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (out >= 0) {
                    (void)!::write(out, path, static_cast<std::size_t>(n));
                    ::close(out);
                    ::rename(part, marker);
                }
                for (;;)
                    ::pause();
            }
        }
    }
    return real(fd);
}
