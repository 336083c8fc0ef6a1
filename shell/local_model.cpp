/*
 * Talks to the model runtime over HTTP and turns each exchange into parsed JSON or a single error
 * text. Requests pass through runtime_request, which tells a client that could not be set up from
 * an exchange that failed. Its callers then check in a fixed order: transport, HTTP status, JSON
 * syntax, and last the members they need. A chat turn makes two requests, the model list to settle
 * the name and then the chat itself, so it can take up to twice the configured timeout. Apart from
 * the one-time curl initialisation, no state survives a call.
 */
#include "shell/local_model.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;

struct HttpReply {
    long status = 0;
    std::string body;
};

// Why a request failed: the client could not be built, or the exchange
// itself failed (refused, timed out, reset). The caller words each one.
struct HttpFailure {
    // True when no request was sent because the handle or its options could not be set up. Callers
    // then report a failed client init instead of blaming the runtime.
    bool init = false;
    std::string text;
};

// curl may call this many times for one reply, so the pieces are appended. They carry no
// terminating zero, hence the explicit length. Returning a number other than the bytes offered
// would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    body->append(data, size * count);
    return size * count;
}

// curl does not fill its error buffer for each kind of failure. An empty buffer falls back to the
// general text for the code.
std::string curl_failure_text(CURLcode code, const char* detail) {
    if (detail != nullptr && detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request to the runtime on the fixed loopback endpoint. The runtime
// is a local program, so the client refuses everything that could carry
// the request elsewhere: proxies from the environment, redirects, and any
// scheme but plain http.
std::expected<HttpReply, HttpFailure> runtime_request(const char* path, const json* body,
                                                      const LocalModelClientOptions& options) {
    // Concurrent first requests from several workers must not initialise curl twice. call_once
    // lets one of them do it and makes the others wait until it has finished.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpFailure{true, "cannot create the HTTP client"});
    CURL* h = curl.get();

    const std::string url = std::string(kLocalModelEndpoint) + path;
    // CURLOPT_POSTFIELDS and CURLOPT_HTTPHEADER keep pointers and do not copy, so the payload and
    // the header list live at function scope. Moving them into the block below would leave curl
    // reading freed memory during the transfer.
    std::string payload;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    HttpReply reply;
    char detail[CURL_ERROR_SIZE] = {0};

    // The chain stops at the first option curl refuses, and nothing is sent unless all are
    // accepted. The empty proxy string matters: leaving the option unset would let curl read the
    // proxy environment variables. NOSIGNAL keeps curl's timeout handling off process signals,
    // which is needed because these calls run on worker threads.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeout_ms) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body) == CURLE_OK;
    // A null body leaves curl at its default, a GET. Setting CURLOPT_POSTFIELDS is what turns the
    // request into a POST.
    if (ok && body != nullptr) {
        payload = dump_compact(*body);
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        // Without this curl may wait for a "100 Continue" the runtime never sends.
        if (list != nullptr) list = curl_slist_append(list, "Expect:");
        headers.reset(list);
        ok = list != nullptr && curl_easy_setopt(h, CURLOPT_HTTPHEADER, list) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(payload.size())) == CURLE_OK;
    }
    if (!ok) return std::unexpected(HttpFailure{true, "cannot configure the HTTP client"});

    // Blocks until the reply is complete or the timeout expires. An HTTP error such as 404 still
    // counts as CURLE_OK here, so the status is handed back and callers have to test it.
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
        return std::unexpected(HttpFailure{false, curl_failure_text(code, detail)});
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Redirects are not followed, so a 302 arrives here as it is and counts as a failure.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// One set of parsing options serves the list, chat and install replies: repeated keys are
// tolerated, and nesting is limited to 128 levels.
TextResult<json> parse_runtime_json(const std::string& body) {
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    options.max_depth = 128;
    return parse_strict_json(body, options);
}

// The persona is inserted unchanged. With the default it reads "Active persona: standalone. Be
// concise, useful and truthful."
std::string system_text(const std::string& persona) {
    return "You are Kelvra AI X, the user's personal local-first AI. Active persona: " + persona +
           ". Be concise, useful and truthful. Do not claim actions you did not perform. Kelvra "
           "Guard/Core remain execution authority.";
}

}  // namespace

// Searches the table from the top. A code that is not listed keeps its number, so 599 gives "599
// <unknown status code>".
std::string http_status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return std::to_string(status) + " " + reason;
    }
    return std::to_string(status) + " <unknown status code>";
}

