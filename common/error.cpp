/*
 * Renders and compares Error cause chains by following the shared cause pointers from the
 * outermost cause inward.
 */
#include "common/error.hpp"

#include <cstdio>

namespace common {

std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
        out.push_back(e->message_);
    }
    return out;
}

namespace {

// Appends a cause message, indenting its continuation lines.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    for (char c : text) {
        out += c;
        // Continuation lines of a multi-line cause start with the indent, so they line up under
        // its first line.
        if (c == '\n') out += indent;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = message_;
    const std::vector<std::string> chain = causes();
    if (chain.empty()) return out;
    out += "\n\nCaused by:";
    if (chain.size() == 1) {
        out += "\n    ";
        append_indented(out, chain.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        char index[32];
        // %5zu right-aligns the index in five columns; with ": " that makes seven, the width of
        // the continuation indent.
        std::snprintf(index, sizeof index, "\n%5zu: ", i);
        out += index;
        append_indented(out, chain[i], "       ");
    }
    return out;
}

bool Error::operator==(const Error& other) const {
    if (message_ != other.message_) return false;
    // If either error has no cause, they are equal only when both have none; otherwise the causes
    // are compared recursively.
    if (!cause_ || !other.cause_) return cause_ == other.cause_;
    return *cause_ == *other.cause_;
}

}  // namespace common
