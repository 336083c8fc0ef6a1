#pragma once
// A private desktop for one test: its own Xvfb display, its own D-Bus session
// bus, a temporary HOME with XDG folders, and the real kelvra-ai started in a
// process group of its own (so the web processes and any Core it started end
// with the test).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process_support.h"
#include "fake_tray_support.h"
#include "recording_http_support.h"

namespace kelvra::testing {

// The X window of the toplevel named `title`, as seen on the display.
struct WindowState {
    bool found = false;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels as 0xRRGGBB, row by row.
struct ScreenImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    // The share of pixels brighter than `luminance` (0-255, Rec. 709 weights).
    double share_brighter_than(double luminance) const;
    double mean_luminance() const;
    // Writes a binary PPM, for a person to look at.
    bool save_ppm(const std::string& path) const;
};

class DesktopSession {
  public:
    DesktopSession();
    ~DesktopSession();

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    const std::string& home() const { return home_; }
    const std::string& bus_address() const { return bus_address_; }
    const std::string& display() const { return display_; }
    static constexpr int kScreenWidth = 1600;
    static constexpr int kScreenHeight = 1000;

    std::vector<std::string> environment(
        const std::map<std::string, std::string>& extra = {}) const;
    // Starts kelvra-ai with these arguments (program path added).
    std::unique_ptr<ChildProcess> start_desktop(
        const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {});

    WindowState window_state(const std::string& title);
    // Polls the display until `pred` holds for the window or the time is up.
    bool wait_window(const std::string& title, const std::function<bool(const WindowState&)>& pred,
                     std::chrono::milliseconds limit);
    // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
    bool request_close(const std::string& title);
    // Saves a screenshot of the whole screen.
    bool screenshot(const std::string& path);
    // What the screen shows where the window `title` is, read from the
    // display at once (no other program in between).
    std::optional<ScreenImage> capture_window(const std::string& title);

  private:
    bool ready_ = false;
    std::string failure_;
    std::string home_;
    std::string display_;
    std::string bus_address_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
    void* x_display_ = nullptr;
    std::vector<std::unique_ptr<ChildProcess>> started_;
};

std::string artifacts_dir();

// Waits for the answer of the page probe (test builds run the script in
// KELVRA_TEST_PAGE_PROBE after each load) and reads it as JSON: null when
// none came within `limit`, or when it is not JSON.
nlohmann::json wait_for_probe_answer(ChildProcess& app, std::chrono::milliseconds limit);

}  // namespace kelvra::testing
