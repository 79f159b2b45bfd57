#include "testing/test_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto START_TIMEOUT = std::chrono::seconds(60);
constexpr auto CONTROL_TIMEOUT = std::chrono::seconds(60);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

[[noreturn]] void fail_with(const std::string& what) {
    throw std::runtime_error("test server: " + what);
}

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vantu-test-server-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail_with(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    }
    return pattern;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool child_alive(int pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

TestServer TestServer::start(TestServerOptions options) {
    TestServer server;
    server.dir_ = make_temp_dir();
    server.record_path_ = server.dir_ + "/messages.jsonl";
    const std::string port_file = server.dir_ + "/port";

    nlohmann::json config = options.config;
    if (!config.is_object()) {
        fail_with("config must be a JSON object");
    }
    config["topology"] = options.topology;
    server.topology_ = options.topology;
    server.set_name_ = config.value("setName", std::string("rs0"));
    if (config.contains("members")) {
        // A member without a host is 127.0.0.<position>, as the server places it.
        int position = 0;
        for (const auto& member : config["members"]) {
            ++position;
            server.addresses_.push_back(
                member.value("host", "127.0.0." + std::to_string(position)));
        }
    } else {
        const int count = options.topology == "replset" ? 3 : 1;
        for (int i = 1; i <= count; ++i) {
            server.addresses_.push_back("127.0.0." + std::to_string(i));
        }
    }

    std::string fixture = options.fixture;
    if (fixture.find('/') == std::string::npos && !fixture.ends_with(".json")) {
        fixture = std::string(QUARVEL_TEST_FIXTURE_DIR) + "/" + fixture + ".json";
    }
    // -B: the interpreter writes no bytecode files into the source tree.
    std::vector<std::string> args = {QUARVEL_PYTHON,
                                     "-B",
                                     std::string(QUARVEL_TEST_SERVER_DIR) + "/vantu_test_server.py",
                                     "--fixture",
                                     fixture,
                                     "--config",
                                     config.dump(),
                                     "--port-file",
                                     port_file,
                                     "--record",
                                     server.record_path_};
    if (options.unix_socket) {
        server.socket_path_ = server.dir_ + "/server.sock";
        args.push_back("--unix-socket");
        args.push_back(server.socket_path_);
    }

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec, so that no other child keeps this server's standard input open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        fail_with(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    server.stdin_fd_ = in_pipe[1];
    server.stdout_fd_ = out_pipe[0];
    if (spawned != 0) {
        fail_with(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
    }
    server.pid_ = pid;
    // Writing to a server that died must fail with EPIPE, not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    const auto deadline = Clock::now() + START_TIMEOUT;
    while (!std::filesystem::exists(port_file)) {
        if (!child_alive(server.pid_)) {
            server.pid_ = -1;
            fail_with("the server exited before listening (see its error output above)");
        }
        if (Clock::now() > deadline) {
            fail_with("the server did not start listening in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // "<port>\n", then "dns <port>\n", "http <port>\n", "kdc <port>\n" for the servers asked for.
    const std::string ports = read_file(port_file);
    if (!options.unix_socket) {
        server.port_ = static_cast<std::uint16_t>(std::stoi(ports));
    }
    const auto extra_port = [&ports](std::string_view name) -> std::uint16_t {
        std::string needle = "\n";
        needle.append(name).push_back(' ');
        const auto at = ports.find(needle);
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint16_t>(std::stoi(ports.substr(at + needle.size())));
    };
    server.dns_port_ = extra_port("dns");
    server.http_port_ = extra_port("http");
    server.kdc_port_ = extra_port("kdc");
    return server;
}

TestServer::TestServer(TestServer&& other) noexcept {
    *this = std::move(other);
}

TestServer& TestServer::operator=(TestServer&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        port_ = other.port_;
        dns_port_ = other.dns_port_;
        http_port_ = other.http_port_;
        kdc_port_ = other.kdc_port_;
        dir_ = std::exchange(other.dir_, {});
        record_path_ = std::move(other.record_path_);
        socket_path_ = std::move(other.socket_path_);
        topology_ = std::move(other.topology_);
        set_name_ = std::move(other.set_name_);
        addresses_ = std::move(other.addresses_);
        pending_ = std::move(other.pending_);
        control_mutex_ = std::move(other.control_mutex_);
    }
    return *this;
}

TestServer::~TestServer() {
    stop();
}

void TestServer::stop() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);  // the server's signal to exit
        stdin_fd_ = -1;
    }
    if (pid_ > 0) {
        const auto deadline = Clock::now() + STOP_TIMEOUT;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::string TestServer::host() const {
    if (!socket_path_.empty()) {
        return socket_path_;
    }
    return addresses_.front() + ":" + std::to_string(port_);
}

std::vector<std::string> TestServer::hosts() const {
    std::vector<std::string> out;
    for (const auto& address : addresses_) {
        out.push_back(address + ":" + std::to_string(port_));
    }
    return out;
}

std::string TestServer::uri(std::string_view user_info, std::string_view options) const {
    std::string out = "vantudb://";
    if (!user_info.empty()) {
        out.append(user_info).push_back('@');
    }
    if (!socket_path_.empty()) {
        // A socket path goes into a connection string percent-encoded ('/' would end the host
        // list).
        for (const char c : socket_path_) {
            if (c == '/') {
                out += "%2F";
            } else {
                out.push_back(c);
            }
        }
    } else {
        const auto members = hosts();
        for (std::size_t i = 0; i < members.size(); ++i) {
            out += (i ? "," : "") + members[i];
        }
    }
    out += "/";
    std::string query;
    if (topology_ == "replset") {
        query = "replicaSet=" + set_name_;
    } else if (topology_ == "loadbalanced") {
        query = "loadBalanced=true";
    }
    if (!options.empty()) {
        query += (query.empty() ? "" : "&") + std::string(options);
    }
    if (!query.empty()) {
        out += "?" + query;
    }
    return out;
}

std::vector<std::string> TestServer::raw_messages() const {
    std::vector<std::string> out;
    std::ifstream in(record_path_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<nlohmann::ordered_json> TestServer::messages() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : raw_messages()) {
        out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
}

std::vector<nlohmann::ordered_json> TestServer::commands(std::string_view command_name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& message : messages()) {
        if (message.contains("body") && !message["body"].empty() &&
            message["body"].begin().key() == command_name) {
            out.push_back(std::move(message["body"]));
        }
    }
    return out;
}

nlohmann::json TestServer::control(const nlohmann::json& request) {
    std::lock_guard lock(*control_mutex_);
    if (stdin_fd_ < 0) {
        fail_with("the server is stopped");
    }
    const std::string line = request.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail_with(std::string("cannot write a control request: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + CONTROL_TIMEOUT;
    std::size_t newline;
    while ((newline = pending_.find('\n')) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            fail_with("no answer to a control request");
        }
        pollfd pfd{stdout_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail_with("the server closed its control channel");
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    auto answer = nlohmann::json::parse(pending_.substr(0, newline));
    pending_.erase(0, newline + 1);
    if (!answer.value("ok", false)) {
        fail_with("control request refused: " + answer.value("error", std::string("?")));
    }
    return answer;
}

void TestServer::fail(nlohmann::json failpoint) {
    failpoint["op"] = "failpoint";
    control(failpoint);
}

void TestServer::clear_failpoints() {
    control({{"op", "clearFailpoints"}});
}

std::string TestServer::step_down(std::string_view new_primary) {
    nlohmann::json request = {{"op", "stepDown"}};
    if (!new_primary.empty()) {
        request["newPrimary"] = std::string(new_primary);
    }
    const auto answer = control(request);
    return answer["primary"].is_string() ? answer["primary"].get<std::string>() : std::string();
}

}  // namespace testing
