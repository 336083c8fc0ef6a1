/*
 * Sends one request to the Core over a loopback connection and turns the reply into a JSON value
 * or one error text. Each step runs only when the one before it succeeded: parse the address,
 * connect, check the peer's user, set the timeouts, send, read one line, parse it. The peer check
 * has to stay ahead of the send, since the request carries the token.
 */
#include "protocol/core_exchange.h"

#include <unistd.h>

#include <utility>

#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"
#include "protocol/wire_protocol.h"

namespace kelvra {
namespace {

// Joins the process id and the nanoseconds since the epoch, as in
// "client-4321-1700000000000000000". The process id keeps apart clients that run at the same
// moment; a clock set before 1970 counts as 0.
std::string client_request_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return "client-" + std::to_string(::getpid()) + "-" +
           std::to_string(nanos < 0 ? 0 : static_cast<unsigned long long>(nanos));
}

}  // namespace

TextResult<nlohmann::json> exchange_core_request(const CoreConfig& config, std::string token,
                                                 std::string_view method, nlohmann::json params,
                                                 std::chrono::milliseconds io_timeout) {
    auto address =
        parse_socket_address(config.listenHost + ":" + std::to_string(config.listenPort));
    if (!address) return text_error("invalid Core address: " + address.error());
    auto connection = connect_with_timeout(*address, kCoreConnectTimeout);
    if (!connection) return text_error("Core is unavailable: " + connection.error());
    // Any local user may bind a free loopback port; the token goes only to a
    // listener of our own user.
    if (auto peer = check_loopback_peer_same_user(connection->get()); !peer) {
        return text_error("Core is unavailable: " + peer.error());
    }
    set_io_timeouts(connection->get(), io_timeout);

    const CoreRequest request{client_request_id(), std::move(token), std::string(method),
                              std::move(params)};
    if (auto sent = send_all(connection->get(), serialize_core_request(request)); !sent) {
        return text_error("cannot write Core request: " + system_error_text(sent.error()));
    }
    auto reply = read_line(connection->get(), kMaxWireLineBytes);
    if (!reply) return text_error("cannot read Core response: " + reply.error());
    auto response = parse_core_response(*reply);
    if (!response) return text_error("invalid Core response: " + response.error());
    // The flag and the member it calls for must agree: `ok` without a result, or a refusal without
    // an error, falls through to the "incomplete response" text.
    if (response->ok && response->result) return std::move(*response->result);
    if (!response->ok && response->error) {
        return text_error(response->error->code + ": " + response->error->message);
    }
    return text_error("Core returned an incomplete response");
}

}  // namespace kelvra
