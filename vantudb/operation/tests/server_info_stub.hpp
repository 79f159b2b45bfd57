#pragma once
// A stand-in for topology monitoring's server view: only its address matters to these tests.
// Include it from one source file per test program (it defines the address accessor).

#include <utility>

#include "vantudb/options/server_address.hpp"

namespace vantudb::sdam {

class ServerInfo {
  public:
    explicit ServerInfo(client::options::ServerAddress address) : address_(std::move(address)) {}
    client::options::ServerAddress address_;
};

const client::options::ServerAddress& server_info_address(const ServerInfo& info) {
    return info.address_;
}

}  // namespace vantudb::sdam
