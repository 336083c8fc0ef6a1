#include "desktop_session_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelvra::testing {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Starts a helper that reports a line on a descriptor it is told (Xvfb's
// -displayfd, dbus-daemon's --print-address) and reads that line.
pid_t start_reporting(std::vector<std::string> argv, const std::string& fd_placeholder,
                      std::string& line, std::chrono::milliseconds limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    for (auto& arg : argv) {
        auto at = arg.find(fd_placeholder);
        if (at != std::string::npos) arg.replace(at, fd_placeholder.size(), std::to_string(fds[1]));
    }
    auto args = c_strings(argv);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        fcntl(fds[1], F_SETFD, 0);  // the helper writes its report here
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string data;
    while (data.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    close(fds[0]);
    auto end = data.find('\n');
    if (end == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    line = data.substr(0, end);
    return pid;
}

void stop_helper(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Display* as_display(void* p) {
    return static_cast<Display*>(p);
}

Window find_window(Display* display, Window parent, const std::string& title) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        if (!found) {
            // _NET_WM_NAME (UTF-8) is what GTK sets for a non-ASCII title.
            XTextProperty property;
            Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
            if (XGetTextProperty(display, children[i], &property, net_name) && property.value) {
                if (title == reinterpret_cast<char*>(property.value)) found = children[i];
                XFree(property.value);
            }
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::string artifacts_dir() {
    std::string dir = std::string(KELVRA_BIN_DIR) + "/../test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// ---- ChildProcess -------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool own_group)
    : own_group_(own_group) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> a = argv, e = env;
    auto args = c_strings(a);
    auto envp = c_strings(e);
    pid_ = fork();
    if (pid_ == 0) {
        if (own_group) setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    if (pid_ > 0 && own_group) setpgid(pid_, pid_);
    reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                if (!partial_.empty()) lines_.push_back(partial_);
                partial_.clear();
                changed_.notify_all();
                return;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            for (auto end = partial_.find('\n'); end != std::string::npos;
                 end = partial_.find('\n')) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    });
}

ChildProcess::~ChildProcess() {
    kill_all();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& text,
                                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t ChildProcess::count_lines(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
}

std::string ChildProcess::output() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out + partial_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            status_ = status;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool ChildProcess::running() {
    return !wait_exit(0ms).has_value();
}

void ChildProcess::kill_all() {
    if (pid_ <= 0) return;
    if (own_group_) kill(-pid_, SIGKILL);
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
}

// ---- DesktopSession -----------------------------------------------------------

DesktopSession::DesktopSession() {
    char pattern[] = "/tmp/kelvra-desktop-XXXXXX";
    if (!mkdtemp(pattern)) {
        failure_ = "cannot make a temporary folder";
        return;
    }
    home_ = pattern;
    for (const char* sub : {"/run", "/config", "/data", "/cache", "/local"}) {
        mkdir((home_ + sub).c_str(), 0700);
    }
    std::string display_number;
    xvfb_ =
        start_reporting({"Xvfb", "-displayfd", "@FD@", "-screen", "0",
                         std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                         "-nolisten", "tcp", "-nolisten", "unix", "-listen", "unix"},
                        "@FD@", display_number, 20s);
    if (xvfb_ < 0) {
        // Older servers refuse the -listen pair; try the plain form.
        xvfb_ = start_reporting(
            {"Xvfb", "-displayfd", "@FD@", "-screen", "0",
             std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
             "-nolisten", "tcp"},
            "@FD@", display_number, 20s);
    }
    if (xvfb_ < 0) {
        failure_ = "cannot start Xvfb";
        return;
    }
    display_ = ":" + display_number;
    bus_ = start_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@FD@"}, "@FD@",
        bus_address_, 20s);
    if (bus_ < 0) {
        failure_ = "cannot start dbus-daemon";
        return;
    }
    x_display_ = XOpenDisplay(display_.c_str());
    if (!x_display_) {
        failure_ = "cannot open the display " + display_;
        return;
    }
    ready_ = true;
}

DesktopSession::~DesktopSession() {
    started_.clear();  // ends every kelvra-ai process group
    if (x_display_) XCloseDisplay(as_display(x_display_));
    stop_helper(bus_);
    stop_helper(xvfb_);
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

std::vector<std::string> DesktopSession::environment(
    const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = {
        {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
        {"DISPLAY", display_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"HOME", home_},
        {"XDG_RUNTIME_DIR", home_ + "/run"},
        {"XDG_CONFIG_HOME", home_ + "/config"},
        {"XDG_DATA_HOME", home_ + "/data"},
        {"XDG_CACHE_HOME", home_ + "/cache"},
        {"LOCALAPPDATA", home_ + "/local"},
        {"KELVRA_SHELL_TRACE", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"GDK_BACKEND", "x11"},
        {"LANG", "C.UTF-8"},
        // GTK and WebKit keep caches alive to the end; only the GUI runs
        // turn leak reports off.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    for (const auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : env) out.push_back(key + "=" + value);
    return out;
}

std::unique_ptr<ChildProcess> DesktopSession::start_desktop(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> argv = {std::string(KELVRA_BIN_DIR) + "/kelvra-ai"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, environment(extra), true);
}

WindowState DesktopSession::window_state(const std::string& title) {
    WindowState state;
    Display* display = as_display(x_display_);
    if (!display) return state;
    XSync(display, False);
    Window window = find_window(display, DefaultRootWindow(display), title);
    if (!window) return state;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return state;
    state.found = true;
    state.viewable = attributes.map_state == IsViewable;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &state.x, &state.y,
                          &child);
    state.width = attributes.width;
    state.height = attributes.height;
    return state;
}

bool DesktopSession::wait_window(const std::string& title,
                                 const std::function<bool(const WindowState&)>& pred,
                                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(window_state(title))) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred(window_state(title));
}

bool DesktopSession::request_close(const std::string& title) {
    Display* display = as_display(x_display_);
    Window window = find_window(display, DefaultRootWindow(display), title);
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return true;
}

bool DesktopSession::screenshot(const std::string& path) {
    std::vector<std::string> argv = {"/usr/bin/import", "-display", display_,
                                     "-window",         "root",     path};
    ChildProcess import(argv, environment(), false);
    auto status = import.wait_exit(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// ---- FakeTrayWatcher ----------------------------------------------------------

struct FakeTrayWatcher::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
    bool started = false;
    bool owned = false;
};

namespace {

constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

void watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
    auto* impl = static_cast<FakeTrayWatcher::Impl*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        std::string name = service && service[0] == '/' ? sender : service;
        std::lock_guard lock(impl->mutex);
        impl->items.push_back(name);
        impl->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer data) {
    auto* impl = static_cast<FakeTrayWatcher::Impl*>(data);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(impl->mutex);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : impl->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kWatcherVTable = {watcher_method, watcher_get, nullptr, {}};

GVariant* call(GDBusConnection* connection, const std::string& service, const char* path,
               const char* interface, const char* method, GVariant* parameters,
               const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, service.c_str(), path, interface, method,
                                    parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
}

}  // namespace

FakeTrayWatcher::FakeTrayWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->thread = std::thread([impl, bus_address] {
        g_main_context_push_thread_default(impl->context);
        GError* error = nullptr;
        impl->connection = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        bool owned = false;
        if (impl->connection) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher",
                                              info->interfaces[0], &kWatcherVTable, impl, nullptr,
                                              nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        if (error) g_error_free(error);
        {
            std::lock_guard lock(impl->mutex);
            impl->started = true;
            impl->owned = owned;
            impl->changed.notify_all();
        }
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock lock(impl->mutex);
    impl->changed.wait_for(lock, 20s, [impl] { return impl->started; });
    ready_ = impl->owned;
}

FakeTrayWatcher::~FakeTrayWatcher() {
    g_main_loop_quit(impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->connection) {
        g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
        g_object_unref(impl_->connection);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::optional<std::string> FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [this] { return !impl_->items.empty(); }))
        return std::nullopt;
    return impl_->items.back();
}

std::size_t FakeTrayWatcher::item_count() {
    std::lock_guard lock(impl_->mutex);
    return impl_->items.size();
}

std::optional<std::string> FakeTrayWatcher::item_property(const std::string& service,
                                                          const std::string& name) {
    GVariant* reply =
        call(impl_->connection, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

bool FakeTrayWatcher::activate(const std::string& service) {
    GVariant* reply =
        call(impl_->connection, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
             "Activate", g_variant_new("(ii)", 10, 10), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::vector<std::pair<int, std::string>> FakeTrayWatcher::menu_items(const std::string& service) {
    std::vector<std::pair<int, std::string>> out;
    GVariant* reply =
        call(impl_->connection, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        std::string text;
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        out.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

bool FakeTrayWatcher::click_menu_item(const std::string& service, int id) {
    GVariant* reply =
        call(impl_->connection, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// ---- RecordingHttpServer ------------------------------------------------------

RecordingHttpServer::RecordingHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (true) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    close(client);
                    return;
                }
            }
            timeval tv{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            std::string body = "window.__remoteRan = true;";
            std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n"
                "Access-Control-Allow-Origin: *\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            close(client);
        }
    });
}

RecordingHttpServer::~RecordingHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    // Wake a blocked accept.
    int poke = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(poke);
    if (thread_.joinable()) thread_.join();
    close(fd_);
}

std::vector<std::string> RecordingHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace kelvra::testing
