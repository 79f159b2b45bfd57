#pragma once
// common::DebugWriter: the debug text of values, in a one-line and a multi-line form.
//
// The one-line form: a record prints `Name { field: value, other: value }` (just `Name` without
// fields), a tuple-like variant `Name(value)`, a list `[a, b]`, a set `{a, b}`, a map
// `{key: value}`. The multi-line ("alternate") form puts every field, element or entry on a line
// of its own, four blanks deeper than its container and followed by ",", and the closing
// bracket on a line of its own; an empty list, set or map stays `[]` or `{}`. Every line of a
// nested value is indented once more per level.
//
// Built-in forms: texts quoted as common/quote.hpp says; integers in decimal; true and false;
// floating-point numbers in their shortest round-trip form (see append_float_debug); optionals
// as `Some(value)` or `None`; owning pointers as their pointee (a null one as `null`);
// std::chrono durations as common/duration.hpp says; maps (anything with key_type and
// mapped_type), sets (key_type alone) and other ranges in their iteration order. Any other type T
// prints through
//     void debug_fmt(common::DebugWriter&, const T&)
// found by argument-dependent lookup, which wins over the built-in forms. Such calls run under
// common::grow_stack, so printing arbitrarily deep trees cannot overflow the stack.
//
//     void debug_fmt(common::DebugWriter& w, const Sample& s) {
//         w.record("Sample").field("size", s.size).finish();
//     }
//     common::debug_string(sample)        // Sample { size: 3 }
//     common::debug_string(sample, true)  // "Sample {\n    size: 3,\n}"
//
// A builder (record, tuple, list, set, map) writes its closing bracket in finish() or, at the
// latest, when it is destroyed. Writing allocates nothing but the output's own growth.

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/duration.hpp"
#include "common/quote.hpp"
#include "common/stack.hpp"

namespace common {

class DebugWriter;

// The debug form of a float: the shortest digits that read back to the same value, in plain
// decimal with at least one digit after the point ("1.0", "0.25", "-0.0") when the value is
// zero or its magnitude lies in [1e-4, 1e16), else in exponent form ("1e16", "1e-5",
// "1.5e-7"); "NaN", "inf" and "-inf".
void append_float_debug(std::string& out, double value);
void append_float_debug(std::string& out, float value);

namespace debug_detail {

void debug_fmt() = delete;  // only argument-dependent lookup finds formatters

template <class T>
concept HasDebugFmt = requires(DebugWriter& w, const T& v) {
    debug_fmt(w, v);
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_owning_pointer = false;
template <class T, class D>
inline constexpr bool is_owning_pointer<std::unique_ptr<T, D>> = true;
template <class T>
inline constexpr bool is_owning_pointer<std::shared_ptr<T>> = true;

template <class T>
inline constexpr bool is_duration = false;
template <class Rep, class Period>
inline constexpr bool is_duration<std::chrono::duration<Rep, Period>> = true;

template <class T>
inline constexpr bool is_character =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};

template <class T>
concept SetLike = std::ranges::input_range<const T> && !MapLike<T> && requires {
    typename T::key_type;
};

template <class T>
inline constexpr bool always_false = false;

}  // namespace debug_detail

class DebugRecord;
class DebugTuple;
class DebugList;
class DebugMap;

class DebugWriter {
  public:
    explicit DebugWriter(std::string& out, bool alternate = false) noexcept
        : out_(out), alternate_(alternate) {}
    DebugWriter(const DebugWriter&) = delete;
    DebugWriter& operator=(const DebugWriter&) = delete;

    bool alternate() const noexcept { return alternate_; }

    // Text as it is; in the multi-line form each of its lines gets the current indentation.
    DebugWriter& write(std::string_view text) {
        if (alternate_) {
            write_indented(text);
        } else {
            out_.append(text);
        }
        return *this;
    }

    // The debug text of a value.
    template <class T>
    DebugWriter& value(const T& v);

    DebugRecord record(std::string_view name);
    DebugTuple tuple(std::string_view name);
    DebugList list();
    DebugList set();
    DebugMap map();

  private:
    friend class DebugBuilder;

    void write_indented(std::string_view text);
    // Writes the indentation that is due at the start of a line of the multi-line form.
    void pad() {
        if (at_line_start_) {
            out_.append(4 * std::size_t{depth_}, ' ');
            at_line_start_ = false;
        }
    }

    std::string& out_;
    bool alternate_;
    bool at_line_start_ = false;
    unsigned depth_ = 0;
};

// What the builders share: the separators and the indentation of their entries.
class DebugBuilder {
  public:
    DebugBuilder(const DebugBuilder&) = delete;
    DebugBuilder& operator=(const DebugBuilder&) = delete;

  protected:
    explicit DebugBuilder(DebugWriter& w) noexcept : w_(w) {}

    // Starts an entry: the opener before the first one (`first_multi` in the multi-line form,
    // `first_single` in the one-line form), ", " between entries on one line.
    void begin_entry(std::string_view first_multi, std::string_view first_single) {
        if (w_.alternate_) {
            if (!has_entries_) {
                w_.write(first_multi);
                ++w_.depth_;
            }
        } else {
            w_.write(has_entries_ ? std::string_view(", ") : first_single);
        }
    }
    void end_entry() {
        if (w_.alternate_)
            w_.write(",\n");
        has_entries_ = true;
    }
    // Closes the builder once; `only_with_entries` leaves an empty one without a closer.
    void close(std::string_view closer_multi, std::string_view closer_single,
               bool only_with_entries) {
        if (closed_)
            return;
        closed_ = true;
        if (!has_entries_ && only_with_entries)
            return;
        if (w_.alternate_ && has_entries_) {
            --w_.depth_;
            w_.write(closer_multi);
        } else {
            w_.write(closer_single);
        }
    }

