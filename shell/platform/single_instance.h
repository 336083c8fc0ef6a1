#pragma once
// One running instance per user: a lock file "<identifier>-sim.lock" held with
// flock, and a Unix socket "<identifier>-siw.sock" on which the running
// instance receives the arguments of a later start. Both live in
// $XDG_RUNTIME_DIR when it is a 0700 folder of ours, else in the data root's
// runtime/ folder (made 0700). The socket answers only a peer of the same
// user (SO_PEERCRED).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/env.h"

namespace kelvra::shell {

struct SecondInstanceMessage {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

inline constexpr std::size_t kMaxSecondInstanceMessage = 64 * 1024;

// One line of compact JSON: {"args":[...],"cwd":"..."} and "\n". Bytes that
// are not UTF-8 become U+FFFD (a switch must match exactly anyway).
std::string encode_second_instance_message(const SecondInstanceMessage& message);
// Strict: an object with exactly an array of strings "args" and a string
// "cwd", at most kMaxSecondInstanceMessage bytes, ending in one "\n".
[[nodiscard]] std::expected<SecondInstanceMessage, std::string> decode_second_instance_message(
    std::string_view line);

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute path to a folder owned by us with no group or other rights; else
// the data root's runtime/ folder, created 0700 and checked the same way.
[[nodiscard]] std::expected<std::string, std::string> single_instance_dir(Env& env);

class SingleInstance {
  public:
    using Handler = std::function<void(SecondInstanceMessage)>;

    // Takes the lock. When another instance holds it, hands `message` to it
    // and answers Secondary (the caller then ends). Primary: the socket is
    // bound and `handler` is called on the GTK main loop for each later start.
    enum class Role { Primary, Secondary };
    [[nodiscard]] static std::expected<Role, std::string> acquire(
        Env& env, std::string_view identifier, const SecondInstanceMessage& message,
        Handler handler);
};

}  // namespace kelvra::shell
