#pragma once
// The loopback test server, started from C++ test code.
//
// TestServer::start spawns testing/server/vantu_test_server.py on an ephemeral port of 127.0.0.x
// (the members of a replica set on 127.0.0.1, .2, .3, ... sharing one port), waits until it
// listens, and stops it in the destructor. The server also exits as soon as its standard input
// closes, so a test that crashes leaves no process behind.
//
// This is test support: start() and control() throw std::runtime_error on failure, which
// GoogleTest reports as a failed test.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

struct TestServerOptions {
    // A fixture name under testing/fixtures/ (without ".json"), or a path to a fixture file.
    std::string fixture = "basic";
    // "standalone", "replset", "router" or "loadbalanced".
    std::string topology = "standalone";
    // Further settings as a JSON object, merged over the topology: "members", "setName",
    // "setVersion", "minWireVersion", "maxWireVersion", "logicalSessionTimeoutMinutes" (null
    // leaves it out), "compressReplies", "seed". See testing/server/README.md.
    nlohmann::json config = nlohmann::json::object();
    // Listen on a Unix socket (in the server's temporary folder) instead of TCP.
    bool unix_socket = false;
};

class TestServer {
  public:
    static TestServer start(TestServerOptions options = {});

    TestServer(TestServer&& other) noexcept;
    TestServer& operator=(TestServer&& other) noexcept;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>" (the first member), or the socket path with unix_socket.
    std::string host() const;
    // Every member's "address:port", in the configured order.
    std::vector<std::string> hosts() const;
    // A vantudb:// connection string naming every member; `user_info` ("user:password") and
    // `options` ("authSource=admin&...") are added when not empty. A replica set adds
    // replicaSet=<name>, a load-balanced server loadBalanced=true.
    std::string uri(std::string_view user_info = {}, std::string_view options = {}) const;
    const std::string& socket_path() const { return socket_path_; }
    // The loopback DNS server's port (UDP and TCP on 127.0.0.1), when the configuration has
    // "dns": {"records": [...]}; 0 otherwise.
    std::uint16_t dns_port() const { return dns_port_; }
    // The loopback HTTP endpoints' port (AWS credential sources, Azure and GCP token endpoints),
    // when the configuration has "http": {...}; 0 otherwise.
    std::uint16_t http_port() const { return http_port_; }
    // With "tls" in the configuration: the test CA, and the first client's certificate and key
    // in one file (its subject is the first of "clientSubjects", by default
    // "CN=client,OU=test,O=quarvel"); client1.pem, ... for the further subjects.
    // With "gssapi" in the configuration: the throwaway KDC's port, and the files a Kerberos
    // client needs (set KRB5_CONFIG and KRB5CCNAME to them); the cache holds a ticket of the first
    // principal.
    std::uint16_t kdc_port() const { return kdc_port_; }
    std::string krb5_config_file() const { return dir_ + "/kerberos/krb5.conf"; }
    std::string krb5_ccache() const { return "FILE:" + dir_ + "/kerberos/ccache"; }
    std::string tls_ca_file() const { return dir_ + "/ca.pem"; }
    std::string tls_client_file(int index = 0) const {
        return dir_ + (index == 0 ? "/client.pem" : "/client" + std::to_string(index) + ".pem");
    }

    // Every message received so far, in order, as recorded by the server (one JSON object per
    // message: "seq", "member", "connection", "requestId", "opCode", "flags", "body" in canonical
    // Extended JSON with its key order, "sequences", or "malformed" for an unreadable message).
    std::vector<nlohmann::ordered_json> messages() const;
    // The same records as the server wrote them (keeps duplicate keys that a JSON object drops).
    std::vector<std::string> raw_messages() const;
    // The bodies of the received commands whose first key is `command_name`.
    std::vector<nlohmann::ordered_json> commands(std::string_view command_name) const;

    // Sends one control request ({"op": ...}) and returns the server's answer; throws when the
    // server refuses it. See testing/server/README.md for the operations.
    nlohmann::json control(const nlohmann::json& request);
    // Shorthands for the common requests.
    void fail(nlohmann::json failpoint);  // adds {"op": "failpoint", ...failpoint}
    void clear_failpoints();
    std::string step_down(std::string_view new_primary = {});  // returns the new primary's host

    // Stops the server now (the destructor does it otherwise).
    void stop();

  private:
    TestServer() = default;

    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t dns_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::uint16_t kdc_port_ = 0;
    std::string dir_;
    std::string record_path_;
    std::string socket_path_;
    std::string topology_;
    std::string set_name_;
    std::vector<std::string> addresses_;
    std::string pending_;  // bytes read from the server's answers beyond the last line
    std::unique_ptr<std::mutex> control_mutex_ = std::make_unique<std::mutex>();
};

}  // namespace testing
