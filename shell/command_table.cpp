/*
 * Looks up a named command, checks its arguments and runs its handler, either at once or on a pool
 * of detached threads. `dispatch` copies what an asynchronous call needs into a task, a worker
 * runs it, and the answer travels back through a GLib idle source to the main loop. The pool's
 * queue and counters are shared by submitters and workers under one mutex, which is released while
 * a task runs.
 */
#include "shell/command_table.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvra::shell {
namespace {

const char* type_text(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "a string";
        case ArgType::Boolean:
            return "a boolean";
        case ArgType::UnsignedInteger:
            return "a non-negative integer";
        case ArgType::Any:
            return "any value";
    }
    return "any value";
}

bool has_type(const nlohmann::json& value, ArgType type) {
    switch (type) {
        case ArgType::Text:
            return value.is_string();
        case ArgType::Boolean:
            return value.is_boolean();
        // A 5 parsed from JSON text is stored as unsigned, but json(5) built from a C++ int is
        // signed and fails this test.
        case ArgType::UnsignedInteger:
            return value.is_number_unsigned();
        case ArgType::Any:
            return true;
    }
    return false;
}

// Elastic pool: a task that finds no idle worker starts one, so a long task
// never holds up a short one. Idle workers end after kIdleLife.
class WorkerPool {
  public:
    void submit(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(work));
        // Compared with the queue length, not zero, because a notified worker still counts as idle
        // until it wakes. With one idle worker, a first task gives 1 >= 1 and a notify; a second
        // before it wakes gives 1 >= 2 and a new thread. At the cap the task waits in the queue.
        if (idle_ >= queue_.size() || workers_ >= kMaxWorkers) {
            ready_.notify_one();
            return;
        }
        // Counted under the lock before the thread exists, so concurrent submits cannot together
        // pass kMaxWorkers.
        ++workers_;
        lock.unlock();
        try {
            std::thread([this] { worker_loop(); }).detach();
            return;
        } catch (const std::system_error&) {
        }
        lock.lock();
        --workers_;
        if (workers_ > 0) return;  // a running worker takes the task later
        // No worker at all and none can be made: run it here rather than lose it.
        auto task = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        task();
    }

  private:
    static constexpr auto kIdleLife = std::chrono::seconds(30);

    void worker_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            // The predicate is tested before sleeping, so a new worker takes queued work without
            // needing a notify. False means the queue was still empty when the 30 seconds ran out.
            bool woke = ready_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); });
            --idle_;
            if (!woke) {
                // The lock has been held since the last look at the queue, so no submit can count
                // on a worker that is about to leave.
                --workers_;
                return;
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

WorkerPool& pool() {
    // Never destroyed: workers may still be blocked in a request at exit.
    static auto* instance = new WorkerPool();
    return *instance;
}

// Frees the function boxed by `run_on_main_loop`. G_SOURCE_REMOVE makes the source run once;
// staying installed would call a deleted function.
gboolean run_boxed(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    delete work;
    return G_SOURCE_REMOVE;
}

// Turns an escaping exception into an error reply, so the caller still gets its answer.
CommandReply run_guarded(const std::string& name, const CommandHandler& handler,
                         const nlohmann::json& args) {
    try {
        return handler(args);
    } catch (const std::exception& error) {
        return std::unexpected(name + " task failed: " + error.what());
    } catch (...) {
        return std::unexpected(name + " task failed: unknown error");
    }
}

}  // namespace

std::expected<void, std::string> check_command_args(std::string_view command,
                                                    const std::vector<ArgSpec>& specs,
                                                    const nlohmann::json& args) {
    if (!args.is_object()) {
        return std::unexpected("invalid args for command `" + std::string(command) +
                               "`: expected an object of named arguments");
    }
    for (const auto& spec : specs) {
        auto found = args.find(spec.name);
        // Null counts as absent even for ArgType::Any, so a required argument sent as null reads
        // as missing, not as a wrong type.
        bool absent = found == args.end() || found->is_null();
        std::string prefix =
            "invalid args `" + spec.name + "` for command `" + std::string(command) + "`: ";
        if (absent) {
            if (!spec.optional) return std::unexpected(prefix + "missing required argument");
            continue;
        }
        if (!has_type(*found, spec.type)) {
            return std::unexpected(prefix + "expected " + type_text(spec.type));
        }
    }
    return {};
}

const nlohmann::json* optional_arg(const nlohmann::json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(name);
    if (found == args.end() || found->is_null()) return nullptr;
    // Points into `args`, so it is valid no longer than that object.
    return &*found;
}

void CommandTable::register_command(std::string name, CommandSpec spec) {
    commands_.insert_or_assign(std::move(name), std::move(spec));
}

bool CommandTable::has_command(std::string_view name) const {
    return commands_.find(name) != commands_.end();
}

void CommandTable::dispatch(const std::string& name, const nlohmann::json& args,
                            ReplySink reply) const {
    auto found = commands_.find(name);
    if (found == commands_.end()) {
        reply(std::unexpected("Command " + name + " not found"));
        return;
    }
    const CommandSpec& spec = found->second;
    // Handlers thus see {} instead of null. The worker's task captures this value by copy, since
    // the caller's `args` may be gone when it runs.
    const nlohmann::json effective = args.is_null() ? nlohmann::json::object() : args;
    if (auto checked = check_command_args(name, spec.args, effective); !checked) {
        // Refusals are answered before `dispatch` returns, even for an asynchronous command.
        reply(std::unexpected(checked.error()));
        return;
    }
    if (spec.kind == CommandKind::Sync) {
        reply(run_guarded(name, spec.handler, effective));
        return;
    }
    // The table is filled before the loop starts and never changed after, so
    // the handler may be copied out and run without a lock.
    run_on_worker([name, handler = spec.handler, effective, reply = std::move(reply)]() mutable {
        CommandReply answer = run_guarded(name, handler, effective);
        run_on_main_loop([reply = std::move(reply), answer = std::move(answer)]() mutable {
            reply(std::move(answer));
        });
    });
}

CommandTable& command_table() {
    static auto* table = new CommandTable();
    return *table;
}

// An exception leaving `work` on a pool thread ends the process, so it must be caught inside, as
// `dispatch` does for handlers.
void run_on_worker(std::function<void()> work) {
    pool().submit(std::move(work));
}

void run_on_main_loop(std::function<void()> work) {
    // May be called from any thread. The priority is above GLib's usual idle level, so replies do
    // not wait behind ordinary idle work.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(work)),
                    nullptr);
}

}  // namespace kelvra::shell
