/*
 * Builds a GTK window around a WebKit view that loads the application's front end from its own URI
 * scheme, and carries messages between that page and the native command table. Creation wires the
 * web context, scripts, signals and window before it starts the page load. A page message passes
 * the key and permission checks on its way to dispatch, and the answer returns through a sink that
 * calls a script function in the same view. Handlers that need state reach the shared Impl through
 * their user data pointer, so the Impl must outlive them.
 */
#include "shell/platform/web_window.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "shell/command_permissions.h"
#include "shell/command_table.h"
#include "shell/platform/trace.h"

namespace kelvra::shell {
namespace {

// The signal detail in create, "script-message-received::kelvraInvoke", spells this name out
// again. The two must stay equal, or messages arrive with no handler connected.
constexpr const char* kChannel = "kelvraInvoke";

// The page's own backdrop (the splash's outer colour), painted by the window
// and the view until the page's first frame replaces it, so the window never
// shows a light rectangle while the web process starts.
constexpr GdkRGBA kPageBackdrop{7.0 / 255.0, 7.0 / 255.0, 6.0 / 255.0, 1.0};
// The same colour as kPageBackdrop, where 7, 7, 6 is 07, 07, 06 in hexadecimal. Change both
// together, or the window and the view show different shades.
constexpr const char* kWindowBackdropCss = "window { background-color: #070706; }";

// Borrowed pointer, set by create only when automation is on. It is a global because the
// "create-web-view" callback captures nothing and is passed no user data.
GtkWidget* g_automation_view = nullptr;

// Keeps each application identifier in its own folder: base "/data" with identifier "app" gives
// "/data/app/webview".
std::string data_subdir(const char* base, const ApplicationContext& context) {
    return std::string(base) + "/" + context.identifier + "/webview";
}

}  // namespace

// The address of this object is handed to WebKit and GTK as callback data, so it lives on the heap
// behind the window and must not move while the handlers can still run.
struct WebWindow::Impl {
    const ApplicationContext* context = nullptr;
    WebWindowHooks hooks;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    std::string probe;  // test builds: async function body run after each load

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_invoke(WebKitUserContentManager*, WebKitJavascriptResult* message,
                          gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer);
    static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer);
    static void on_realize(GtkWidget* widget, gpointer data);
    static void on_after_paint(GdkFrameClock* clock, gpointer data);
    GtkWidget* toplevel = nullptr;
    // Stays non-zero after the handler is disconnected, so a window that is realized a second time
    // does not hook the frame clock again and the first-frame line appears once.
    gulong after_paint_handler = 0;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_probe_done(GObject* source, GAsyncResult* result, gpointer);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer);
};

// Answers a request for the application scheme with an asset held in the context. Each path
// finishes the request exactly once, either through fail or with the response at the end.
void WebWindow::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto fail = [&](const std::string& text) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // A null address is refused here as well, with nothing after the colon in the message. Past
    // this point the address is known to belong to the application's origin.
    if (!uri || !is_app_origin(uri)) {
        fail(std::string("no such origin: ") + (uri ? uri : ""));
        return;
    }
    // A missing path is treated as "/". The policy text is passed in because serve_asset decides
    // whether this asset carries one; served->csp is empty when it does not.
    auto served = serve_asset(impl->context->assets, path ? path : "/",
                              impl->context->content_security_policy);
    if (!served) {
        g_warning("%s", served.error().c_str());
        fail(served.error());
        return;
    }
    const gsize size = served->bytes.size();
    // g_bytes_new copies the content. WebKit reads the stream after this handler has returned,
    // when the served buffer is already gone. The stream holds its own reference to the copy, so
    // the local one can be dropped at once.
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    // Makes the engine keep to the declared content type instead of guessing one from the bytes,
    // so the type that serve_asset reports has to be right.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (served->csp)
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

