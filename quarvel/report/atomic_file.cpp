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
// handler reads only these slots. A slot's name is complete before it is marked CREATING, and the
// name is registered before the file exists: a file is never on disk unregistered.
constexpr int FREE = 0;
constexpr int CLAIMED = 1;     // the name is being written
constexpr int CREATING = 2;    // the file may be being created: the handler waits for the outcome
constexpr int REGISTERED = 3;  // the file exists and is the handler's to remove
struct InFlight {
    std::atomic<int> state{FREE};
    int dir_fd = -1;
    char name[32] = {};
};
constexpr std::size_t IN_FLIGHT_SLOTS = 16;
InFlight g_in_flight[IN_FLIGHT_SLOTS];
// Set by the handler before it scans the slots; a creation that sees it creates nothing.
std::atomic<bool> g_ending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_in_flight_and_reraise(int signal_number) {
    // Sequentially consistent with the creation's own store and load: either the creation sees
    // the flag and creates nothing, or this scan sees the slot as CREATING and waits. A thread
    // that is creating blocks these signals meanwhile, so the wait is never for this thread.
    g_ending.store(true, std::memory_order_seq_cst);
    for (InFlight& slot : g_in_flight) {
        int state = slot.state.load(std::memory_order_seq_cst);
        while (state == CREATING)
            state = slot.state.load(std::memory_order_seq_cst);
        if (state == REGISTERED)
            ::unlinkat(slot.dir_fd, slot.name, 0);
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

// The ending signals held back from this thread for the life of the object: a handler that ran
// on a thread in the middle of creating a file would wait for that thread forever.
class EndingSignalsBlocked {
  public:
    EndingSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : ENDING_SIGNALS)
            sigaddset(&blocked, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;
    ~EndingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// A free slot, claimed; nothing when all are taken (the file is then only removed by the write
// itself).
InFlight* claim_slot() {
    for (InFlight& slot : g_in_flight) {
        int expected = FREE;
        if (slot.state.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire))
            return &slot;
    }
    return nullptr;
}

// Creates the file `name` in the folder, registered in `slot` (when there is one) from before it
// exists. Gives the descriptor, or -1 with errno set; ECANCELED once a signal is ending the run.
int create_registered(InFlight* slot, int dir_fd, const std::string& name) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (slot == nullptr)
        return ::openat(dir_fd, name.c_str(), FLAGS, 0666);
    EndingSignalsBlocked blocked;
    slot->dir_fd = dir_fd;
    std::memcpy(slot->name, name.c_str(), name.size() + 1);
    slot->state.store(CREATING, std::memory_order_seq_cst);
    if (g_ending.load(std::memory_order_seq_cst)) {
        slot->state.store(CLAIMED, std::memory_order_release);
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::openat(dir_fd, name.c_str(), FLAGS, 0666);
    const int code = errno;
    slot->state.store(fd >= 0 ? REGISTERED : CLAIMED, std::memory_order_release);
    errno = code;
    return fd;
}

}  // namespace

void AtomicFile::unregister() {
    if (slot_ != nullptr) {
        static_cast<InFlight*>(slot_)->state.store(FREE, std::memory_order_release);
        slot_ = nullptr;
    }
}

common::Fallible<AtomicFile> AtomicFile::create(const std::filesystem::path& folder,
                                                std::string name) {
    install_signal_handlers();
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return common::err(os_error(errno));
    static_assert(sizeof ".quarvel-0123456789abcdef.tmp" <= sizeof(InFlight::name));
    InFlight* slot = claim_slot();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = temporary_name();
        const int fd = create_registered(slot, dir_fd, temp);
        if (fd >= 0)
            return AtomicFile(dir_fd, fd, std::move(temp), std::move(name), slot);
        if (errno != EEXIST) {
            const int code = errno;
            if (slot != nullptr)
                slot->state.store(FREE, std::memory_order_release);
            ::close(dir_fd);
            return common::err(os_error(code));
        }
    }
    if (slot != nullptr)
        slot->state.store(FREE, std::memory_order_release);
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
