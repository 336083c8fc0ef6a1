/*
 * Gives one process a lock and a listening socket, and turns a later start into a message to that
 * process. acquire() picks the role: whoever gets the lock binds the socket, while a process that
 * finds it taken sends its arguments as one JSON line and waits for "ok". On the listening side
 * the main loop accepts, a worker reads and decodes, and the handler runs back on the main loop.
 * The lock also guards the socket path, so it must be held before that path is touched.
 */
#include "shell/platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/data_paths.h"
#include "protocol/env.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "shell/main_loop.h"

namespace kelvra::shell {
namespace {

constexpr auto kDeliveryWindow = std::chrono::seconds(5);

// lstat looks at the path itself, so a symbolic link fails the folder test whatever it points to.
// Mode 0750 is refused because 0750 & 077 leaves 050, while 0700 leaves 0.
bool private_folder(Env& env, const std::string& path) {
    auto st = env.lstat(path);
    if (!st) return false;
    return S_ISDIR(st->st_mode) && st->st_uid == ::geteuid() && (st->st_mode & 077) == 0;
}

// The limit holds for a single recv or send, not for the whole exchange. When it runs out the call
// fails with EAGAIN, which read_line() and send_all() treat as a failure.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel records these credentials, so the peer cannot choose them. On the connecting side
// they describe the process that called listen. A failed query counts as a foreign user.
bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::geteuid();
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the process
        // by default. One send may take only part of the data, so the loop continues with the
        // rest.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to and including the first "\n", at most `limit` bytes.
std::expected<std::string, std::string> read_line(int fd, std::size_t limit) {
    // Bytes that arrive in the same recv after the line break stay in the result. If the peer
    // closes early, the partial text, possibly empty, is returned as a success, so callers must
    // check the ending themselves.
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error_text(errno));
        if (n == 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
        // Tested after the append, so the string may exceed the limit by up to one buffer before
        // it is refused.
        if (line.size() > limit) return std::unexpected("message too long");
    }
    return line;
}

bool fill_address(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that memset has put there. With the 108
    // bytes of sun_path on Linux, the longest accepted path has 107.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

struct Listener {
    int fd = -1;
    SingleInstance::Handler handler;
};

// Owns `fd` and closes it on each way out. A refused message gets no answer, so the sender sees
// the connection end and reports that the hand-over was not confirmed.
void serve_connection(int fd, SingleInstance::Handler handler) {
    set_timeouts(fd, 2);
    auto line = read_line(fd, kMaxSecondInstanceMessage);
    if (!line) {
        g_warning("second start: cannot read its message: %s", line.error().c_str());
        ::close(fd);
        return;
    }
    auto message = decode_second_instance_message(*line);
    if (!message) {
        g_warning("second start: refused its message: %s", message.error().c_str());
        ::close(fd);
        return;
    }
    // This confirms that the message was accepted, not that it was handled; the sender can end
    // without waiting for the main loop.
    send_all(fd, "ok\n");
    ::close(fd);
    run_on_main_loop([handler = std::move(handler), message = std::move(*message)]() mutable {
        handler(std::move(message));
    });
}

gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept must not remove the watch, or later starts could no longer reach this
    // instance. On Linux the accepted socket does not inherit the listener's non-blocking mode, so
    // the timeouts set by the worker take effect.
    if (client < 0) return G_SOURCE_CONTINUE;
    if (!same_user_peer(client)) {
        g_warning("second start: refused a connection from another user");
        ::close(client);
        return G_SOURCE_CONTINUE;
    }
    // Reading may wait for a slow peer: keep it off the main loop.
    run_on_worker([client, handler = listener->handler] { serve_connection(client, handler); });
    return G_SOURCE_CONTINUE;
}

std::expected<void, std::string> deliver(const std::string& socket_path,
                                         const SecondInstanceMessage& message) {
    sockaddr_un address{};
    if (!fill_address(address, socket_path)) return std::unexpected("socket path too long");
    // The window covers connecting only, with a new attempt about every 50 ms. It is tested after
    // a failed attempt, so at least one is made. Once connected, a failure is final and the
    // message is not sent again.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryWindow;
    std::string last_error;
    // The running instance may hold the lock but not listen yet.
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected("cannot make a socket: " + system_error_text(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (!same_user_peer(fd)) {
                ::close(fd);
                return std::unexpected("the single-instance socket belongs to another user");
            }
            set_timeouts(fd, 5);
            if (!send_all(fd, encode_second_instance_message(message))) {
                // Read before close, which may overwrite errno.
                last_error = system_error_text(errno);
                ::close(fd);
                return std::unexpected("cannot send to the running instance: " + last_error);
            }
            auto answer = read_line(fd, 16);
            ::close(fd);
            if (answer && *answer == "ok\n") return {};
            return std::unexpected("the running instance did not confirm the hand-over");
        }
        last_error = system_error_text(errno);
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("cannot reach the running instance: " + last_error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// JSON escapes line breaks inside strings, so the one added at the end is the only raw one. The
// decoder relies on this to tell one message from two.
std::string encode_second_instance_message(const SecondInstanceMessage& message) {
    nlohmann::ordered_json doc;
    doc["args"] = nlohmann::ordered_json::array();
    for (const auto& arg : message.args) doc["args"].push_back(to_valid_utf8(arg));
    doc["cwd"] = to_valid_utf8(message.cwd);
    return dump_compact(doc) + "\n";
}

std::expected<SecondInstanceMessage, std::string> decode_second_instance_message(
    std::string_view line) {
    if (line.size() > kMaxSecondInstanceMessage) return std::unexpected("message too long");
    if (line.empty() || line.back() != '\n') return std::unexpected("message has no line end");
    line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos) return std::unexpected("message has two lines");
    StrictJsonOptions options;
    options.max_depth = 4;
    auto doc = parse_strict_json(line, options);
    if (!doc) return std::unexpected("message is not JSON: " + doc.error());
    // Exactly two members, with both lookups below succeeding, leaves no room for an unknown key.
    if (!doc->is_object() || doc->size() != 2)
        return std::unexpected("message is not the expected object");
    auto args = doc->find("args");
    auto cwd = doc->find("cwd");
    if (args == doc->end() || !args->is_array()) return std::unexpected("message has no args list");
    if (cwd == doc->end() || !cwd->is_string()) return std::unexpected("message has no cwd");
    SecondInstanceMessage message;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::unexpected("message args must be strings");
        message.args.push_back(arg.get<std::string>());
    }
    message.cwd = cwd->get<std::string>();
    return message;
}

std::expected<std::string, std::string> single_instance_dir(Env& env) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && private_folder(env, runtime)) return std::string(runtime);
    auto root = data_root_dir();
    if (!root) return std::unexpected(root.error());
    std::string dir = *root + "/runtime";
    if (auto made = create_dirs(env, dir); !made) {
        return std::unexpected("cannot create " + dir + ": " + system_error_text(made.error()));
    }
    // Checked even after a successful create, because the folder may have existed before with
    // another owner or wider rights.
    if (!private_folder(env, dir)) {
        return std::unexpected(dir + " is not a private folder of this user (mode 0700)");
    }
    return dir;
}

