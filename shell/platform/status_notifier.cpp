/*
 * Shows a tray icon with a flat menu by publishing two objects on the session bus, one for the
 * item and one for its menu. create() checks the settings and asks for a bus name; the rest
 * happens in callbacks: the objects are exported, the name is acquired, and the item is announced
 * whenever a tray watcher appears. The host then reads properties and calls methods, which are
 * answered from the stored settings, and clicks are passed to the owner's handlers through the
 * main loop. Impl is the state shared by these callbacks, so its address must stay fixed.
 */
#include "shell/platform/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <set>

#include "shell/main_loop.h"
#include "shell/platform/trace.h"

namespace kelvra::shell {
namespace {

// A watcher that is given only a bus name looks for the item at this path, so it cannot be changed
// freely. The menu path is free, because the host learns it from the Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The contract that item_method() and item_get() serve: a property added here also needs a value
// of the same type in item_property(). GDBus checks incoming calls against this description, so
// the handlers can unpack arguments without testing their types. The signals are declared but not
// emitted here, as the settings stay the same after create().
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The same contract for menu_method() and menu_get(). The argument types given here must agree
// with the format strings used there, on the way in as well as in the replies.
constexpr const char* kMenuXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

}  // namespace

// Passed to GDBus as user data, so it must be neither copied nor moved while callbacks can arrive.
// create() allocates it once on the heap, and moving the owning pointer leaves its address alone.
struct StatusNotifier::Impl {
    TraySettings settings;
    std::string bus_name;
    // Zero means not started yet. The destructor relies on this, since GLib does not accept 0 as
    // an id to release.
    guint owner_id = 0;
    guint watch_id = 0;
    // Null until the bus is reached. It then holds a reference of its own, which the destructor
    // gives back.
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* item_info = nullptr;
    GDBusNodeInfo* menu_info = nullptr;

    // Returns a list with one picture, or an empty list when no icon is set. The protocol wants
    // the bytes of a pixel as alpha, red, green, blue, while the icon holds red, green, blue,
    // alpha.
    GVariant* pixmap() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (settings.icon) {
            const RgbaImage& icon = *settings.icon;
            std::vector<guchar> argb;
            argb.reserve(icon.rgba.size());
            // The pixel 10, 20, 30, 255 becomes 255, 10, 20, 30. The bound i + 3 drops an
            // incomplete last pixel and also copes with an empty buffer, where size - 3 would wrap
            // around.
            for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
                argb.push_back(icon.rgba[i + 3]);
                argb.push_back(icon.rgba[i]);
                argb.push_back(icon.rgba[i + 1]);
                argb.push_back(icon.rgba[i + 2]);
            }
            // The array is copied into the variant, so argb may go out of scope. The "@" below
            // hands this floating value to the builder, and no unref is needed.
            GVariant* bytes =
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Returns a new floating value that the caller takes over, or nullptr for an unknown name,
    // which item_get() turns into a bus error.
    GVariant* item_property(const char* name) const {
        std::string n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(settings.id.c_str());
        if (n == "Title") return g_variant_new_string(settings.title.c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
            n == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (n == "IconPixmap") return pixmap();
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
            // With no elements to infer it from, the element type must be named, or the array
            // could not be built.
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        if (n == "ToolTip") {
            // The four fields are icon name, icon pictures, title and description; the tooltip
            // text goes in as the title.
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 settings.tooltip.c_str(), "");
        }
        // Tells the host that the item reacts to activation itself, so a plain click can arrive as
        // Activate instead of just opening the menu.
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (n == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Menu item ids on the bus: 0 is the root, 1.. the items in order.
    GVariant* menu_item_properties(int id) const {
        // The caller must have checked the id with valid_id(), because the index is used without a
        // test: id 3 reads settings.menu[2]. The full set of properties is returned, even when a
        // host asked for a few by name.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            // Marks the root as a node with children; without it a host may treat the menu as a
            // plain entry.
            g_variant_builder_add(&props, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        } else {
            const auto& item = settings.menu[static_cast<std::size_t>(id - 1)];
            g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // The root counts as valid: with three items, the ids 0 to 3 pass. Code that needs a real item
    // must exclude 0 itself, as menu_event() does.
    bool valid_id(int id) const { return id >= 0 && id <= static_cast<int>(settings.menu.size()); }

    // Builds the node for `id`, which must be valid, with its children if it is the root. Depth 0
    // asks for the node alone and -1 for the whole tree. As the menu has one level, any depth
    // other than 0 gives the same result.
    GVariant* layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0) {
            for (int child = 1; child <= static_cast<int>(settings.menu.size()); ++child) {
                // The children travel as an array of variants, so each node is wrapped in "v".
                // Depth 0 ends the recursion after this one step.
                g_variant_builder_add(&children, "v", layout(child, 0));
            }
        }
        return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id), &children);
    }

