#pragma once
// The command table: the only road from the page to native code.
//
// A command is registered once, by its exact name, before the event loop
// starts (`register_all_commands` in shell_wiring.cpp is the one place that
// does it). The page calls `kelvraHost.core.invoke(name, args)`; the bridge
// (shell/platform/web_window.cpp) applies the permission decision, then
// hands the call to `CommandTable::dispatch` on the GTK main thread.
//
// Answers. A command answers exactly once with `CommandReply`: a JSON value
// on success, or one plain text on failure. The page's promise resolves with
// the value or rejects with that very string (never an Error object).
//
// Arguments. The page sends one JSON object (a missing `args` reads as {}).
// Each command declares its arguments as `ArgSpec`s; the table checks them
// before the command runs and refuses a wrong type with
// "invalid args `{arg}` for command `{name}`: ...". An optional argument may be
// missing or null. Keys that no spec names are ignored. The handler receives
// the object as sent.
//
// Threading rules.
//  - `CommandKind::Sync` handlers run on the GTK main thread inside
//    `dispatch` and must not block (no Core call, no dialog, no HTTP).
//  - `CommandKind::Async` handlers run on a worker of an elastic pool: a call
//    that finds no idle worker gets a new thread (up to kMaxWorkers), idle
//    workers end after a while. A 120 s model request or an open dialog
//    therefore never delays the 2.5 s status poll. Async handlers may block.
//    They must not touch GTK directly; queue that work with
//    `run_on_main_loop` (a dialog does, and the worker waits for the
//    owner's answer).
//  - The reply of an async handler is delivered on the GTK main loop
//    (g_idle_add); the `ReplySink` given to `dispatch` is only ever called
//    on the main thread, exactly once.
//  - Handlers must not throw; an escaping exception is caught and answered
//    as "{name} task failed: {what}".

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/main_loop.h"

namespace kelvra::shell {

// Objects keep the order the handler built them in (a Core result parsed into
// nlohmann::json converts implicitly and keeps its ascending keys).
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;

enum class CommandKind { Sync, Async };

enum class ArgType {
    Text,             // JSON string
    Boolean,          // JSON true/false
    UnsignedInteger,  // whole JSON number >= 0 (not 1.0, not -1, not "5")
    Any,              // any JSON value
};

struct ArgSpec {
    std::string name;
    ArgType type = ArgType::Any;
    bool optional = true;
};

using CommandHandler = std::function<CommandReply(const nlohmann::json& args)>;
// Receives the answer of one invocation; called once, on the main thread.
using ReplySink = std::function<void(CommandReply)>;

struct CommandSpec {
    CommandKind kind = CommandKind::Async;
    std::vector<ArgSpec> args;
    CommandHandler handler;
};

// Checks `args` against the specs. Error text as described above.
[[nodiscard]] std::expected<void, std::string> check_command_args(std::string_view command,
                                                                  const std::vector<ArgSpec>& specs,
                                                                  const nlohmann::json& args);

// Reads an optional argument: nullptr when missing or null.
const nlohmann::json* optional_arg(const nlohmann::json& args, std::string_view name);

class CommandTable {
  public:
    // Replaces an earlier registration of the same name.
    void register_command(std::string name, CommandSpec spec);
    bool has_command(std::string_view name) const;

    // Runs one invocation whose permission was already granted. Unknown names
    // answer "Command {name} not found". Must be called on the main thread.
    void dispatch(const std::string& name, const nlohmann::json& args, ReplySink reply) const;

  private:
    std::map<std::string, CommandSpec, std::less<>> commands_;
};

// The process's one table, filled before the event loop starts.
CommandTable& command_table();

inline constexpr std::size_t kMaxWorkers = 64;

}  // namespace kelvra::shell
