#include "core_fixture_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "approval/confirmation_mac.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"
#include "support/temp_root.h"

extern char** environ;

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;

pid_t spawn_program(const std::string& localappdata, const std::vector<std::string>& launcher,
                    const std::vector<std::string>& args, const std::string& out_path,
                    const std::string& err_path) {
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LOCALAPPDATA=", 13) != 0) env_storage.emplace_back(*e);
    }
    env_storage.push_back("LOCALAPPDATA=" + localappdata);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_storage = launcher;
    arg_storage.push_back(core_binary_path());
    const std::string binary = arg_storage.front();
    arg_storage.insert(arg_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The Core keeps a stop signal ignored when it starts. The test program
    // may have been started with one ignored (a shell's background job
    // ignores SIGINT); the Core starts with their default handling and
    // nothing blocked, whatever started the tests, unless its launcher
    // says otherwise.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `limit`; answers the wait status or nullopt.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

UniqueFd connect_port(uint16_t port, std::chrono::milliseconds io_timeout) {
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    if (!address) return UniqueFd();
    auto fd = connect_with_timeout(*address, 30000ms);
    if (!fd) return UniqueFd();
    set_io_timeouts(fd->get(), io_timeout);
    return std::move(*fd);
}

}  // namespace

nlohmann::json read_only_grant(const std::string& id, const std::string& root) {
    return {{"schemaVersion", 1},
            {"grantId", id},
            {"root", root},
            {"readablePaths", {"src"}},
            {"allowedCapabilities", {"repository.read"}}};
}

nlohmann::json read_only_draft(const std::string& task_id, const std::string& grant_id) {
    return {{"taskId", task_id},        {"title", "title"},
            {"objective", "objective"}, {"grantId", grant_id},
            {"grantRevision", 1},       {"requestedCapabilities", {"repository.read"}}};
}

bool still_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool allow_descriptors(uint64_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
        limit.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    }
    return true;
}

std::string core_binary_path() {
    return std::string(KELVRA_BIN_DIR) + "/kelvra-ai-core";
}

uint16_t free_loopback_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

void grant_with_read_task(CoreFixture& core, const std::string& workspace) {
    core.ok("guard.grant.stage", {{"grant", read_only_grant("g1", workspace)}});
    core.approve("GRANT_ACTIVATE", "g1", 1);
    nlohmann::json draft = read_only_draft("t1", "g1");
    draft["grantRevision"] = 2;  // the activation's revision
    core.ok("task.create", {{"task", draft}});
}

uint64_t bytes_below(const std::string& folder) {
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    }
    return total;
}

int in_child_process(const std::function<bool()>& enter, const std::function<int()>& body) {
    constexpr int kNotEntered = 250;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!enter()) ::_exit(kNotEntered);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == kNotEntered ? -2 : WEXITSTATUS(status);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    kelvra::testing::write_file(path.string(), std::string(bytes));
}

::testing::AssertionResult wait_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                     WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) {
            return ::testing::AssertionFailure() << "waitid: " << errno;
        }
        if (info.si_pid == pid) {
            if (info.si_code == CLD_STOPPED) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "the Core ended instead of stopping";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the Core never reached the step";
}

std::string read_bytes(const std::filesystem::path& path) {
    return kelvra::testing::read_file(path.string());
}

std::string make_deep_folders(const std::string& base, const std::string& name, int levels) {
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string relative;
    for (int i = 0; i < levels && fd >= 0; ++i) {
        EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        relative += (relative.empty() ? "" : "/") + name;
    }
    ::close(fd);
    return relative;
}

void at_folder(const std::string& base, const std::string& relative,
               const std::function<void(int)>& fn) {
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t pos = 0;
    while (fd >= 0 && pos < relative.size()) {
        const std::size_t slash = relative.find('/', pos);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        const std::string name = relative.substr(pos, end - pos);
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        pos = end + 1;
    }
    ASSERT_GE(fd, 0);
    fn(fd);
    ::close(fd);
}

CoreResponse parse_reply(const std::string& line) {
    auto response = parse_core_response(line);
    EXPECT_TRUE(response) << "not a response: " << line.substr(0, 200);
    if (!response) return error_response("", "NO_RESPONSE", line);
    return std::move(*response);
}

CoreFixture::CoreFixture() {
    ignore_sigpipe();
    char pattern[] = "/tmp/kelvra-e2e-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) localappdata_ = pattern;
    std::filesystem::create_directories(path("config"));
    CoreConfig config = default_core_config(data_root());
    config.listenPort = free_loopback_port();
    write_config(config);
}

CoreFixture::~CoreFixture() {
    if (pid_ > 0) kill_hard();
    std::error_code ignored;
    if (!localappdata_.empty()) std::filesystem::remove_all(localappdata_, ignored);
}

std::string CoreFixture::path(std::string_view relative) const {
    return data_root() + "/" + std::string(relative);
}