namespace {

// Longest call identifier the page's bridge makes (a page prefix and a count).
constexpr std::size_t kMaxCallIdBytes = 64;

// Runs in the page's own world: hands one answer to the bridge, which
// settles the call it belongs to. The texts arrive as arguments, never as
// script source.
constexpr const char* kAnswerBody =
    "const host = window.kelvraHost;"
    "return !!(host && typeof host.settle === 'function' && host.settle(key, id, answer));";

// Carries the command name across the asynchronous script call, for the trace line only. The reply
// sink allocates it and on_answer_delivered frees it.
struct AnsweredCall {
    std::string command;
};

void on_answer_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so the early return below frees the record too.
    std::unique_ptr<AnsweredCall> call(static_cast<AnsweredCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        // The page went away (a reload, an ended web process); its calls
        // went with it.
        trace("command-answer-lost %s %s", call->command.c_str(),
              error ? error->message : "unknown");
        if (error) g_error_free(error);
        return;
    }
    // kAnswerBody yields a boolean through its double negation: false when the bridge is absent or
    // its settle function finds nothing to settle. A value of another type counts as not settled.
    const bool settled = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_object_unref(value);
    trace("command-answered %s%s", call->command.c_str(), settled ? "" : " (no waiting call)");
}

// Wraps a command's outcome in the JSON text the bridge receives: a value of 3 becomes
// {"ok":true,"value":3} and a failure becomes {"ok":false,"error":"..."}. The ordered type keeps
// "ok" in front.
std::string answer_envelope(CommandReply answer) {
    nlohmann::ordered_json envelope;
    if (answer) {
        envelope["ok"] = true;
        envelope["value"] = std::move(*answer);
    } else {
        envelope["ok"] = false;
        // The error text may hold arbitrary bytes, while both JSON and the GVariant string that
        // later carries the envelope need valid UTF-8.
        envelope["error"] = to_valid_utf8(answer.error());
    }
    return dump_compact(envelope);
}

}  // namespace

