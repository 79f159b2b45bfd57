#pragma once
// Shared helpers of the read-operation tests: raw documents from literals, the kind and text of
// a driver error, and a connection description.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "bson/debug.hpp"
#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/sdam/description/server.hpp"

namespace vantudb::operation::test {

using bson::Document;
using bson::Value;

inline bson::RawDocumentBuf raw(const Document& doc) {
    auto r = bson::RawDocumentBuf::from_document(doc);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

inline cmap::conn::command::RawCommandResponse reply(const Document& doc) {
    return {client::options::ServerAddress::tcp("replier", 1), raw(doc)};
}

inline cmap::conn::stream_description::StreamDescription description(
    std::optional<std::int32_t> max_wire_version = 21) {
    cmap::conn::stream_description::StreamDescription d{
        .server_address = client::options::ServerAddress::tcp("holder", 27018)};
    d.max_wire_version = max_wire_version;
    return d;
}

// The view of a server known only by its address, as selection predicates see it.
inline sdam::ServerInfo server_at(client::options::ServerAddress address) {
    return sdam::ServerInfo(std::make_shared<const sdam::ServerDescription>(std::move(address)));
}

// "<Kind>: <message>" for the kinds these operations make.
inline std::string kind_and_message(const error::Error& e) {
    using K = error::ErrorKind;
    const K& k = e.kind();
    if (const auto* v = k.get_if<K::InvalidResponse>())
        return "InvalidResponse: " + v->message;
    if (const auto* v = k.get_if<K::InvalidArgument>())
        return "InvalidArgument: " + v->message;
    if (const auto* v = k.get_if<K::Internal>())
        return "Internal: " + v->message;
    if (const auto* v = k.get_if<K::BsonSerialization>())
        return "BsonSerialization: " + v->error.to_string();
    if (const auto* v = k.get_if<K::BsonDeserialization>())
        return "BsonDeserialization: " + v->error.to_string();
    return "other: " + k.to_string();
}

template <class T>
std::string error_of(const error::Result<T>& r) {
    if (r.ok())
        return "(success)";
    return kind_and_message(r.error());
}

// Golden bodies are compared byte for byte: key order and element types both count.
inline void expect_body(const bson::RawDocumentBuf& body, const Document& expected) {
    const auto want = raw(expected);
    EXPECT_TRUE(body == want) << "got:  " << common::debug_string(body)
                              << "\nwant: " << common::debug_string(want);
}

}  // namespace vantudb::operation::test
