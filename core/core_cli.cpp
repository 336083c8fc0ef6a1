#include "core/core_cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "protocol/core_config.h"
#include "protocol/loopback_peer.h"
#include "protocol/owner_token.h"
#include "protocol/socket_io.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "protocol/wire_protocol.h"

namespace kelvra {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{450};
constexpr std::chrono::milliseconds kIoTimeout{3000};

std::string client_request_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return "client-" + std::to_string(::getpid()) + "-" +
           std::to_string(nanos < 0 ? 0 : static_cast<unsigned long long>(nanos));
}

void print_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

TextResult<nlohmann::json> core_cli_call(std::string_view method, const nlohmann::json& params) {
    auto config = load_core_config();
    if (!config) return std::unexpected(config.error());
    auto token = read_owner_token();
    if (!token) return std::unexpected(token.error());

    auto address =
        parse_socket_address(config->listenHost + ":" + std::to_string(config->listenPort));
    if (!address) return text_error("invalid Core address: " + address.error());
    auto connection = connect_with_timeout(*address, kConnectTimeout);
    if (!connection) return text_error("Core is unavailable: " + connection.error());
    // Any local user may bind a free loopback port; the token goes only to a
    // listener of our own user.
    if (auto peer = check_loopback_peer_same_user(connection->get()); !peer) {
        return text_error("Core is unavailable: " + peer.error());
    }
    set_io_timeouts(connection->get(), kIoTimeout);

    const CoreRequest request{client_request_id(), std::move(*token), std::string(method), params};
    const std::string line = serialize_core_request(request);
    if (auto written = send_all(connection->get(), line); !written) {
        return text_error("cannot write Core request: " + system_error_text(written.error()));
    }
    auto reply = read_line(connection->get(), kMaxWireLineBytes);
    if (!reply) return text_error("cannot read Core response: " + reply.error());
    auto response = parse_core_response(*reply);
    if (!response) return text_error("invalid Core response: " + response.error());
    if (response->ok && response->result) return std::move(*response->result);
    if (!response->ok && response->error) {
        return text_error(response->error->code + ": " + response->error->message);
    }
    return text_error("Core returned an incomplete response");
}

int run_cli_option(std::string_view option) {
    if (option == "--health") {
        if (!core_cli_call("core.health", nullptr)) {
            print_line(stderr, "Kelvra AI Core command error: Kelvra AI Core is not reachable");
            return 1;
        }
        print_line(stdout, R"({"product":"Kelvra AI","status":"READY","version":"0.2.22"})");
        return 0;
    }
    const std::string_view method = option == "--status" ? "core.status" : "core.shutdown";
    auto result = core_cli_call(method, nullptr);
    if (!result) {
        print_line(stderr, "Kelvra AI Core command error: " + result.error());
        return 1;
    }
    print_line(stdout, dump_compact(*result));
    return 0;
}

}  // namespace kelvra
