#pragma once
// The application description: everything about the desktop program that is
// settled at build time (identity, the one window, the page's policy, the
// scripts that give the page its global object, the embedded front end, the
// default window icon). Built once at start on a thread of its own and never
// changed afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/version.h"
#include "shell/embedded_assets.h"

namespace kelvra::shell {

inline constexpr std::string_view kProductName = "Kelvra AI X";
using kelvra::kProductVersion;
inline constexpr std::string_view kIdentifier = "ri.zoruzuvudazurizi.zededeze";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*";
// The asset the default window icon is made from.
inline constexpr std::string_view kIconAssetKey = "/assets/kelvra-ai-icon.png";
inline constexpr int kDefaultIconSize = 32;

struct WindowSettings {
    std::string label;
    std::string title;
    std::string url;  // on the embedded origin
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    bool visible = false;
    bool resizable = true;
    bool decorations = true;
    bool focus = true;
    bool file_drop = true;
};

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // row-major, 4 bytes per pixel, not premultiplied
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string content_security_policy;
    bool global_script_object = true;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_programs;
    EmbeddedAssetTable assets;
    std::optional<RgbaImage> default_window_icon;
    PackageIdentity package;
    // Secret that the injected scripts put into every message; a message
    // without it did not come from our own bindings.
    std::string invoke_key;
    // Run in every page before its own scripts, in this order.
    std::vector<std::string> global_scripts;
};

// Parses "major.minor.patch" (digits only).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The page-side bindings with the key filled in.
std::vector<std::string> global_interface_scripts(std::string_view invoke_key);

// Builds the record. Errors: none from its own data; a failed random source
// for the invoke key is reported as text.
[[nodiscard]] std::expected<ApplicationContext, std::string> generate_context(
    EmbeddedAssetTable assets);

// The body of the context thread.
[[nodiscard]] std::expected<ApplicationContext, std::string> context_creation_thread(
    EmbeddedAssetTable assets);

// Decodes a PNG into RGBA and scales it to size x size.
std::optional<RgbaImage> decode_icon_png(std::string_view png, int size);

}  // namespace kelvra::shell
