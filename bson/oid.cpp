/*
 * Generates, parses and prints ObjectIds. generate() lays out big-endian seconds, five random
 * bytes and a 24-bit count. The random bytes and the count's starting value come from one
 * ProcessState, built on the first call to process_state(). Its atomic counter lets threads draw
 * distinct counts without a lock. parse_hex and to_hex convert between the 12 bytes and 24 hex
 * digits, and timestamp() reads the seconds back.
 */
#include "bson/oid.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "bson/error.hpp"
#include "common/hex.hpp"
#include "common/quote.hpp"

namespace bson {

namespace {

struct ProcessState {
    std::array<std::uint8_t, 5> random{};
    std::atomic<std::uint32_t> counter{0};

    ProcessState() {
        std::random_device device;
        // Two random_device draws make one 64-bit seed, the first shifted into the high half.
        std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
        const std::uint64_t bits = engine();
        for (std::size_t i = 0; i < random.size(); ++i) {
            // Byte i takes bits 8i to 8i+7 of one engine draw, so the five bytes use its low 40
            // bits.
            random[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        // The starting count is cut to 24 bits, the width the count has inside an id.
        counter.store(static_cast<std::uint32_t>(engine()) & 0xFFFFFF);
    }
};

ProcessState& process_state() {
    // A function-local static: built once, on the first call, with thread-safe initialization.
    static ProcessState state;
    return state;
}

}  // namespace

ObjectId ObjectId::generate() {
    ProcessState& state = process_state();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // Relaxed order suffices because only the distinctness of each fetched value matters. The
    // 32-bit atomic wraps at a multiple of 2^24, so the masked count runs 0xFFFFFF, 0, 1 without a
    // jump.
    const std::uint32_t count = state.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;

    ObjectId id;
    id.bytes[0] = static_cast<std::uint8_t>(seconds >> 24);
    id.bytes[1] = static_cast<std::uint8_t>(seconds >> 16);
    id.bytes[2] = static_cast<std::uint8_t>(seconds >> 8);
    id.bytes[3] = static_cast<std::uint8_t>(seconds);
    for (std::size_t i = 0; i < 5; ++i)
        id.bytes[4 + i] = state.random[i];
    id.bytes[9] = static_cast<std::uint8_t>(count >> 16);
    id.bytes[10] = static_cast<std::uint8_t>(count >> 8);
    id.bytes[11] = static_cast<std::uint8_t>(count);
    return id;
}

common::Result<ObjectId, Error> ObjectId::parse_hex(std::string_view hex) {
    auto invalid = [&] {
        std::string message = "invalid ObjectId hex string ";
        common::quote_into(message, hex);
        message += ": expected 24 hexadecimal digits";
        return common::err(Error::deserialization(std::move(message)));
    };
    if (hex.size() != 24)
        return invalid();
    ObjectId id;
    // Each pair of digits is one byte, high nibble first: "4f" gives 4 << 4 | 15 = 0x4F.
    for (std::size_t i = 0; i < 12; ++i) {
        const int hi = common::hex_digit_value(hex[2 * i]);
        const int lo = common::hex_digit_value(hex[2 * i + 1]);
        // A negative digit value marks a character that is not hexadecimal; the whole string is
        // then rejected.
        if (hi < 0 || lo < 0)
            return invalid();
        id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
}

std::string ObjectId::to_hex() const {
    std::string out;
    out.reserve(2 * bytes.size());
    common::append_hex(out, bytes);
    return out;
}

std::uint32_t ObjectId::timestamp() const {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace bson
