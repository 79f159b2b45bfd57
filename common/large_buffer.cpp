#include "common/large_buffer.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace common {
namespace {

constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;

// glibc keeps the heap of each thread that does not use the main arena in a region of this size,
// aligned to it; the heap grows inside the region.
constexpr std::uintptr_t THREAD_HEAP_REGION = std::uintptr_t{64} << 20;
// How far a heap grows at a time once large pages are asked for: only a large page wholly inside
// the heap's usable part can be mapped.
constexpr int HEAP_STEP = 32 << 20;
// The allocator's own step (its documented default).
constexpr int USUAL_HEAP_STEP = 128 << 10;

std::size_t rounded_up(std::size_t size, std::size_t unit) {
    return (size + unit - 1) / unit * unit;
}

}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) {
    const std::size_t capacity = rounded_up(size == 0 ? 1 : size, LARGE_PAGE);
    // One large page more than asked for, so that the buffer can start at a large-page border:
    // a large page is only used where a whole aligned one fits.
    void* mapped = ::mmap(nullptr, capacity + LARGE_PAGE, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    auto* start = static_cast<char*>(mapped);
    auto* aligned =
        reinterpret_cast<char*>(rounded_up(reinterpret_cast<std::uintptr_t>(start), LARGE_PAGE));
    if (aligned > start)
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    char* end = start + capacity + LARGE_PAGE;
    if (end > aligned + capacity)
        ::munmap(aligned + capacity, static_cast<std::size_t>(end - (aligned + capacity)));
    // Only advice: where large pages are not offered, small ones serve.
    ::madvise(aligned, capacity, MADV_HUGEPAGE);
    data_ = aligned;
    capacity_ = capacity;
}

LargeHeapSteps::LargeHeapSteps() {
    ::mallopt(M_TOP_PAD, HEAP_STEP);
}

LargeHeapSteps::~LargeHeapSteps() {
    ::mallopt(M_TOP_PAD, USUAL_HEAP_STEP);
}

void use_large_pages_for_thread_heap() {
    void* probe = std::malloc(64);
    if (probe == nullptr)
        return;
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    // The main arena's heap lies below the program break and grows in place; only the threads'
    // own heaps sit in regions of their own.
    if (at >= reinterpret_cast<std::uintptr_t>(::sbrk(0))) {
        ::madvise(reinterpret_cast<void*>(at & ~(THREAD_HEAP_REGION - 1)), THREAD_HEAP_REGION,
                  MADV_HUGEPAGE);
    }
    std::free(probe);
}

LargeBuffer::~LargeBuffer() {
    if (data_ != nullptr)
        ::munmap(data_, capacity_);
}

TextArena::Chunk::Chunk(std::size_t wanted) : size(wanted) {
    if (wanted < LARGE_PAGE) {
        small = std::make_unique_for_overwrite<char[]>(wanted);
    } else {
        large = LargeBuffer(wanted);
        size = large.capacity();
    }
}

std::string_view TextArena::add(std::string_view text) {
    if (text.empty())
        return {};
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < text.size()) {
        constexpr std::size_t FIRST = 64 * 1024;
        const std::size_t next =
            chunks_.empty() ? FIRST : std::min(2 * chunks_.back().size, LARGE_PAGE);
        chunks_.emplace_back(std::max(next, text.size()));
    }
    Chunk& chunk = chunks_.back();
    char* at = chunk.data() + chunk.used;
    std::memcpy(at, text.data(), text.size());
    chunk.used += text.size();
    return {at, text.size()};
}

void TextArena::clear() {
    chunks_.clear();
}

}  // namespace common