std::optional<std::string> CoreFixture::read_file(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void CoreFixture::write_file(std::string_view relative, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << content;
}

CoreConfig CoreFixture::config() const {
    auto text = read_file("config/core.json");
    if (!text) return CoreConfig{};
    auto parsed = parse_core_config(*text);
    return parsed ? *parsed : CoreConfig{};
}

void CoreFixture::write_config(const CoreConfig& config) const {
    write_file("config/core.json", core_config_to_document(config));
}

std::string CoreFixture::token() const {
    return read_file("secrets/core.token").value_or("");
}

pid_t CoreFixture::spawn(const std::vector<std::string>& args) {
    ++run_count_;
    const std::string base = localappdata_ + "/spawn-" + std::to_string(run_count_);
    return spawn_program(localappdata_, launcher_, args, base + ".out", base + ".err");
}

::testing::AssertionResult CoreFixture::start() {
    ++run_count_;
    const std::string base = localappdata_ + "/core-" + std::to_string(run_count_);
    pid_ = spawn_program(localappdata_, launcher_, {}, base + ".out", base + ".err");
    if (pid_ <= 0) return ::testing::AssertionFailure() << "cannot spawn " << core_binary_path();
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // only a hang
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ::testing::AssertionFailure()
                   << "the Core ended with " << exit_code_of(status) << ": "
                   << kelvra::testing::read_file(base + ".err");
        }
        // Only a file: a FIFO planted at the name would block the read.
        if (std::filesystem::is_regular_file(
                std::filesystem::symlink_status(path("runtime/descriptor.json"))) &&
            read_file("runtime/descriptor.json")) {
            const CoreResponse health = call("core.health");
            if (health.ok) return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "the Core did not start serving";
}

CoreResponse CoreFixture::call(std::string_view method, const nlohmann::json& params) {
    return call_with_token(token(), method, params);
}

CoreResponse CoreFixture::call_with_token(std::string_view token, std::string_view method,
                                          const nlohmann::json& params, std::string_view id) {
    const CoreRequest request{std::string(id), std::string(token), std::string(method), params};
    const std::string reply = exchange_raw(serialize_core_request(request), false);
    if (reply.empty()) return error_response("", "NO_RESPONSE", "the connection closed unanswered");
    return parse_reply(reply);
}

nlohmann::json CoreFixture::ok(std::string_view method, const nlohmann::json& params) {
    CoreResponse r = call(method, params);
    EXPECT_TRUE(r.ok) << method << " " << params.dump() << ": "
                      << (r.error ? r.error->code + ": " + r.error->message : "");
    return r.result.value_or(nlohmann::json());
}

CoreError CoreFixture::fails(std::string_view method, const nlohmann::json& params) {
    CoreResponse r = call(method, params);
    EXPECT_FALSE(r.ok) << method << " " << params.dump() << " answered "
                       << r.result.value_or(nlohmann::json()).dump();
    return r.error.value_or(CoreError{});
}

std::string CoreFixture::mac_for(const std::string& challenge_id) const {
    auto secret = read_file("secrets/approval-bridge.key");
    EXPECT_TRUE(secret.has_value());
    auto mac = compute_confirmation_mac(trim_unicode(secret.value_or("")), challenge_id);
    EXPECT_TRUE(mac.has_value());
    return mac.value_or("");
}

CoreResponse CoreFixture::confirm(const std::string& challenge_id, const std::string& mac) {
    return call("approval.challenge.confirm",
                {{"challengeId", challenge_id}, {"confirmationMac", mac}});
}

void CoreFixture::approve(const std::string& action, const std::string& grant_id,
                          uint64_t revision) {
    const nlohmann::json challenge =
        ok("approval.challenge.create",
           {{"action", action}, {"grantId", grant_id}, {"expectedRevision", revision}});
    const std::string id = challenge.value("challengeId", "");
    ok("approval.challenge.confirm", {{"challengeId", id}, {"confirmationMac", mac_for(id)}});
}

std::vector<nlohmann::json> CoreFixture::audit_records() const {
    std::vector<nlohmann::json> records;
    const std::string text = read_file("audit/security-audit.jsonl").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return records;
}

std::string CoreFixture::exchange_raw(std::string_view bytes, bool half_close) {
    UniqueFd fd = connect_port(port(), io_timeout_);
    if (!fd.valid()) return {};
    (void)send_all(fd.get(), bytes);
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    return read_until_closed(fd.get());
}

std::string read_until_closed(int fd) {
    std::string reply;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

::testing::AssertionResult CoreFixture::stop() {
    const CoreResponse response = call("core.shutdown");
    if (!response.ok) {
        return ::testing::AssertionFailure()
               << "core.shutdown refused: " << serialize_core_response(response);
    }
    const int code = wait_exit();
    if (code != 0) return ::testing::AssertionFailure() << "the Core ended with " << code;
    return ::testing::AssertionSuccess();
}

int CoreFixture::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto status = wait_for(pid_, limit);
    if (!status) return -1;
    pid_ = -1;
    return exit_code_of(*status);
}

void CoreFixture::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

ProgramRun CoreFixture::run(const std::vector<std::string>& args) const {
    static std::atomic<int> counter{0};
    const std::string base = localappdata_ + "/run-" + std::to_string(counter.fetch_add(1));
    ProgramRun result;
    const pid_t pid = spawn_program(localappdata_, launcher_, args, base + ".out", base + ".err");
    if (pid <= 0) return result;
    if (auto status = wait_for(pid, 60s)) {
        result.exit_code = exit_code_of(*status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    result.out = kelvra::testing::read_file(base + ".out");
    result.err = kelvra::testing::read_file(base + ".err");
    return result;
}

std::vector<std::string> CoreFixture::log_lines() const {
    std::vector<std::string> lines;
    std::stringstream in(read_file("logs/core.log").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

LoggedRefusals logged_refusals(const std::vector<std::string>& log_lines) {
    LoggedRefusals logged;
    for (const auto& line : log_lines) {
        if (line.find("\tAUTH_DENIED\t") == std::string::npos) continue;
        ++logged.lines;
        const auto mark = line.find("refusals=");
        logged.refusals += mark == std::string::npos ? 1 : std::stoull(line.substr(mark + 9));
    }
    return logged;
}

}  // namespace kelvra::testing