// Success means a 2xx status and valid JSON, nothing more. The shape is left unchecked, so
// select_local_model and describe_local_models each test for the "models" array themselves.
TextResult<json> list_local_models(const LocalModelClientOptions& options) {
    auto reply = runtime_request("/api/tags", nullptr, options);
    if (!reply) {
        if (reply.error().init)
            return text_error("local model client init failed: " + reply.error().text);
        return text_error("local model runtime unavailable: " + reply.error().text);
    }
    if (!is_success(reply->status)) {
        return text_error("local model runtime returned HTTP " + http_status_text(reply->status));
    }
    auto parsed = parse_runtime_json(reply->body);
    if (!parsed) return text_error("invalid local model response: " + parsed.error());
    // *parsed is an lvalue, so without the move the whole list would be copied into the result.
    return std::move(*parsed);
}

// Names are compared exactly. Given entries {"size":1}, {"name":"a:1b"} and {"name":"b:7b"}, no
// request yields "a:1b", a request for "b:7b" yields that name, and a request for "b" is an error.
// An empty string counts as a request, not as no preference.
TextResult<std::string> select_local_model(const json& tags,
                                           const std::optional<std::string>& requested) {
    // For a value that is not an object the end iterator is a mere placeholder. The condition
    // below tests is_object first and returns before looking at it.
    const auto models = tags.is_object() ? tags.find("models") : tags.end();
    if (!tags.is_object() || models == tags.end() || !models->is_array()) {
        return text_error("local model runtime returned no model list");
    }
    for (const auto& model : *models) {
        const auto name = model.is_object() ? model.find("name") : model.end();
        // An entry without a string name is passed over, so one odd entry does not spoil the list.
        if (!model.is_object() || name == model.end() || !name->is_string()) continue;
        if (!requested) return name->get<std::string>();
        if (name->get_ref<const std::string&>() == *requested) return *requested;
    }
    // An empty list ends here as well as a list without a match. The wording depends on whether a
    // name was asked for.
    if (requested) return text_error("requested local model is not installed: " + *requested);
    return text_error("no local model is installed");
}

json build_chat_messages(const std::string& prompt, const std::string& persona,
                         const json& history) {
    json messages = json::array();
    messages.push_back({{"role", "system"}, {"content", system_text(persona)}});
    if (history.is_array()) {
        // The window counts raw entries, before unusable ones are dropped. With 25 entries skip is
        // 5 and indexes 5 to 24 are examined; if three of those are unusable, 17 are sent and no
        // older turn takes their place. The comparison also keeps the unsigned subtraction from
        // wrapping when the history is shorter than the window.
        const std::size_t skip =
            history.size() > kChatHistoryWindow ? history.size() - kChatHistoryWindow : 0;
        for (std::size_t i = skip; i < history.size(); ++i) {
            const json& turn = history[i];
            if (!turn.is_object()) continue;
            const auto role = turn.find("role");
            const auto content = turn.find("content");
            if (role == turn.end() || !role->is_string() || content == turn.end() ||
                !content->is_string()) {
                continue;
            }
            const auto& role_text = role->get_ref<const std::string&>();
            // System turns in the history are dropped here, which leaves the message built above
            // as the single system message.
            if (role_text != "user" && role_text != "assistant") continue;
            // Trimming only decides whether the turn is blank. The content is forwarded with its
            // original whitespace, and other members of the turn are left behind.
            if (trim_unicode(content->get_ref<const std::string&>()).empty()) continue;
            messages.push_back({{"role", role_text}, {"content", *content}});
        }
    }
    // The prompt goes last, as the turn to be answered. It is added even when blank, since this
    // function does not check it.
    messages.push_back({{"role", "user"}, {"content", prompt}});
    return messages;
}

