/*
 * Assembles the record that describes the desktop program. The thread body calls generate_context,
 * which fills in fixed identity and window values, decodes the icon from the embedded front end,
 * parses the version and last draws a random key. That key is stored in the record and also
 * written into the host script, so both sides hold the same value. The two smaller scripts carry
 * no key: they add functions to the object the host script makes and call through it. Icon trouble
 * is only logged, while a failed random source ends the build with an error text.
 */
#include "shell/application_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "protocol/crypto.h"
#include "protocol/text.h"
#include "shell/command_permissions.h"

namespace kelvra::shell {
namespace {

// Has to match the text inside the host script exactly; otherwise nothing is replaced and the page
// sends the placeholder as its key. The replacement lands between single quotes in JavaScript, so
// it must hold no quote, backslash or line break.
constexpr std::string_view kKeyPlaceholder = "@INVOKE_KEY@";

// The global object. Every call goes through one message channel; the answer
// comes back through the view as a JSON envelope, so that a failure reaches
// the page as the plain text the command gave (not an Error object). Module functions other than
// core.invoke are plug-in commands, which the permission layer refuses.
constexpr std::string_view kHostScript = R"JS((function () {
  'use strict';
  if (window.kelvraHost) { return; }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelvraInvoke;
  if (!channel) { return; }
  var key = '@INVOKE_KEY@';
  // Calls wait here until the desktop program answers through the view. The
  // prefix is new with every page, so an answer meant for the page before a
  // reload settles nothing in this one.
  var waiting = new Map();
  var count = 0;
  var prefix = (function () {
    var words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return words[0].toString(36) + words[1].toString(36);
  })();
  function settle(answerKey, id, answer) {
    if (answerKey !== key || !waiting.has(id)) { return false; }
    var call = waiting.get(id);
    waiting.delete(id);
    var reply;
    try { reply = JSON.parse(answer); } catch (e) { call.reject('invalid answer from the desktop program'); return true; }
    if (reply && reply.ok === true) { call.resolve(reply.value); } else { call.reject(String(reply && reply.error)); }
    return true;
  }
  function invoke(cmd, args) {
    if (typeof cmd !== 'string') { return Promise.reject('command name must be a string'); }
    count += 1;
    var id = prefix + '-' + count;
    var body;
    try {
      body = JSON.stringify({ key: key, id: id, cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('command arguments are not JSON: ' + String(e));
    }
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject });
      var fail = function (e) {
        if (waiting.delete(id)) { reject('the desktop program did not take the command: ' + String(e)); }
      };
      try {
        var sent = channel.postMessage(body);
        if (sent && typeof sent.then === 'function') { sent.then(null, fail); }
      } catch (e) { fail(e); }
    });
  }
  function plugin(module, names) {
    var out = {};
    Object.keys(names).forEach(function (name) {
      out[name] = function (args) { return invoke('plugin:' + module + '|' + names[name], args || {}); };
    });
    return Object.freeze(out);
  }
  var host = {
    core: Object.freeze({ invoke: invoke }),
    app: plugin('app', { getName: 'name', getVersion: 'version', getIdentifier: 'identifier',
      getFrameworkVersion: 'framework_version', show: 'app_show', hide: 'app_hide',
      defaultWindowIcon: 'default_window_icon', setTheme: 'set_app_theme' }),
    event: plugin('event', { listen: 'listen', unlisten: 'unlisten', emit: 'emit', emitTo: 'emit_to' }),
    image: plugin('image', { fromBytes: 'from_bytes', fromPath: 'from_path', rgba: 'rgba', size: 'size' }),
    menu: plugin('menu', { create: 'new', append: 'append', popup: 'popup', items: 'items' }),
    path: plugin('path', { resolveDirectory: 'resolve_directory', resolve: 'resolve', normalize: 'normalize',
      join: 'join', dirname: 'dirname', extname: 'extname', basename: 'basename', isAbsolute: 'is_absolute' }),
    tray: plugin('tray', { create: 'new', getById: 'get_by_id', remove: 'remove_by_id', setIcon: 'set_icon',
      setMenu: 'set_menu', setTooltip: 'set_tooltip', setTitle: 'set_title', setVisible: 'set_visible' }),
    webview: plugin('webview', { create: 'create_webview', list: 'get_all_webviews', close: 'webview_close',
      setFocus: 'set_webview_focus', setZoom: 'set_webview_zoom', print: 'print' }),
    window: plugin('window', { list: 'get_all_windows', title: 'title', setTitle: 'set_title', show: 'show',
      hide: 'hide', close: 'close', minimize: 'minimize', maximize: 'maximize', innerSize: 'inner_size',
      setSize: 'set_size', isVisible: 'is_visible', scaleFactor: 'scale_factor' })
  };
  Object.defineProperty(host, 'settle', { value: settle, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'kelvraHost', { value: host, writable: false, configurable: false, enumerable: true });
})();
)JS";

