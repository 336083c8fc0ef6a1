#pragma once
// Client of the local model runtime (an Ollama server on the loopback
// address). Every routine blocks; callers run them on a worker thread. Each
// request builds its own HTTP client, so concurrent calls share nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/core_error.h"

namespace kelvra::shell {

inline constexpr const char* kLocalModelEndpoint = "http://127.0.0.1:11434";
inline constexpr const char* kLocalModelRuntime = "ollama";
inline constexpr const char* kDefaultPullModel = "qwen2.5-coder:1.5b";
inline constexpr const char* kDefaultPersona = "standalone";
inline constexpr std::size_t kChatHistoryWindow = 20;
inline constexpr std::size_t kMaxModelNameBytes = 200;

struct LocalModelClientOptions {
    // Total time of one request. Only tests shorten it.
    long timeout_ms = 120'000;
};

// "404 Not Found": the code and its standard reason phrase.
std::string http_status_text(long status);

// GET /api/tags: the parsed answer.
[[nodiscard]] TextResult<nlohmann::json> list_local_models(
    const LocalModelClientOptions& options = {});

// The installed model to use: the requested one when it is listed, else the
// first listed model that has a name.
[[nodiscard]] TextResult<std::string> select_local_model(
    const nlohmann::json& tags, const std::optional<std::string>& requested);

// The system message, the usable part of the history and the prompt.
nlohmann::json build_chat_messages(const std::string& prompt, const std::string& persona,
                                   const nlohmann::json& history);

// One non-streaming chat turn: LocalChatReply.
[[nodiscard]] TextResult<nlohmann::json> chat_with_local_model(
    const std::string& prompt, const std::optional<std::string>& model,
    const std::optional<std::string>& persona, const nlohmann::json& history,
    const LocalModelClientOptions& options = {});

// POST /api/pull without streaming: LocalModelPullResult.
[[nodiscard]] TextResult<nlohmann::json> pull_local_model(
    const std::string& model, const LocalModelClientOptions& options = {});

// LocalModelStatus built from the model list.
[[nodiscard]] TextResult<nlohmann::json> describe_local_models(
    const LocalModelClientOptions& options = {});

}  // namespace kelvra::shell
