/*
 * Builds bson::Error values. Plain factories pair a kind with a message. The value-access
 * factories also keep the key and the details of the failure, and format the message with the
 * shared "error at key:" prefix. at_key() prepends the location of a nested failure, except for
 * too-deep errors, which keep their single sentence.
 */
#include "bson/error.hpp"

#include "bson/value.hpp"

namespace bson {

Error Error::decoding(std::string message) {
    return Error(ErrorKind::Decoding, std::move(message));
}
Error Error::encoding(std::string message) {
    return Error(ErrorKind::Encoding, std::move(message));
}
Error Error::malformed(std::string message) {
    return Error(ErrorKind::Malformed, std::move(message));
}
Error Error::too_deep() {
    Error e = malformed("malformed value: nesting deeper than " +
                        std::to_string(MAX_NESTING_DEPTH) + " levels");
    // This flag is what makes at_key() return the text untouched.
    e.too_deep_ = true;
    return e;
}
Error Error::deserialization(std::string message) {
    return Error(ErrorKind::Deserialization, std::move(message));
}

namespace {

// The driver's form: the key between double-quote characters, unescaped.
std::string access_prefix(std::string_view key) {
    // For key k this gives `error at key: "k": `. The key is not escaped, so a quote inside a key
    // appears as it is.
    std::string out = "error at key: \"";
    out += key;
    out += "\": ";
    return out;
}

}  // namespace

Error Error::not_present(std::string_view key) {
    Error e(ErrorKind::ValueAccess, access_prefix(key) + "value not present");
    e.key_ = key;
    e.access_kind_ = ValueAccessKind::NotPresent;
    return e;
}

Error Error::unexpected_type(std::string_view key, ElementType found, ElementType expected) {
    std::string message = access_prefix(key);
    // The leading space, after the prefix's trailing ": ", gives the two spaces shown in the
    // to_string() example.
    message += " unexpected element type: ";
    message += element_type_name(found);
    message += ", expected: ";
    message += element_type_name(expected);
    Error e(ErrorKind::ValueAccess, std::move(message));
    e.key_ = key;
    e.access_kind_ = ValueAccessKind::UnexpectedType;
    e.found_ = found;
    e.expected_ = expected;
    return e;
}

Error Error::undecodable(std::string_view key, const Error& cause) {
    // The extra ": " yields `error at key: "k": : <text>`; cause_ keeps only the cause's text.
    Error e(ErrorKind::ValueAccess, access_prefix(key) + ": " + cause.message());
    e.key_ = key;
    e.access_kind_ = ValueAccessKind::Undecodable;
    e.cause_ = cause.message();
    return e;
}

// Each enclosing level calls this in turn, so the outermost key ends up first: "bad" at "a", then
// at "b", gives `error at key "b": error at key "a": bad`. The kind and key_ are unchanged.
Error Error::at_key(std::string_view key) && {
    if (too_deep_)
        return std::move(*this);
    std::string message = "error at key \"";
    message += key;
    message += "\": ";
    message += message_;
    message_ = std::move(message);
    return std::move(*this);
}

}  // namespace bson
