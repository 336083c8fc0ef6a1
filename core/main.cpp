// kelvra-ai-core: without an argument the Core service for this owner; with
// "--health", "--status" or "--shutdown" its own command-line client.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "approval/bridge_secret.h"
#include "checkpoint/checkpoint_root.h"
#include "core/audit_journal.h"
#include "core/core_cli.h"
#include "core/core_log.h"
#include "core/grant_store.h"
#include "core/owner_lock.h"
#include "core/runtime_files.h"
#include "core/service_run.h"
#include "core/stop_signals.h"
#include "executor/replacement_record.h"
#include "protocol/core_config.h"
#include "protocol/data_paths.h"
#include "protocol/owner_token.h"
#include "protocol/socket_io.h"
#include "protocol/try.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

TextResult<void> serve(Env& env) {
    TRY(prepare_data_dirs(env));
    // Nothing is written before the lock is held: another Core may own the
    // folder, and its files are not ours to recover, rotate or replace.
    auto lock = acquire_owner_lock(env);
    if (!lock) {
        // That Core serves; leave quietly.
        if (lock.error().kind == OwnerLockErrorKind::kHeldByAnotherCore) return {};
        return std::unexpected(std::move(lock.error().text));
    }
    // Every end removes the lock and descriptor.
    RuntimeFilesGuard runtime_files(std::move(*lock), env);
    const auto write_note = [&env](const std::string& text) { log_store_write_note(env, text); };
    const auto repair_note = [&env](const std::string& text) { log_store_repair_note(env, text); };
    TRY_ASSIGN(config, load_owned_core_config(env, write_note));
    rotate_core_log(config.logMaxMiB, env);
    TRY_ASSIGN(owner_token, ensure_owner_token(env));
    // Recorded only once everything before serving has worked (see
    // `announce_start`).
    const CoreStartRecord start = plan_core_start(env);
    TRY_ASSIGN(listener, bind_listener(config, env));
    // The grant store and the task store open here, before the journal.
    TRY_ASSIGN(grant_store_file, grant_store_path());
    TRY_ASSIGN(grant_store, open_grant_store(grant_store_file, now_unix(env), env));
    TRY_ASSIGN(task_store_file, task_store_path());
    TRY_ASSIGN(task_store, open_task_store(task_store_file, now_unix(env), env,
                                           TaskStoreNotes{write_note, repair_note}));
    TRY_ASSIGN(journal_path, audit_journal_path());
    TRY_ASSIGN(journal, open_audit_journal(journal_path, env));
    // The approval bridge secret and the checkpoint root are prepared here.
    TRY_ASSIGN(secret_path, approval_secret_path());
    TRY_ASSIGN(approval_broker, load_approval_secret(secret_path, env));
    // Unfinished restores are finished here, before the first connection.
    TRY_ASSIGN(data_root, data_root_dir());
    TRY_ASSIGN(checkpoint_root,
               prepare_checkpoint_root(
                   env, checkpoint_store_root(config, data_root),
                   [&env](std::string_view line) { log_event(env, kTagRecovery, line); }));
    // Hidden files that killed replacements left beside the owner's files:
    // replacements record them in the checkpoint store (whose flushes make
    // the records durable), and did in a folder of their own before.
    const auto recovery_note = [&env](const std::string& line) {
        log_event(env, kTagRecovery, line);
    };
    TRY(settle_replacement_records_in(env, checkpoint_root, recovery_note));
    TRY_ASSIGN(replacement_records, replacement_records_dir());
    TRY(settle_replacement_records(env, replacement_records, recovery_note));

    CoreState state{.config = std::move(config),
                    .audit_journal = std::move(journal),
                    .grant_store = std::move(grant_store),
                    .task_store = std::move(task_store),
                    .approval_broker = std::move(approval_broker),
                    .checkpoint_root = std::move(checkpoint_root),
                    .start_instant = std::chrono::steady_clock::now(),
                    .startedUnix = start.state.lastStartedUnix.value_or(0),
                    .recoveryCount = start.state.recoveryCount};
    auto service = build_core_service(std::move(state), std::move(owner_token), env);
    // From here a stop signal runs the clean stop; one that arrived during the
    // start has waited for this and stops the Core as soon as it serves.
    TRY(start_stop_signal_thread([service](int signal) {
        if (service->shutdown_requested.load()) return;
        log_event(service->env, kTagShutdownRequested,
                  std::string("signal ") + stop_signal_name(signal));
        (void)request_service_stop(*service);
    }));
    TRY(record_chain_verified(*service));
    TRY(announce_start(*service, start));

    TRY(accept_loop(listener, service));
    return stop_service(service, listener, start.state);
}

int run_service() {
    // The one place the Core chooses the real system; every step below is
    // handed this Env.
    Env& env = default_env();
    // Before any thread exists, so that every thread inherits the mask.
    TextResult<void> served = block_stop_signals();
    if (served) served = serve(env);
    int code = 0;
    if (!served) {
        log_event(env, kTagCoreFatal, served.error());
        std::fprintf(stderr, "Kelvra AI Core error: %s\n", served.error().c_str());
        code = 1;
    }
    if (connection_threads_running()) {
        // Detached worker threads may still be answering; end without
        // running static destructors underneath them.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace
}  // namespace kelvra

int main(int argc, char** argv) {
    kelvra::ignore_sigpipe();
    if (argc < 2) return kelvra::run_service();
    const std::string_view option = argv[1];
    if (option == "--health" || option == "--status" || option == "--shutdown") {
        return kelvra::run_cli_option(kelvra::default_env(), option);
    }
    std::fprintf(stderr, "%s\n", std::string(kelvra::kCoreUsage).c_str());
    return 2;
}
