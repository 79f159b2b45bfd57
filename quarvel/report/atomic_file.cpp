#include "quarvel/report/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "quarvel/report/utils.hpp"

namespace report::utils {
namespace {

std::string temporary_name() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".quarvel-{:016x}.tmp", generator());
}

// The temporary files of the writes in flight, which a signal that ends the run removes. The
// handler reads only these slots: a slot holds its folder's descriptor while its name is valid.
constexpr int FREE = -1;
constexpr int CLAIMED = -2;
struct InFlight {
    std::atomic<int> dir_fd{FREE};
    char name[32] = {};
};
constexpr std::size_t IN_FLIGHT_SLOTS = 16;
InFlight g_in_flight[IN_FLIGHT_SLOTS];

constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_in_flight_and_reraise(int signal_number) {
    for (InFlight& slot : g_in_flight) {
        const int dir_fd = slot.dir_fd.load(std::memory_order_acquire);
        if (dir_fd >= 0)
            ::unlinkat(dir_fd, slot.name, 0);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Installed once, before the first temporary file exists; a signal the process ignores (a run
// started with nohup) stays ignored.
void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal_number : ENDING_SIGNALS) {
            struct sigaction previous {};
            if (::sigaction(signal_number, nullptr, &previous) != 0 ||
                previous.sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = remove_in_flight_and_reraise;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal_number, &action, nullptr);
        }
    });
}

// The slot of a temporary file, or nothing when all are taken (the file is then only removed
// by the write itself).
InFlight* register_in_flight(int dir_fd, const std::string& name) {
    if (name.size() >= sizeof(InFlight::name))
        return nullptr;
    for (InFlight& slot : g_in_flight) {
        int expected = FREE;
        if (slot.dir_fd.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) {
            std::memcpy(slot.name, name.c_str(), name.size() + 1);
            slot.dir_fd.store(dir_fd, std::memory_order_release);
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

void AtomicFile::unregister() {
    if (slot_ != nullptr) {
        static_cast<InFlight*>(slot_)->dir_fd.store(FREE, std::memory_order_release);
        slot_ = nullptr;
    }
}

common::Fallible<AtomicFile> AtomicFile::create(const std::filesystem::path& folder,
                                                std::string name) {
    install_signal_handlers();
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return common::err(os_error(errno));
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = temporary_name();
        int fd = ::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            void* slot = register_in_flight(dir_fd, temp);
            return AtomicFile(dir_fd, fd, std::move(temp), std::move(name), slot);
        }
        if (errno != EEXIST) {
            int code = errno;
            ::close(dir_fd);
            return common::err(os_error(code));
        }
    }
    ::close(dir_fd);
    return common::err(os_error(EEXIST));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      synced_(other.synced_),
      written_(other.written_),
      handed_to_disk_(other.handed_to_disk_),
      temp_name_(std::move(other.temp_name_)),
      name_(std::move(other.name_)),
      slot_(std::exchange(other.slot_, nullptr)) {}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        fd_ = -1;
    }
    // Before the folder's descriptor is closed, so that the handler never uses a reused one.
    unregister();
    if (dir_fd_ >= 0) {
        ::close(dir_fd_);
        dir_fd_ = -1;
    }
}

common::Fallible<void> AtomicFile::write(std::string_view data) {
    synced_ = false;
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return common::err(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    // The disk gets each megabyte as soon as it is written, so that the flush at the end waits
    // for the last one only. A failure here shows again when the file is flushed.
    if (written_ - handed_to_disk_ >= WRITEBACK_STEP) {
        ::sync_file_range(fd_, static_cast<off_t>(handed_to_disk_),
                          static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
    return {};
}

common::Fallible<void> AtomicFile::sync() {
    if (::fsync(fd_) != 0)
        return common::err(os_error(errno));
    synced_ = true;
    return {};
}

common::Fallible<void> AtomicFile::commit() {
    if (!synced_)
        QV_TRY(sync());
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        unregister();
        return common::err(os_error(code));
    }
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
        int code = errno;
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        unregister();
        return common::err(os_error(code));
    }
    unregister();
    return {};
}

common::Fallible<void> write_file(const std::filesystem::path& folder, std::string name,
                                  std::string_view content) {
    AtomicFile file = QV_TRY(AtomicFile::create(folder, std::move(name)));
    QV_TRY(file.write(content));
    return file.commit();
}

}  // namespace report::utils
