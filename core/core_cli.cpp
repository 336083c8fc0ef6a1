/*
 * Sends one request to the running Core and turns the outcome into a printed line and an exit
 * code. run_cli_option picks the method and hands it to core_cli_call, which needs the
 * configuration first, then the owner token, and stops at the first failure with that step's error
 * text.
 */
#include "core/core_cli.h"

#include <cstdio>
#include <string>

#include "protocol/core_config.h"
#include "protocol/core_exchange.h"
#include "protocol/owner_token.h"
#include "protocol/strict_json.h"
#include "protocol/version.h"

namespace kelvra {
namespace {

void print_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

TextResult<nlohmann::json> core_cli_call(Env& env, std::string_view method,
                                         const nlohmann::json& params) {
    auto config = load_core_config(env);
    if (!config) return std::unexpected(config.error());
    auto token = read_owner_token(env);
    if (!token) return std::unexpected(token.error());
    return exchange_core_request(*config, std::move(*token), method, params);
}
int run_cli_option(Env& env, std::string_view option) {
    if (option == "--health") {
        if (!core_cli_call(env, "core.health", nullptr)) {
            print_line(stderr, "Kelvra AI Core command error: Kelvra AI Core is not reachable");
            return 1;
        }
        // The reply only shows that a Core answered; product and version come from this program's
        // own constants.
        print_line(stdout, R"({"product":"Kelvra AI","status":"READY","version":")" +
                               std::string(kProductVersion) + "\"}");
        return 0;
    }
    // Anything but --status becomes a shutdown here, so callers must reject unknown options
    // beforehand.
    const std::string_view method = option == "--status" ? "core.status" : "core.shutdown";
    auto result = core_cli_call(env, method, nullptr);
    if (!result) {
        print_line(stderr, "Kelvra AI Core command error: " + result.error());
        return 1;
    }
    print_line(stdout, dump_compact(*result));
    return 0;
}

}  // namespace kelvra
