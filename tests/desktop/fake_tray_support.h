#pragma once
// A stand-in tray host for the desktop tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::testing {

// A name-owning org.kde.StatusNotifierWatcher on the session's bus that
// records the items that register, and drives them as a tray host would.
class FakeTrayWatcher {
  public:
    explicit FakeTrayWatcher(const std::string& bus_address);
    ~FakeTrayWatcher();
    bool ready() const { return ready_; }
    std::optional<std::string> wait_for_item(std::chrono::milliseconds limit);
    std::size_t item_count();
    // Properties.Get on the item; the value printed in GVariant text form.
    std::optional<std::string> item_property(const std::string& service, const std::string& name);
    bool activate(const std::string& service);
    // The menu's items as (id, label) from GetLayout.
    std::vector<std::pair<int, std::string>> menu_items(const std::string& service);
    bool click_menu_item(const std::string& service, int id);

    struct Impl;

  private:
    bool ready_ = false;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra::testing