TextResult<json> chat_with_local_model(const std::string& prompt,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& persona,
                                       const json& history,
                                       const LocalModelClientOptions& options) {
    // The list is fetched even when the caller names a model, so a name that is not installed is
    // reported before any chat request is made.
    auto tags = list_local_models(options);
    if (!tags) return std::unexpected(tags.error());
    auto selected = select_local_model(*tags, model);
    if (!selected) return std::unexpected(selected.error());
    // The default applies only when no persona was given; an empty string is kept. The same text
    // goes into the system message and the reply.
    const std::string persona_text = persona.value_or(kDefaultPersona);

    // With streaming off the runtime answers with one JSON object, which parse_runtime_json can
    // read whole. A streamed answer would be a series of objects. The system message, history and
    // prompt share the 4096-token context with the generated answer.
    json body = {
        {"keep_alive", "5m"}, {"messages", build_chat_messages(prompt, persona_text, history)},
        {"model", *selected}, {"options", {{"num_ctx", 4096}, {"temperature", 0.2}}},
        {"stream", false},
    };
    auto reply = runtime_request("/api/chat", &body, options);
    if (!reply) {
        if (reply.error().init)
            return text_error("local model client init failed: " + reply.error().text);
        return text_error("local model request failed: " + reply.error().text);
    }
    if (!is_success(reply->status)) {
        return text_error("local model chat returned HTTP " + http_status_text(reply->status));
    }
    auto parsed = parse_runtime_json(reply->body);
    if (!parsed) return text_error("invalid local model chat response: " + parsed.error());

    // Stays null when the message or its content is missing or has the wrong type, so these cases
    // share the error for a blank answer. The pointer refers into parsed, which has to outlive its
    // use.
    const json* content = nullptr;
    if (parsed->is_object()) {
        const auto message = parsed->find("message");
        if (message != parsed->end() && message->is_object()) {
            const auto found = message->find("content");
            if (found != message->end() && found->is_string()) content = &*found;
        }
    }
    if (content == nullptr || trim_unicode(content->get_ref<const std::string&>()).empty()) {
        return text_error("local model returned an empty response");
    }
    // The content is returned untrimmed. The model name tells a caller who requested none which
    // one was picked.
    return json{
        {"content", *content},           {"model", *selected},    {"persona", persona_text},
        {"runtime", kLocalModelRuntime}, {"status", "COMPLETED"},
    };
}

// Without streaming the answer comes when the install has ended, so the whole download counts
// against options.timeout_ms.
TextResult<json> pull_local_model(const std::string& model,
                                  const LocalModelClientOptions& options) {
    json body = {{"model", model}, {"stream", false}};
    auto reply = runtime_request("/api/pull", &body, options);
    if (!reply) {
        if (reply.error().init)
            return text_error("local model client init failed: " + reply.error().text);
        return text_error("local model install request failed: " + reply.error().text);
    }
    if (!is_success(reply->status)) {
        return text_error("local model install returned HTTP " + http_status_text(reply->status));
    }
    auto parsed = parse_runtime_json(reply->body);
    if (!parsed) return text_error("invalid local model install response: " + parsed.error());
    // Used when the answer has no "status" member. One that is present is passed on as it is,
    // whatever its JSON type.
    json status = "success";
    if (parsed->is_object()) {
        const auto found = parsed->find("status");
        if (found != parsed->end()) status = *found;
    }
    return json{{"model", model}, {"status", std::move(status)}};
}

// More lenient than select_local_model: a missing or malformed "models" member gives an empty list
// and a count of 0, not an error. READY therefore means that the runtime answered, not that a
// model is installed.
TextResult<json> describe_local_models(const LocalModelClientOptions& options) {
    auto tags = list_local_models(options);
    if (!tags) return std::unexpected(tags.error());
    json models = json::array();
    if (tags->is_object()) {
        const auto found = tags->find("models");
        if (found != tags->end() && found->is_array()) models = *found;
    }
    // Taken before the move below, after which models no longer holds the list.
    const std::size_t count = models.size();
    return json{
        {"endpoint", kLocalModelEndpoint}, {"modelCount", count}, {"models", std::move(models)},
        {"runtime", kLocalModelRuntime},   {"status", "READY"},
    };
}

}  // namespace kelvra::shell
