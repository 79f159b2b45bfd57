#include "quarvel/report/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "quarvel/report/utils.hpp"

namespace report::utils {
namespace {

std::string temporary_name() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".quarvel-{:016x}.tmp", generator());
}

}  // namespace

common::Fallible<AtomicFile> AtomicFile::create(const std::filesystem::path& folder,
                                                std::string name) {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return common::err(os_error(errno));
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = temporary_name();
        int fd = ::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return AtomicFile(dir_fd, fd, std::move(temp), std::move(name));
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
      temp_name_(std::move(other.temp_name_)),
      name_(std::move(other.name_)) {}

AtomicFile::~AtomicFile() {
    discard();
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        fd_ = -1;
    }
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
        return common::err(os_error(code));
    }
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
        int code = errno;
        ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        return common::err(os_error(code));
    }
    return {};
}

common::Fallible<void> write_file(const std::filesystem::path& folder, std::string name,
                                  std::string_view content) {
    AtomicFile file = QV_TRY(AtomicFile::create(folder, std::move(name)));
    QV_TRY(file.write(content));
    return file.commit();
}

}  // namespace report::utils