// Does nothing when the host script made no object, as in a page without the message channel. The
// property can be added because the host object itself is not frozen, only the groups under it
// are.
constexpr std::string_view kLoginItemScript = R"JS((function () {
  'use strict';
  var host = window.kelvraHost;
  if (!host || !host.core) { return; }
  function call(name) { return function () { return host.core.invoke('plugin:autostart|' + name, {}); }; }
  Object.defineProperty(host, 'autostart', { value: Object.freeze({
    enable: call('enable'), disable: call('disable'), isEnabled: call('is_enabled')
  }), enumerable: true });
})();
)JS";

// Unlike the login item calls, these pass the page's arguments on, with a missing or null value
// sent as an empty object: stdinWrite(x) becomes the command plugin:shell|stdin_write with x.
constexpr std::string_view kChildProcessScript = R"JS((function () {
  'use strict';
  var host = window.kelvraHost;
  if (!host || !host.core) { return; }
  function call(name) { return function (args) { return host.core.invoke('plugin:shell|' + name, args || {}); }; }
  Object.defineProperty(host, 'shell', { value: Object.freeze({
    execute: call('execute'), spawn: call('spawn'), kill: call('kill'),
    stdinWrite: call('stdin_write'), open: call('open')
  }), enumerable: true });
})();
)JS";

std::string replace_key(std::string_view script, std::string_view key) {
    std::string out(script);
    // The search resumes behind the inserted key, not at its start, so a key that itself contained
    // the placeholder could not keep the loop running forever.
    for (auto at = out.find(kKeyPlaceholder); at != std::string::npos;
         at = out.find(kKeyPlaceholder, at + key.size())) {
        out.replace(at, kKeyPlaceholder.size(), key);
    }
    return out;
}

}  // namespace

// Reads character by character: index is the part being filled and digits tells whether that part
// has a digit yet. "1.20.3" gives 1, 20 and 3; a sign, a space or a suffix such as "-rc1" is
// refused, while leading zeros are accepted.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t index = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            unsigned next = *parts[index] * 10 + static_cast<unsigned>(c - '0');
            // Unsigned arithmetic wraps, so dividing back reveals an overflow. With 32 bits,
            // 4294967295 passes, but a last digit of 6 wraps next to 0, and 0 / 10 is not
            // 429496729.
            if (next / 10 != *parts[index]) return std::nullopt;
            *parts[index] = next;
            digits = true;
        } else if (c == '.' && digits && index < 2) {
            ++index;
            // The new part must earn its own digit, which is why "1..2" fails at the second dot.
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    // Catches text that stops early: "1.2" ends with index 1, and "1.2." ends with index 2 but no
    // digit.
    if (index != 2 || !digits) return std::nullopt;
    return version;
}

// The host script must stay first, since the other two look up its object as they run and give up
// if it is absent.
std::vector<std::string> global_interface_scripts(std::string_view invoke_key) {
    return {replace_key(kHostScript, invoke_key), std::string(kLoginItemScript),
            std::string(kChildProcessScript)};
}

