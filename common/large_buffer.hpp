#pragma once
// common::LargeBuffer: working memory of a megabyte or more, mapped straight from the system and
// backed by large pages where the system offers them on request.
//
// A process touches fresh memory one page at a time, and on some machines (virtual ones above
// all) each first touch of a small page costs tens of microseconds, taken one at a time across
// all threads of the process. A large page maps two megabytes in one such step. Buffers that are
// filled again and again (file reads) or grow to many megabytes (text arenas) use this; small
// and short-lived allocations stay with the ordinary allocator.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

class LargeBuffer {
  public:
    LargeBuffer() = default;
    // At least `size` bytes, not cleared by this call; throws std::bad_alloc when the system has
    // no memory for it.
    explicit LargeBuffer(std::size_t size);
    LargeBuffer(LargeBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    LargeBuffer& operator=(LargeBuffer&& other) noexcept {
        LargeBuffer(std::move(other)).swap(*this);
        return *this;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer();

    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

    void swap(LargeBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// While one lives, the C library's allocator grows its heaps in large steps, so that a thread that
// asks for large pages on its heap (below) gets them; the usual steps come back when it ends, so
// that heaps which grow later keep no more free memory than usual.
class LargeHeapSteps {
  public:
    LargeHeapSteps();
    LargeHeapSteps(const LargeHeapSteps&) = delete;
    LargeHeapSteps& operator=(const LargeHeapSteps&) = delete;
    ~LargeHeapSteps();
};

// Asks for large pages on the heap that the C library's allocator keeps for the calling thread,
// for a thread about to build a large structure from many small blocks while LargeHeapSteps
// live. The allocator's own setting for this is read from the environment only; here the region
// that holds the calling thread's heap is advised to use large pages. Only the page size changes:
// where the allocator lays out its heaps otherwise, the advice is lost.
void use_large_pages_for_thread_heap();

// Texts appended one after another and kept in place: a text added stays where it is while
// later ones are added, so views of it stay valid as long as the arena lives. Memory comes in
// chunks that double in size up to a large page, of which only the last is being filled: a small
// arena stays small, and a large one costs a page fault per large page.
class TextArena {
  public:
    // A copy of the text inside the arena.
    std::string_view add(std::string_view text);

    // Every chunk given back; views of earlier texts dangle from here on.
    void clear();

  private:
    struct Chunk {
        std::unique_ptr<char[]> small;  // below a large page
        LargeBuffer large;
        std::size_t size = 0;
        std::size_t used = 0;

        explicit Chunk(std::size_t size);
        char* data() const { return small ? small.get() : large.data(); }
    };

    std::vector<Chunk> chunks_;  // the one being filled last
};

}  // namespace common
