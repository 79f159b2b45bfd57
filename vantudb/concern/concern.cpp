/*
 * Implements the text of read concern levels, the acknowledgment rule of write concerns, and the
 * two command writers. The five named levels map to their own kinds, and any other text is kept
 * verbatim as Custom, so from_str followed by as_str gives back the input. Each writer opens a
 * subdocument on the caller's builder and appends only the fields that are set. A value that
 * cannot be encoded fails the call through QV_TRY, while builder failures are left for the builder
 * to report.
 */
#include "vantudb/concern/concern.hpp"

#include "vantudb/value_codecs/value_codecs.hpp"

namespace vantudb::concern {

// Comparison is exact, so "Local" or "Snapshot" fall through to Custom and keep their own text.
ReadConcernLevel ReadConcernLevel::from_str(std::string_view text) {
    if (text == "local")
        return local();
    if (text == "majority")
        return majority();
    if (text == "linearizable")
        return linearizable();
    if (text == "available")
        return available();
    if (text == "snapshot")
        return snapshot();
    return custom(std::string(text));
}

// Named kinds return literals; Custom leaves the switch and returns a view of custom_, valid only
// while this level lives.
std::string_view ReadConcernLevel::as_str() const noexcept {
    switch (kind_) {
        case Kind::Local:
            return "local";
        case Kind::Majority:
            return "majority";
        case Kind::Linearizable:
            return "linearizable";
        case Kind::Available:
            return "available";
        case Kind::Snapshot:
            return "snapshot";
        case Kind::Custom:
            break;
    }
    return custom_;
}

// Named kinds print as bare names; Custom prints as a tuple with its text, so two custom levels
// stay distinguishable.
void debug_fmt(common::DebugWriter& w, const ReadConcernLevel& level) {
    switch (level.kind()) {
        case ReadConcernLevel::Kind::Local:
            w.write("Local");
            break;
        case ReadConcernLevel::Kind::Majority:
            w.write("Majority");
            break;
        case ReadConcernLevel::Kind::Linearizable:
            w.write("Linearizable");
            break;
        case ReadConcernLevel::Kind::Available:
            w.write("Available");
            break;
        case ReadConcernLevel::Kind::Snapshot:
            w.write("Snapshot");
            break;
        case ReadConcernLevel::Kind::Custom:
            w.tuple("Custom").field(level.as_str());
            break;
    }
}

bool WriteConcern::is_acknowledged() const noexcept {
    // Only an explicit Nodes acknowledgment can make a write unacknowledged: with w unset,
    // Majority or Custom, nodes is null and the result is true. With Nodes{0}, the result depends
    // on journal: w=0 with j=true counts as acknowledged, while w=0 with j unset does not.
    const auto* nodes = w ? std::get_if<Acknowledgment::Nodes>(&w->value) : nullptr;
    return nodes == nullptr || nodes->count != 0 || journal.value_or(false);
}

bson::Result<void> append_read_concern(bson::DocumentBuilder& command,
                                       const ReadConcernInternal& read_concern) {
    // The subdocument is opened before any field is checked, so a read concern with nothing set
    // still yields an empty readConcern.
    auto doc = command.begin_document("readConcern");
    if (read_concern.level)
        doc.append("level", read_concern.level->as_str());
    if (read_concern.at_cluster_time)
        doc.append("atClusterTime", *read_concern.at_cluster_time);
    if (read_concern.after_cluster_time) {
        doc.append("afterClusterTime", *read_concern.after_cluster_time);
    }
    return {};
}

bson::Result<void> append_write_concern(bson::DocumentBuilder& command,
                                        const WriteConcern& write_concern) {
    // Returning before begin_document keeps an empty write concern out of the command entirely,
    // rather than writing an empty subdocument.
    if (write_concern.is_empty())
        return {};
    auto doc = command.begin_document("writeConcern");
    if (write_concern.w) {
        const auto& w = write_concern.w->value;
        if (const auto* nodes = std::get_if<Acknowledgment::Nodes>(&w)) {
            // The count is unsigned 32-bit but goes on the wire as int32: 2147483648 and above
            // fail the whole call instead of wrapping negative.
            doc.append("w", QV_TRY(value_codecs::serialize_u32_as_i32(nodes->count)));
        } else if (std::holds_alternative<Acknowledgment::Majority>(w)) {
            doc.append("w", "majority");
        } else {
            // Custom is the only alternative left, so std::get cannot throw here.
            doc.append("w", std::get<Acknowledgment::Custom>(w).name);
        }
    }
    if (write_concern.w_timeout) {
        // The timeout goes through the duration codec as whole milliseconds, and a codec failure
        // aborts the call like an oversized node count.
        doc.append(
            "wtimeout",
            QV_TRY(value_codecs::serialize_duration_option_as_int_millis(write_concern.w_timeout)));
    }
    if (write_concern.journal)
        doc.append("j", *write_concern.journal);
    return {};
}

}  // namespace vantudb::concern
