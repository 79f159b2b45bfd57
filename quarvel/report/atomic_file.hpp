#pragma once
// Report files are written under a temporary name in their folder and renamed into place once
// complete, so a failed run never leaves a partial page or archive under the report's name, and a
// symbolic link planted at the final name is replaced, never followed. A run ended by a signal
// (Ctrl-C, a hang-up) removes the temporary files of the writes in flight.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace report::utils {

class AtomicFile {
  public:
    // Creates the temporary file in `folder`; the final name is `name` in that folder.
    static common::Fallible<AtomicFile> create(const std::filesystem::path& folder,
                                               std::string name);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile();

    common::Fallible<void> write(std::string_view data);

    // Flushes what is written to disk, so that a commit that follows has only the rename left.
    common::Fallible<void> sync();

    // Flushes the file and renames it to its final name.
    common::Fallible<void> commit();

  private:
    AtomicFile(int dir_fd, int fd, std::string temp_name, std::string name, void* slot)
        : dir_fd_(dir_fd),
          fd_(fd),
          temp_name_(std::move(temp_name)),
          name_(std::move(name)),
          slot_(slot) {}

    void discard();
    // The temporary file is no longer the signal handler's to remove.
    void unregister();

    int dir_fd_ = -1;
    int fd_ = -1;
    static constexpr std::uint64_t WRITEBACK_STEP = 1 << 20;

    bool synced_ = false;  // nothing written since the last flush to disk
    std::uint64_t written_ = 0;
    std::uint64_t handed_to_disk_ = 0;  // the bytes before this are being written back
    std::string temp_name_;
    std::string name_;
    void* slot_ = nullptr;  // where the signal handler finds the temporary file
};

// Writes the whole content as the file `name` in `folder`.
common::Fallible<void> write_file(const std::filesystem::path& folder, std::string name,
                                  std::string_view content);

}  // namespace report::utils
