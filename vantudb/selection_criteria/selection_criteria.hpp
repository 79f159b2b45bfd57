#pragma once
// Read preferences and selection criteria: which servers may serve an operation.
//
// A SelectionCriteria is a read preference (a mode, narrowed by tag sets and staleness) or a
// predicate that server selection evaluates on each server's description. Copies of a
// predicate share the one function.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bson/builder.hpp"
#include "common/debug.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::sdam {
// The read-only view of one server's description that a predicate receives (owned by topology
// monitoring).
class ServerInfo;
// The address of the server the view describes; defined with ServerInfo.
const client::options::ServerAddress& server_info_address(const ServerInfo& info);
}  // namespace vantudb::sdam

namespace vantudb::selection_criteria {

// Tag name to tag value. A server matches a tag set when it carries every entry; the empty tag
// set matches every server.
using TagSet = std::map<std::string, std::string>;

struct HedgedReadOptions {
    bool enabled = false;

    bool operator==(const HedgedReadOptions&) const = default;
};
void debug_fmt(common::DebugWriter& w, const HedgedReadOptions& o);

struct ReadPreferenceOptions {
    std::optional<std::vector<TagSet>> tag_sets;
    std::optional<Duration> max_staleness;
    std::optional<HedgedReadOptions> hedge;

    bool operator==(const ReadPreferenceOptions&) const = default;
};
void debug_fmt(common::DebugWriter& w, const ReadPreferenceOptions& o);

// A read preference. Every mode but Primary has options of its own, which may be absent; absent
// options and options with nothing set are different values.
class ReadPreference {
  public:
    enum class Mode : std::uint8_t {
        Primary,
        Secondary,
        PrimaryPreferred,
        SecondaryPreferred,
        Nearest
    };

    static ReadPreference primary() { return ReadPreference(Mode::Primary); }
    static ReadPreference secondary() { return ReadPreference(Mode::Secondary); }
    static ReadPreference secondary(ReadPreferenceOptions options) {
        return ReadPreference(Mode::Secondary, std::move(options));
    }
    static ReadPreference primary_preferred() { return ReadPreference(Mode::PrimaryPreferred); }
    static ReadPreference primary_preferred(ReadPreferenceOptions options) {
        return ReadPreference(Mode::PrimaryPreferred, std::move(options));
    }
    static ReadPreference secondary_preferred() { return ReadPreference(Mode::SecondaryPreferred); }
    static ReadPreference secondary_preferred(ReadPreferenceOptions options) {
        return ReadPreference(Mode::SecondaryPreferred, std::move(options));
    }
    static ReadPreference nearest() { return ReadPreference(Mode::Nearest); }
    static ReadPreference nearest(ReadPreferenceOptions options) {
        return ReadPreference(Mode::Nearest, std::move(options));
    }

    Mode mode() const noexcept { return mode_; }
    bool is_primary() const noexcept { return mode_ == Mode::Primary; }
    // The mode's options; always absent for Primary.
    const std::optional<ReadPreferenceOptions>& options() const noexcept { return options_; }
    // The options of a non-primary mode, created empty when absent; null for Primary.
    ReadPreferenceOptions* options_mut();

    // "primary", "secondary", "primaryPreferred", "secondaryPreferred", "nearest".
    std::string_view mode_name() const noexcept;

    bool operator==(const ReadPreference&) const = default;

  private:
    explicit ReadPreference(Mode mode) : mode_(mode) {}
    ReadPreference(Mode mode, ReadPreferenceOptions options)
        : mode_(mode), options_(std::move(options)) {}

    Mode mode_;
    std::optional<ReadPreferenceOptions> options_;
};
void debug_fmt(common::DebugWriter& w, const ReadPreference& rp);

// Appends "$readPreference": {"mode", and for a non-primary mode with options "tagSets",
// "maxStalenessSeconds" and "hedge" where set}. A refused value fails the call; failures of the
// builder itself stay in the builder.
bson::Result<void> append_read_preference(bson::DocumentBuilder& command, const ReadPreference& rp);

class SelectionCriteria {
  public:
    using Predicate = std::function<bool(const sdam::ServerInfo&)>;

    SelectionCriteria(ReadPreference read_preference) : value_(std::move(read_preference)) {}
    static SelectionCriteria from_predicate(Predicate function) {
        return SelectionCriteria(std::make_shared<const Predicate>(std::move(function)));
    }
    // True exactly for the server at `address`.
    static SelectionCriteria from_address(client::options::ServerAddress address);

    const ReadPreference* read_preference() const noexcept {
        return std::get_if<ReadPreference>(&value_);
    }
    // The shared predicate, or null for a read preference.
    const Predicate* predicate() const noexcept {
        const auto* p = std::get_if<std::shared_ptr<const Predicate>>(&value_);
        return p != nullptr ? p->get() : nullptr;
    }

  private:
    explicit SelectionCriteria(std::shared_ptr<const Predicate> p) : value_(std::move(p)) {}

    std::variant<ReadPreference, std::shared_ptr<const Predicate>> value_;
};
// "ReadPreference(...)" or "Predicate".
void debug_fmt(common::DebugWriter& w, const SelectionCriteria& criteria);

}  // namespace vantudb::selection_criteria