// Nothing of the message outlives this handler: its text is copied out at
// once, and the answer goes back later through the web view. A script value
// or context held while a command runs would be released long after its
// engine let it go.
void WebWindow::Impl::on_invoke(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!value || !jsc_value_is_string(value)) {
        std::fprintf(stderr, "kelvra-ai: dropped a page message that is not a text\n");
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string body = raw ? raw : "";
    g_free(raw);
    // The key, command and id pointers below point into this parsed document, so it must stay
    // alive and unchanged until their last use.
    auto parsed = parse_strict_json(body);
    const nlohmann::json* key = nullptr;
    const nlohmann::json* command = nullptr;
    const nlohmann::json* id = nullptr;
    // A field that is absent or not a string leaves its pointer null, and the checks below turn
    // that into a dropped message. An id must also be 1 to 64 bytes long: 64 bytes pass, while 65
    // or an empty text count as no id.
    if (parsed && parsed->is_object()) {
        auto k = parsed->find("key");
        auto c = parsed->find("cmd");
        auto i = parsed->find("id");
        if (k != parsed->end() && k->is_string()) key = &*k;
        if (c != parsed->end() && c->is_string()) command = &*c;
        if (i != parsed->end() && i->is_string() && !i->get_ref<const std::string&>().empty() &&
            i->get_ref<const std::string&>().size() <= kMaxCallIdBytes)
            id = &*i;
    }
    // The key comes before the other checks, so a message with a wrong key is dropped with this
    // line alone, whatever else it lacks. The comparison takes the same time wherever the texts
    // differ, so timing does not tell how much of a key matched.
    if (!key ||
        !constant_time_equal(key->get_ref<const std::string&>(), impl->context->invoke_key)) {
        std::fprintf(stderr, "kelvra-ai: dropped a page message whose invoke key does not match\n");
        return;
    }
    if (!command) {
        std::fprintf(stderr, "kelvra-ai: dropped a page message without a command name\n");
        return;
    }
    // Without an id no answer could be matched to a call, so the message is dropped rather than
    // refused through the sink.
    if (!id) {
        std::fprintf(stderr, "kelvra-ai: dropped a page message without a call identifier\n");
        return;
    }
    const std::string name = command->get<std::string>();
    // Absent arguments become an empty object. Present ones are passed on as they are, including
    // null or an array, so checking their shape is left to what runs after dispatch.
    nlohmann::json args = nlohmann::json::object();
    if (auto a = parsed->find("args"); a != parsed->end()) args = *a;

    // The view is held, never a script object of the page: an answer for a
    // page that was replaced meanwhile finds no waiting call there.
    std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(impl->view)),
                                        [](WebKitWebView* v) { g_object_unref(v); });
    // The sink may run long after this handler has returned, so it captures its texts by value and
    // holds a counted reference to the view. That reference is released when the last copy of the
    // sink is destroyed.
    ReplySink sink = [view, call_id = id->get<std::string>(),
                      invoke_key = impl->context->invoke_key, name](CommandReply answer) {
        const std::string envelope = answer_envelope(std::move(answer));
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        // The dictionary names become the parameter names of the script function, so "key", "id"
        // and "answer" must match the variables used in kAnswerBody.
        g_variant_builder_add(&arguments, "{sv}", "key", g_variant_new_string(invoke_key.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_string(call_id.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "answer", g_variant_new_string(envelope.c_str()));
        // The length -1 marks the script as null-terminated. The call consumes the floating
        // arguments variant, and on_answer_delivered receives the new record and frees it.
        webkit_web_view_call_async_javascript_function(
            view.get(), kAnswerBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
            nullptr, on_answer_delivered, new AnsweredCall{name});
    };

    // The permission depends on the address the view shows now. A view without an address counts
    // as a page that is not the application's own.
    const char* page = webkit_web_view_get_uri(impl->view);
    PermissionDecision decision = decide_command_permission(name, page && is_app_origin(page));
    if (decision != PermissionDecision::Dispatch) {
        // A refusal travels the same way as a command's own error, so the page's waiting call ends
        // with a failure instead of hanging.
        sink(std::unexpected(permission_refusal_text(decision, name)));
        return;
    }
    command_table().dispatch(name, args, std::move(sink));
}

gboolean WebWindow::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
    // Links and scripts that ask for a new window end here. Returning TRUE tells WebKit that the
    // decision has been made.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as those about responses, go to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The blank page must match exactly: "about:blank" passes, "about:blank#x" does not. A missing
    // address is refused and traced as an empty text.
    if (uri && (is_app_origin(uri) || std::strcmp(uri, "about:blank") == 0)) {
        webkit_policy_decision_use(decision);
    } else {
        // A dropped file, a link to elsewhere or a script's redirect: the
        // window stays on its own front end.
        trace("navigation-refused %s", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* WebWindow::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window, ever
}

gboolean WebWindow::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    trace("close-requested");
    // TRUE stops GTK from destroying the window and keeps it for later use. FALSE, which is also
    // the result when no hook is set, lets the default handler destroy it.
    return impl->hooks.close_requested && impl->hooks.close_requested() ? TRUE : FALSE;
}

gboolean WebWindow::Impl::on_map(GtkWidget* widget, GdkEvent*, gpointer) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    trace("window-mapped %dx%d", width, height);
    // FALSE lets the event go on to GTK's other handlers; this one only observes it.
    return FALSE;
}

gboolean WebWindow::Impl::on_unmap(GtkWidget*, GdkEvent*, gpointer) {
    trace("window-unmapped");
    return FALSE;
}

// Test traces only: the first frame the window paints once shown.
void WebWindow::Impl::on_realize(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!trace_enabled() || impl->after_paint_handler != 0) return;
    // A widget has a frame clock only once it is realized, which is why the hook is placed here
    // and not in create.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock)
        impl->after_paint_handler =
            g_signal_connect(clock, "after-paint", G_CALLBACK(Impl::on_after_paint), impl);
}

void WebWindow::Impl::on_after_paint(GdkFrameClock* clock, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Frames drawn before the window is mapped are passed over with the handler still connected.
    // The first one after mapping disconnects it, so later frames cost nothing.
    if (!gtk_widget_get_mapped(impl->toplevel)) return;
    g_signal_handler_disconnect(clock, impl->after_paint_handler);
    // Once this line is out, the display holds the frame.
    gdk_display_sync(gtk_widget_get_display(impl->toplevel));
    trace("window-first-frame");
}

