#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus, with
// a com.canonical.dbusmenu menu. The host calls Activate on a left click (we
// say the item is not a menu) and shows the menu on a right click. Without a
// tray host (no org.kde.StatusNotifierWatcher) the item waits and registers
// when one appears; the program runs either way. Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/application_context.h"

namespace kelvra::shell {

struct TrayMenuItem {
    std::string id;    // "open", "quit"
    std::string text;  // shown label
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;
};

struct TraySettings {
    std::string id;  // the item's Id property
    std::string title;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    std::optional<RgbaImage> icon;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class StatusNotifier {
  public:
    // Fails only when the menu is malformed (no items, duplicate ids).
    [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifier>, std::string> create(
        TraySettings settings);
    ~StatusNotifier();
    // Sends what is queued on the bus (the answer to a "quit" click) before
    // the process ends.
    void flush();

    struct Impl;

  private:
    StatusNotifier() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra::shell
