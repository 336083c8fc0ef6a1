/*
 * Plays the tray's watcher on a bus and acts on the items that register with it. The constructor
 * starts a thread that connects, exports the watcher object, asks for its name and then runs a
 * GLib main loop, where registrations arrive and are stored under a mutex. A test checks that the
 * name was obtained, waits for an item, and passes the service name it gets to the remaining
 * calls. Those run on the test's own thread and block on the same connection.
 */
#include "fake_tray_support.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvra::testing {

using namespace std::chrono_literals;

// The loop's thread and the test's threads share this. `mutex` guards `items`, `started` and
// `owned`, and `changed` signals changes to them. `connection` is written before `started` is set
// under the mutex, so a thread that has seen `started` can read it without the lock.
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

// GDBus checks incoming calls against this description, so the two handlers below are reached only
// for members declared here, with arguments of these types. A new member needs an entry here as
// well as code in its handler.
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
        // An item may register with an object path instead of a bus name, and then the sender's
        // own bus name is kept. For example, "/StatusNotifierItem" sent by ":1.42" is stored as
        // ":1.42", which later calls can use as a destination.
        std::string name = service && service[0] == '/' ? sender : service;
        std::lock_guard lock(impl->mutex);
        impl->items.push_back(name);
        impl->changed.notify_all();
    }
    // Every call is answered, or its sender would wait until its timeout. Registering a host gets
    // the same empty reply and changes nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError**, gpointer data) {
    auto* impl = static_cast<FakeTrayWatcher::Impl*>(data);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The list of items is the one declared property left at this point. It needs the lock because
    // a test may be reading the items too; the constants above do not.
    std::lock_guard lock(impl->mutex);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : impl->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kWatcherVTable = {watcher_method, watcher_get, nullptr, {}};

// Returns a reply that the caller must unref, or null when the call fails, takes longer than 120 s
// or answers with a type other than `reply_type`. A null `reply_type` accepts any answer. A
// floating `parameters` is consumed by the call, so callers do not free it.
GVariant* call(GDBusConnection* connection, const std::string& service, const char* path,
               const char* interface, const char* method, GVariant* parameters,
               const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, service.c_str(), path, interface, method,
                                    parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
}

}  // namespace

FakeTrayWatcher::FakeTrayWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->thread = std::thread([impl, bus_address] {
        // This must come before the object is registered: GDBus runs an object's handlers in the
        // context that was the thread's default at registration, and this is the one the loop
        // below runs.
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
            // The object is exported before the name is requested, so that a program that sees the
            // name appear finds the object already there.
            g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher",
                                              info->interfaces[0], &kWatcherVTable, impl, nullptr,
                                              nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // Only a reply of 1 counts as owning the name. Any other code, or no reply, leaves
                // `ready()` false.
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        if (error) g_error_free(error);
        {
            // This is reached on failure too, so the constructor stops waiting at once when there
            // is no connection instead of using up its 120 s.
            std::lock_guard lock(impl->mutex);
            impl->started = true;
            impl->owned = owned;
            impl->changed.notify_all();
        }
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    std::unique_lock lock(impl->mutex);
    // The predicate covers a thread that finishes before the wait begins. After a timeout `owned`
    // is still false, and so is `ready_`.
    impl->changed.wait_for(lock, 120s, [impl] { return impl->started; });
    ready_ = impl->owned;
}

FakeTrayWatcher::~FakeTrayWatcher() {
    g_main_loop_quit(impl_->loop);
    // The thread must have ended before the connection, loop and context are released, since it
    // uses all three, and its handlers hold a plain pointer to the `Impl`.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->connection) {
        g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
        g_object_unref(impl_->connection);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Returns at once if an item has registered before the call, and otherwise waits up to `limit`.
// With several items it gives the latest: after ":1.5" and then ":1.6", the result is ":1.6".
std::optional<std::string> FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [this] { return !impl_->items.empty(); }))
        return std::nullopt;
    return impl_->items.back();
}

// Counts registrations, not distinct items: one that registers twice counts twice, and nothing is
// removed when an item leaves the bus.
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
    // Printed without type annotations, but a string keeps its quotes: the value Active comes back
    // as 'Active', quotes included, and a test must compare it in that form.
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

// True means that the item answered the call without an error, not that its window has appeared.
bool FakeTrayWatcher::activate(const std::string& service) {
    GVariant* reply =
        call(impl_->connection, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
             "Activate", g_variant_new("(ii)", 10, 10), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// Gives the direct children of the returned layout node; submenus nested in them are not followed.
// An empty result can mean an empty menu or a failed call.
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
        // Each child is wrapped in a variant of its own and has to be unboxed before its id and
        // properties can be read.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        std::string text;
        // `label` points into `props`, so it is copied before `props` is released. An entry
        // without a string label, such as a separator, is kept with empty text.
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

// `id` is one of those returned by `menu_items`. As with `activate`, true says only that the event
// was answered.
bool FakeTrayWatcher::click_menu_item(const std::string& service, int id) {
    GVariant* reply =
        call(impl_->connection, service, "/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace kelvra::testing