// Traces the result of the probe as JSON. A script that throws arrives as a null value with an
// error set, and a result without a JSON form is written as null.
void WebWindow::Impl::on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        trace("probe-error %s", error ? error->message : "unknown");
        if (error) g_error_free(error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    trace("probe %s", json ? json : "null");
    g_free(json);
    g_object_unref(value);
}

void WebWindow::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // WebKit also reports this event when a load ends in an error, so the trace line alone does
    // not prove that the page arrived. It comes again after each reload, and the probe then runs
    // again.
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    trace("page-loaded %s title=%s", uri ? uri : "", title ? title : "");
    if (!impl->probe.empty()) {
        webkit_web_view_call_async_javascript_function(view, impl->probe.c_str(), -1, nullptr,
                                                       nullptr, nullptr, nullptr, on_probe_done,
                                                       nullptr);
    }
}

void WebWindow::Impl::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer) {
    g_warning("the web content process ended (reason %d); reloading the page",
              static_cast<int>(reason));
    // The view object survives the loss of its process, so signals and message handler stay
    // connected and only the page starts afresh. Calls the old page had open find no waiting entry
    // when their answers arrive.
    webkit_web_view_reload(view);
}

// Builds the window from the inside out: web context, content manager, view, then the GTK window
// that holds the view. The context is kept by address and must outlive the window, while the
// settings are only read during this call.
std::unique_ptr<WebWindow> WebWindow::create(const ApplicationContext& context,
                                             const WindowSettings& settings, WebWindowHooks hooks,
                                             bool automation) {
    std::unique_ptr<WebWindow> window(new WebWindow());
    window->label_ = settings.label;
    window->impl_ = std::make_unique<Impl>();
    Impl& impl = *window->impl_;
    impl.context = &context;
    impl.hooks = std::move(hooks);
#ifdef KELVRA_AUTOMATION
    if (const char* probe = std::getenv("KELVRA_TEST_PAGE_PROBE")) impl.probe = probe;
#endif

    const std::string data_dir = data_subdir(g_get_user_data_dir(), context);
    const std::string cache_dir = data_subdir(g_get_user_cache_dir(), context);
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    impl.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    // The web context holds its own reference to the data manager.
    g_object_unref(data_manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    const std::string scheme(kAppScheme);
    // As a secure scheme the page gets the web features reserved for secure contexts, and the
    // second registration lets requests to the scheme take part in CORS. Both are set up with the
    // handler before the first load.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(impl.web_context, scheme.c_str(),
                                           Impl::on_scheme_request, &impl, nullptr);
    // Lets a WebDriver session drive this window. The session gets the existing view instead of a
    // new one; g_automation_view is still null here, but it is set below, before the callback can
    // run from the main loop.
    if (automation) {
        webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
        g_signal_connect(
            impl.web_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "kelvra-ai");
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                     return g_automation_view;
                                 }),
                                 nullptr);
            }),
            nullptr);
    }

    impl.content = webkit_user_content_manager_new();
    // The scripts go into the top frame only, at document start, so what they define is in place
    // before the page's own scripts run. The bridge that receives answers has to exist that early.
    for (const auto& source : context.global_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl.content, script);
        webkit_user_script_unref(script);
    }
    // The signal is connected before the channel is registered, so no message can arrive while
    // nobody listens.
    g_signal_connect(impl.content, "script-message-received::kelvraInvoke",
                     G_CALLBACK(Impl::on_invoke), &impl);
    webkit_user_content_manager_register_script_message_handler(impl.content, kChannel);

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    // The web inspector is available only in automated runs.
    webkit_settings_set_enable_developer_extras(web_settings, automation ? TRUE : FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
    // The page is a plain document that needs no GPU. Where the composited
    // renderer has none either (a virtual display, a remote session) it
    // shows the first frame seconds after the page rendered it: 6 to 7 s
    // against 1.2 to 2.4 s on a loaded test machine, long after the splash.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (trace_enabled())
        webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);

    // The web context, content manager and automation flag are construct-only properties, so they
    // have to be given here and cannot be set on a finished view.
    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                             "user-content-manager", impl.content, "settings",
                                             web_settings, "is-controlled-by-automation",
                                             automation ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    webkit_web_view_set_background_color(impl.view, &kPageBackdrop);
    if (automation) g_automation_view = GTK_WIDGET(impl.view);
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &impl);
    g_signal_connect(impl.view, "create", G_CALLBACK(Impl::on_create), &impl);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &impl);
    // The title can change before the load finishes and again later, so it has a trace line of its
    // own. An empty or missing title is skipped.
    g_signal_connect(impl.view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                         const char* title = webkit_web_view_get_title(view);
                         if (title && *title) trace("page-title %s", title);
                     }),
                     nullptr);
    g_signal_connect(impl.view, "web-process-terminated",
                     G_CALLBACK(Impl::on_web_process_terminated), &impl);

    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->window_ = GTK_WINDOW(gtk_window);
    impl.toplevel = gtk_window;
    GtkCssProvider* backdrop = gtk_css_provider_new();
    gtk_css_provider_load_from_data(backdrop, kWindowBackdropCss, -1, nullptr);
    // The provider is attached to this window's style context alone. Its colour does not reach the
    // view, which gets its own background above.
    gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_window),
                                   GTK_STYLE_PROVIDER(backdrop),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(backdrop);
    gtk_window_set_title(window->window_, settings.title.c_str());
    gtk_window_set_default_size(window->window_, settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window->window_, settings.resizable);
    gtk_window_set_decorated(window->window_, settings.decorations);
    gtk_window_set_accept_focus(window->window_, TRUE);
    gtk_window_set_focus_on_map(window->window_, settings.focus);
    if (settings.centered) gtk_window_set_position(window->window_, GTK_WIN_POS_CENTER);
    gtk_window_set_role(window->window_, settings.label.c_str());
    if (context.default_window_icon) {
        const RgbaImage& icon = *context.default_window_icon;
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // The pixels are four bytes each, red, green, blue and alpha, in rows without padding: an
        // icon 32 pixels wide has rows of 128 bytes, and 32 rows need 4096 bytes. The buffer must
        // match width and height, because the pixbuf reads by these numbers.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        g_bytes_unref(pixels);
        gtk_window_set_icon(window->window_, pixbuf);
        g_object_unref(pixbuf);
    }
    // The container takes over the view's floating reference, so the window owns the view from
    // here on and impl.view is a borrowed pointer.
    gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(impl.view));
    // Showing the window does not show its children, so the view is made visible itself; otherwise
    // show would later open an empty window.
    gtk_widget_show(GTK_WIDGET(impl.view));
    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(Impl::on_delete), &impl);
    g_signal_connect(gtk_window, "map-event", G_CALLBACK(Impl::on_map), &impl);
    g_signal_connect(gtk_window, "unmap-event", G_CALLBACK(Impl::on_unmap), &impl);
    g_signal_connect(gtk_window, "realize", G_CALLBACK(Impl::on_realize), &impl);
    // Asks for the structure events that carry mapping and unmapping, which the two handlers above
    // trace.
    gtk_widget_add_events(gtk_window, GDK_STRUCTURE_MASK);

    // Loading starts once the handlers are connected, so the first navigation already passes
    // on_decide_policy and the scheme handler. A window created invisible loads its page too, and
    // show then reveals it.
    webkit_web_view_load_uri(impl.view, settings.url.c_str());
    if (settings.visible) gtk_widget_show(gtk_window);
    return window;
}

WebWindow::~WebWindow() = default;

void WebWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}
// Hiding keeps the window and its page alive, so show brings back the same state without a new
// load.
void WebWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}
void WebWindow::unminimize() {
    gtk_window_deiconify(window_);
}
void WebWindow::focus() {
    // Raises the window and asks for the keyboard focus. GTK also shows a hidden window and
    // restores a minimized one here.
    gtk_window_present(window_);
}

}  // namespace kelvra::shell
