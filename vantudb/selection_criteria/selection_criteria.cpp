/*
 * Turns read preferences and selection criteria into debug text, and writes a read preference into
 * a command document. Debug text uses the enumerator spellings ("SecondaryPreferred"), while the
 * command uses mode_name's spellings ("secondaryPreferred"). The two switches must be kept in step
 * when a mode is added.
 */
#include "vantudb/selection_criteria/selection_criteria.hpp"

#include "vantudb/value_codecs/value_codecs.hpp"

namespace vantudb::selection_criteria {

namespace {

// Nearest breaks out of the switch and shares the final return, so every path returns a name; a
// value outside the enumerators also prints as "Nearest".
std::string_view mode_debug_name(ReadPreference::Mode mode) {
    switch (mode) {
        case ReadPreference::Mode::Primary:
            return "Primary";
        case ReadPreference::Mode::Secondary:
            return "Secondary";
        case ReadPreference::Mode::PrimaryPreferred:
            return "PrimaryPreferred";
        case ReadPreference::Mode::SecondaryPreferred:
            return "SecondaryPreferred";
        case ReadPreference::Mode::Nearest:
            break;
    }
    return "Nearest";
}

}  // namespace

void debug_fmt(common::DebugWriter& w, const HedgedReadOptions& o) {
    w.record("HedgedReadOptions").field("enabled", o.enabled);
}

void debug_fmt(common::DebugWriter& w, const ReadPreferenceOptions& o) {
    w.record("ReadPreferenceOptions")
        .field("tag_sets", o.tag_sets)
        .field("max_staleness", o.max_staleness)
        .field("hedge", o.hedge);
}

// Returning null for Primary keeps the rule that Primary never has options. For another mode, the
// first call turns absent options into empty ones. Empty options compare unequal to absent ones,
// so secondary() changes value after one call.
ReadPreferenceOptions* ReadPreference::options_mut() {
    if (mode_ == Mode::Primary)
        return nullptr;
    if (!options_)
        options_.emplace();
    return &*options_;
}

std::string_view ReadPreference::mode_name() const noexcept {
    switch (mode_) {
        case Mode::Primary:
            return "primary";
        case Mode::Secondary:
            return "secondary";
        case Mode::PrimaryPreferred:
            return "primaryPreferred";
        case Mode::SecondaryPreferred:
            return "secondaryPreferred";
        case Mode::Nearest:
            break;
    }
    return "nearest";
}

void debug_fmt(common::DebugWriter& w, const ReadPreference& rp) {
    // Primary has no options to show, so it prints as a bare name rather than a record, giving
    // "ReadPreference(Primary)" through the criteria printer.
    if (rp.is_primary()) {
        w.write("Primary");
        return;
    }
    w.record(mode_debug_name(rp.mode())).field("options", rp.options());
}

bson::Result<void> append_read_preference(bson::DocumentBuilder& command,
                                          const ReadPreference& rp) {
    auto doc = command.begin_document("$readPreference");
    doc.append("mode", rp.mode_name());
    const auto& options = rp.options();
    // Primary always stops here with only "mode"; so does a non-primary mode whose options are
    // absent.
    if (!options)
        return {};
    if (options->tag_sets) {
        auto sets = doc.begin_array("tagSets");
        // Each tag set becomes one subdocument whose entries come out in the map's key order; an
        // empty set writes {}.
        for (const TagSet& tag_set : *options->tag_sets) {
            auto set = sets.begin_document();
            for (const auto& [name, value] : tag_set)
                set.append(name, value);
        }
    }
    if (options->max_staleness) {
        // QV_TRY returns the serializer's failure from this function; the tests show 90.7 s
        // written as int32 90.
        doc.append("maxStalenessSeconds",
                   QV_TRY(value_codecs::duration_option_as_int_seconds::serialize(
                       *options->max_staleness)));
    }
    // The hedge document is written whenever hedge is set, even with enabled false.
    if (options->hedge)
        doc.begin_document("hedge").append("enabled", options->hedge->enabled);
    return {};
}

void debug_fmt(common::DebugWriter& w, const SelectionCriteria& criteria) {
    // A predicate has nothing printable, so only its kind is written.
    if (const ReadPreference* rp = criteria.read_preference()) {
        w.tuple("ReadPreference").field(*rp);
    } else {
        w.write("Predicate");
    }
}

}  // namespace vantudb::selection_criteria