    DebugWriter& w_;
    bool has_entries_ = false;
    bool closed_ = false;
};

// `Name { a: 1, b: 2 }`; a record without fields prints `Name`.
class DebugRecord : public DebugBuilder {
  public:
    DebugRecord(DebugWriter& w, std::string_view name) : DebugBuilder(w) { w.write(name); }
    ~DebugRecord() { finish(); }

    template <class T>
    DebugRecord& field(std::string_view name, const T& value) {
        begin_entry(" {\n", " { ");
        w_.write(name).write(": ").value(value);
        end_entry();
        return *this;
    }
    void finish() { close("}", " }", true); }
};

// `Name(a, b)`; a tuple without fields prints `Name`.
class DebugTuple : public DebugBuilder {
  public:
    DebugTuple(DebugWriter& w, std::string_view name) : DebugBuilder(w) { w.write(name); }
    ~DebugTuple() { finish(); }

    template <class T>
    DebugTuple& field(const T& value) {
        begin_entry("(\n", "(");
        w_.value(value);
        end_entry();
        return *this;
    }
    void finish() { close(")", ")", true); }
};

// `[a, b]`, or `{a, b}` for a set.
class DebugList : public DebugBuilder {
  public:
    DebugList(DebugWriter& w, bool set) : DebugBuilder(w), closer_(set ? "}" : "]") {
        w.write(set ? "{" : "[");
    }
    ~DebugList() { finish(); }

    template <class T>
    DebugList& entry(const T& value) {
        begin_entry("\n", "");
        w_.value(value);
        end_entry();
        return *this;
    }
    template <class R>
    DebugList& entries(const R& range) {
        for (const auto& e : range)
            entry(e);
        return *this;
    }
    void finish() { close(closer_, closer_, false); }

  private:
    std::string_view closer_;
};

// `{key: value, key: value}`.
class DebugMap : public DebugBuilder {
  public:
    explicit DebugMap(DebugWriter& w) : DebugBuilder(w) { w.write("{"); }
    ~DebugMap() { finish(); }

    template <class K, class V>
    DebugMap& entry(const K& key, const V& value) {
        begin_entry("\n", "");
        w_.value(key).write(": ").value(value);
        end_entry();
        return *this;
    }
    template <class R>
    DebugMap& entries(const R& range) {
        for (auto&& [key, value] : range)
            entry(key, value);
        return *this;
    }
    void finish() { close("}", "}", false); }
};

inline DebugRecord DebugWriter::record(std::string_view name) {
    return DebugRecord(*this, name);
}
inline DebugTuple DebugWriter::tuple(std::string_view name) {
    return DebugTuple(*this, name);
}
inline DebugList DebugWriter::list() {
    return DebugList(*this, false);
}
inline DebugList DebugWriter::set() {
    return DebugList(*this, true);
}
inline DebugMap DebugWriter::map() {
    return DebugMap(*this);
}

template <class T>
DebugWriter& DebugWriter::value(const T& v) {
    using namespace debug_detail;
    if constexpr (HasDebugFmt<T>) {
        grow_stack([&] { debug_fmt(*this, v); });
    } else if constexpr (std::is_same_v<T, bool>) {
        write(v ? "true" : "false");
    } else if constexpr (is_character<T>) {
        static_assert(always_false<T>, "print a character as a text or as an integer");
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(always_false<T>, "an enumeration needs a debug_fmt of its own");
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        pad();
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        pad();
        append_float_debug(out_, v);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        pad();
        quote_into(out_, v == nullptr ? std::string_view() : std::string_view(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        // A quoted text holds no line break, so only its start needs the indentation.
        pad();
        quote_into(out_, std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
        write("None");
    } else if constexpr (is_optional<T>) {
        if (v) {
            tuple("Some").field(*v);
        } else {
            write("None");
        }
    } else if constexpr (is_owning_pointer<T>) {
        if (v) {
            value(*v);
        } else {
            write("null");
        }
    } else if constexpr (is_duration<T>) {
        pad();
        append_duration(out_, v);
    } else if constexpr (MapLike<T>) {
        map().entries(v);
    } else if constexpr (SetLike<T>) {
        set().entries(v);
    } else if constexpr (std::ranges::input_range<const T>) {
        list().entries(v);
    } else {
        static_assert(always_false<T>, "no debug form: declare debug_fmt(DebugWriter&, const T&)");
    }
    return *this;
}

// A value whose debug text the callable `f(DebugWriter&)` writes, for one-off forms.
template <class F>
struct DebugWith {
    F f;
    friend void debug_fmt(DebugWriter& w, const DebugWith& d) { d.f(w); }
};

template <class F>
DebugWith<F> debug_with(F f) {
    return DebugWith<F>{std::move(f)};
}

template <class T>
void append_debug(std::string& out, const T& value, bool alternate = false) {
    DebugWriter(out, alternate).value(value);
}

template <class T>
std::string debug_string(const T& value, bool alternate = false) {
    std::string out;
    append_debug(out, value, alternate);
    return out;
}

}  // namespace common
