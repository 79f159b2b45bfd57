#pragma once
// Read and write concerns, and the "readConcern" and "writeConcern" fields of a command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bson/builder.hpp"
#include "bson/types.hpp"
#include "common/debug.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::concern {

// How much of the cluster must hold the data a read returns. Levels the server does not name
// travel as Custom with their own text.
class ReadConcernLevel {
  public:
    enum class Kind : std::uint8_t { Local, Majority, Linearizable, Available, Snapshot, Custom };

    static ReadConcernLevel local() { return ReadConcernLevel(Kind::Local); }
    static ReadConcernLevel majority() { return ReadConcernLevel(Kind::Majority); }
    static ReadConcernLevel linearizable() { return ReadConcernLevel(Kind::Linearizable); }
    static ReadConcernLevel available() { return ReadConcernLevel(Kind::Available); }
    static ReadConcernLevel snapshot() { return ReadConcernLevel(Kind::Snapshot); }
    static ReadConcernLevel custom(std::string text) {
        return ReadConcernLevel(Kind::Custom, std::move(text));
    }
    // "local", "majority", "linearizable", "available", "snapshot" (case-sensitive); any
    // other text is Custom.
    static ReadConcernLevel from_str(std::string_view text);

    Kind kind() const noexcept { return kind_; }
    // The text written into commands.
    std::string_view as_str() const noexcept;

    bool operator==(const ReadConcernLevel&) const = default;

  private:
    explicit ReadConcernLevel(Kind kind, std::string custom = {})
        : kind_(kind), custom_(std::move(custom)) {}

    Kind kind_;
    std::string custom_;
};
void debug_fmt(common::DebugWriter& w, const ReadConcernLevel& level);

struct ReadConcern {
    ReadConcernLevel level;

    bool operator==(const ReadConcern&) const = default;
};

// The read concern as a command carries it.
struct ReadConcernInternal {
    std::optional<ReadConcernLevel> level;
    std::optional<bson::Timestamp> at_cluster_time;
    std::optional<bson::Timestamp> after_cluster_time;

    bool operator==(const ReadConcernInternal&) const = default;
};

// How many nodes must acknowledge a write: a count, a majority, or a tag set by name.
struct Acknowledgment {
    struct Nodes {
        std::uint32_t count = 0;
        bool operator==(const Nodes&) const = default;
    };
    struct Majority {
        bool operator==(const Majority&) const = default;
    };
    struct Custom {
        std::string name;
        bool operator==(const Custom&) const = default;
    };

    std::variant<Nodes, Majority, Custom> value;

    bool operator==(const Acknowledgment&) const = default;
};

struct WriteConcern {
    std::optional<Acknowledgment> w;
    std::optional<Duration> w_timeout;
    std::optional<bool> journal;

    bool is_empty() const noexcept { return !w && !w_timeout && !journal; }
    // w=0 without journaling asks for no acknowledgment at all.
    bool is_acknowledged() const noexcept;

    bool operator==(const WriteConcern&) const = default;
};

// The command writers. A refused value fails the call; failures of the builder itself stay in
// the builder, which reports them when it finishes.

// Appends "readConcern" (always; an empty document when nothing is set).
bson::Result<void> append_read_concern(bson::DocumentBuilder& command,
                                       const ReadConcernInternal& read_concern);
// Appends "writeConcern" unless the write concern is empty.
bson::Result<void> append_write_concern(bson::DocumentBuilder& command,
                                        const WriteConcern& write_concern);

}  // namespace vantudb::concern