    void menu_event(int id, const char* event_id) {
        // Hosts also send events such as "hovered" or "opened", which need no reaction. Id 0 is
        // turned away here because id - 1 would leave the menu's range.
        if (std::string(event_id) != "clicked" || id < 1 || !valid_id(id)) return;
        // Copied, because the lambda runs later and must not depend on data of the bus call.
        std::string item = settings.menu[static_cast<std::size_t>(id - 1)].id;
        trace("tray-menu %s", item.c_str());
        // Answer the bus call first; the handler may end the program.
        run_on_main_loop([this, item] {
            if (settings.on_menu) settings.on_menu(item);
        });
    }

    void icon_event(TrayIconEvent event) {
        run_on_main_loop([this, event] {
            if (settings.on_icon) settings.on_icon(event);
        });
    }

    void register_with_watcher() {
        // There is nothing to send on before on_bus_acquired() has stored the connection.
        if (!connection) return;
        // Asynchronous, so a slow watcher does not stall the main loop; after 5000 ms the call
        // ends with an error. The callback gets no Impl, so a late reply does not depend on the
        // notifier still existing.
        g_dbus_connection_call(
            connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                // Finishing the call yields either a reply or an error, and whichever comes back
                // has to be released here.
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    trace("tray-registered");
                    g_variant_unref(reply);
                } else {
                    g_warning("the tray host refused the icon: %s",
                              error ? error->message : "unknown");
                    if (error) g_error_free(error);
                }
            },
            nullptr);
    }
};

namespace {

// Translates host calls into click events: Activate is the left button, SecondaryActivate the
// middle one, ContextMenu the right one. The coordinates are not passed on. Scroll matches no
// branch and is simply answered.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<StatusNotifier::Impl*>(data);
    std::string name = method;
    if (name == "Activate") {
        impl->icon_event({TrayIconEventKind::Click, TrayButton::Left, TrayButtonState::Up});
    } else if (name == "SecondaryActivate") {
        impl->icon_event({TrayIconEventKind::Click, TrayButton::Middle, TrayButtonState::Up});
    } else if (name == "ContextMenu") {
        impl->icon_event({TrayIconEventKind::Click, TrayButton::Right, TrayButtonState::Up});
    }
    // A null value stands for an empty reply, which fits because no method of this interface has
    // output arguments. The caller would otherwise wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* property, GError** error, gpointer data) {
    auto* impl = static_cast<StatusNotifier::Impl*>(data);
    GVariant* value = impl->item_property(property);
    // GDBus expects an error to be set whenever a getter returns null.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

// Serves the menu interface. Each call must be answered exactly once, with a value or an error,
// which is why the error branches return at once.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<StatusNotifier::Impl*>(data);
    std::string name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = -1;
        // A null target skips a value, so the requested property names are ignored. The parent id
        // comes from the host and has to be checked before layout() uses it as an index.
        g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
        if (!impl->valid_id(parent)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
            return;
        }
        // The revision can stay constant because the menu does not change after create(); a host
        // may keep the first layout it read.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", 1u, impl->layout(parent, depth)));
    } else if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(aias)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        // Unknown ids are left out of the reply without an error, so a host gets the properties of
        // the items that do exist. The iterator was allocated by g_variant_get and must be freed
        // after the loop.
        while (g_variant_iter_next(ids, "i", &id)) {
            if (impl->valid_id(id))
                g_variant_builder_add(&out, "(i@a{sv})", id, impl->menu_item_properties(id));
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        GVariant* value = nullptr;
        if (impl->valid_id(id)) {
            GVariant* props = impl->menu_item_properties(id);
            value = g_variant_lookup_value(props, property, nullptr);
            // The dictionary is still floating, so it is sunk first and then released. The value
            // found holds its own reference and outlives it.
            g_variant_unref(g_variant_ref_sink(props));
        }
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on item %d", property, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        // The looked-up value is not floating, so g_variant_new took a reference of its own, and
        // the one from the lookup must be dropped here.
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* event_id = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
        // An unknown id or another kind of event is ignored inside menu_event(), and the host
        // still gets its empty reply.
        impl->menu_event(id, event_id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event_id = nullptr;
        // The "&s" text is borrowed from the call's parameters and not freed; menu_event() copies
        // what it needs for later. One bad id does not stop the others: for the ids 1, 9, 2 in a
        // menu of three items, 1 and 2 are processed and 9 is returned as an error.
        while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
            if (impl->valid_id(id)) {
                impl->menu_event(id, event_id);
            } else {
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
        // The menu is fixed, so a host need not fetch the layout again before showing it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* property, GError** error, gpointer) {
    std::string n = property;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // The explicit length 0 is what permits the null pointer; with -1 GLib would look for a
    // terminated list.
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The empty third slot is the property setter, which is not needed because both descriptions
// declare their properties as read-only.
const GDBusInterfaceVTable kItemVTable = {item_method, item_get, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_get, nullptr, {}};

// GLib calls this before it requests the name. Exporting the objects here means that a host which
// sees the name can already find them.
void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* impl = static_cast<StatusNotifier::Impl*>(data);
    impl->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    GError* error = nullptr;
    // Each description holds one interface, hence index 0. The second registration is tried only
    // if the first succeeded, so `error` is set at most once. A failure is logged, and the name is
    // still requested.
    if (!g_dbus_connection_register_object(connection, kItemPath, impl->item_info->interfaces[0],
                                           &kItemVTable, impl, nullptr, &error) ||
        !g_dbus_connection_register_object(connection, kMenuPath, impl->menu_info->interfaces[0],
                                           &kMenuVTable, impl, nullptr, &error)) {
        g_warning("cannot publish the tray icon: %s", error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
}

void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* impl = static_cast<StatusNotifier::Impl*>(data);
    // The first callback runs if the watcher is already there and again whenever it comes back, so
    // the icon returns after the desktop's panel has restarted. An absent watcher is only traced,
    // as it may start later.
    impl->watch_id = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
            static_cast<StatusNotifier::Impl*>(d)->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer) { trace("tray-host-absent"); }, impl,
        nullptr);
}

// A null connection means the bus could not be reached; otherwise the name was refused or taken
// away. By then create() has long returned, so the log is the only place to report it.
void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer) {
    if (!connection) {
        g_warning("no session bus: the tray icon is not shown");
    } else {
        g_warning("cannot own %s: the tray icon is not shown", name);
    }
}

}  // namespace