std::expected<SingleInstance::Role, std::string> SingleInstance::acquire(
    Env& env, std::string_view identifier, const SecondInstanceMessage& message, Handler handler) {
    auto dir = single_instance_dir(env);
    if (!dir) return std::unexpected(dir.error());
    const std::string lock_path = *dir + "/" + std::string(identifier) + "-sim.lock";
    const std::string socket_path = *dir + "/" + std::string(identifier) + "-siw.sock";

    // The file stays behind; what counts is the lock on it, which the kernel drops when its holder
    // ends. O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock
    // beyond that.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return std::unexpected("cannot open " + lock_path + ": " + system_error_text(errno));
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        ::close(lock_fd);
        if (saved != EWOULDBLOCK) {
            return std::unexpected("cannot lock " + lock_path + ": " + system_error_text(saved));
        }
        if (auto sent = deliver(socket_path, message); !sent) return std::unexpected(sent.error());
        return Role::Secondary;
    }
    // The lock stays held (and its descriptor open) until the process ends.

    struct stat st {};
    // Only the lock holder gets here, so a socket file found now has no running owner. It has to
    // go, since bind fails on an existing path.
    if (::lstat(socket_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(socket_path + " exists and is not a socket");
        ::unlink(socket_path.c_str());  // left by an instance that ended
    }
    sockaddr_un address{};
    if (!fill_address(address, socket_path))
        return std::unexpected("socket path too long: " + socket_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("cannot make a socket: " + system_error_text(errno));
    // bind creates the socket file under the umask, so 077 withholds group and other rights. The
    // umask belongs to the whole process, hence the quick return to the old value.
    mode_t old_mask = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int saved = errno;
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        // With bind successful the failure came from listen, so its errno replaces the saved one.
        if (bound == 0) saved = errno;
        ::close(fd);
        return std::unexpected("cannot listen on " + socket_path + ": " + system_error_text(saved));
    }
    auto* listener = new Listener{fd, std::move(handler)};  // lives as long as the process
    // Accepting begins once the main loop runs; connections made earlier wait in the listen queue.
    g_unix_fd_add(fd, G_IO_IN, on_incoming, listener);
    return Role::Primary;
}

}  // namespace kelvra::shell