// Gives nullopt when the loader cannot be made, the data does not decode or scaling fails. The
// aspect ratio is not kept: a 64 x 32 picture is squeezed into the square.
std::optional<RgbaImage> decode_icon_png(std::string_view png, int size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    GError* error = nullptr;
    // Closing tells the loader that the data is complete, so a truncated picture may show up only
    // there. A failed write already closes the loader, hence the short circuit.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    std::optional<RgbaImage> out;
    if (ok) {
        // Borrowed from the loader, so it is not released here and the loader must outlive the
        // scaling.
        GdkPixbuf* original = gdk_pixbuf_loader_get_pixbuf(loader);
        GdkPixbuf* scaled =
            original ? gdk_pixbuf_scale_simple(original, size, size, GDK_INTERP_HYPER) : nullptr;
        if (scaled) {
            // Both branches yield a reference of our own, so rgba and scaled are each released
            // once even when they are the same object. Added alpha is opaque, and FALSE means that
            // no colour is made transparent.
            GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled)
                                  ? g_object_ref(scaled)
                                  : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
            RgbaImage image;
            image.width = gdk_pixbuf_get_width(rgba);
            image.height = gdk_pixbuf_get_height(rgba);
            int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
            // Rows may be padded at the end, so they are copied one at a time without the padding:
            // at width 32, each row gives 128 bytes however large the stride is.
            for (int y = 0; y < image.height; ++y) {
                const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
            }
            out = std::move(image);
            g_object_unref(rgba);
            g_object_unref(scaled);
        }
    } else if (error) {
        // Reached only when loading itself failed; a scaling failure returns nullopt without a
        // message.
        g_warning("failed to load the default window icon from the application icon resource: %s",
                  error->message);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
    return out;
}

std::expected<ApplicationContext, std::string> generate_context(EmbeddedAssetTable assets) {
    ApplicationContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kProductVersion);
    context.identifier = std::string(kIdentifier);

    WindowSettings main;
    main.label = std::string(kMainWindowLabel);
    main.title = std::string(kProductName);
    main.url = std::string(kAppStartUrl);
    main.width = 1320;
    main.height = 860;
    main.min_width = 980;
    main.min_height = 640;
    main.centered = true;
    // A window made from these settings starts hidden and has to be shown explicitly. Fields not
    // set here keep the defaults of WindowSettings.
    main.visible = false;
    context.windows.push_back(std::move(main));

    context.content_security_policy = std::string(kContentSecurityPolicy);
    context.global_script_object = true;
    context.frontend_dist = "../desktop";
    context.bundle_icons = {"icons/icon.ico", "icons/icon.png"};
    context.external_programs = {"binaries/kelvra-ai-core"};

    // A missing or undecodable icon leaves the field empty and the start goes on.
    if (auto png = lookup_asset(assets, kIconAssetKey)) {
        context.default_window_icon = decode_icon_png(*png, kDefaultIconSize);
    } else {
        g_warning(
            "failed to load the default window icon from the application icon resource: "
            "%s is not in the embedded front end",
            std::string(kIconAssetKey).c_str());
    }
    context.assets = assets;

    context.package.name = std::string(kProductName);
    // Version text that does not parse becomes 0.0.0 here, while context.version keeps the text as
    // it is.
    context.package.version = parse_semantic_version(kProductVersion).value_or(SemanticVersion{});
    context.package.authors = "Kelvra";
    context.package.description = "Kelvra AI X desktop shell and owner-scoped local Core";
    context.package.package_name = "kelvra-ai";

    auto key = random_bytes(24);
    if (!key) return std::unexpected("cannot make the invoke key: " + key.error());
    context.invoke_key = hex_lower(*key);
    // Must follow the assignment of invoke_key, because the scripts take their copy from it.
    context.global_scripts = global_interface_scripts(context.invoke_key);
    return context;
}

std::expected<ApplicationContext, std::string> context_creation_thread(EmbeddedAssetTable assets) {
    return generate_context(assets);
}

}  // namespace kelvra::shell