std::expected<std::unique_ptr<StatusNotifier>, std::string> StatusNotifier::create(
    TraySettings settings) {
    if (settings.menu.empty()) return std::unexpected("the tray menu has no items");
    std::set<std::string> ids;
    for (const auto& item : settings.menu) {
        // Item ids must be unique because on_menu receives nothing else to tell the items apart.
        // insert() reports a repeated id through the second member of its result.
        if (item.id.empty() || !ids.insert(item.id).second) {
            return std::unexpected("the tray menu has an empty or repeated item id");
        }
    }
    std::unique_ptr<StatusNotifier> notifier(new StatusNotifier());
    notifier->impl_ = std::make_unique<Impl>();
    Impl& impl = *notifier->impl_;
    impl.settings = std::move(settings);
    GError* error = nullptr;
    impl.item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    // Parsed only if the first description succeeded, so an earlier error is not overwritten. On
    // failure the half-built notifier is destroyed on return and releases what it already holds.
    if (impl.item_info) impl.menu_info = g_dbus_node_info_new_for_xml(kMenuXml, &error);
    if (!impl.item_info || !impl.menu_info) {
        std::string text = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return std::unexpected("cannot describe the tray icon: " + text);
    }
    // The process id separates programs and the counter separates icons within one: the second
    // icon of process 4242 gets a name ending in -4242-2.
    static int counter = 0;
    impl.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++counter);
    // This only starts the request. A returned notifier therefore does not mean that the icon is
    // visible; the callbacks do their work once the main loop runs.
    impl.owner_id =
        g_bus_own_name(G_BUS_TYPE_SESSION, impl.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                       on_bus_acquired, on_name_acquired, on_name_lost, &impl, nullptr);
    return notifier;
}

// Blocks until queued outgoing messages have been written, which matters when the program is about
// to end. Before the bus is reached it does nothing, and a write error is ignored.
void StatusNotifier::flush() {
    if (impl_ && impl_->connection)
        g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
}

StatusNotifier::~StatusNotifier() {
    // Each member is tested on its own because create() may give up with only some of them set.
    if (!impl_) return;
    if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
    if (impl_->owner_id) g_bus_unown_name(impl_->owner_id);
    if (impl_->connection) g_object_unref(impl_->connection);
    if (impl_->item_info) g_dbus_node_info_unref(impl_->item_info);
    if (impl_->menu_info) g_dbus_node_info_unref(impl_->menu_info);
}

}  // namespace kelvra::shell
