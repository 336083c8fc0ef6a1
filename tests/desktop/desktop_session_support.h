#pragma once
// A private desktop for one test: its own Xvfb display, its own D-Bus session
// bus, a temporary HOME with XDG folders, and the real kelvra-ai started in a
// process group of its own (so the web processes and any Core it started end
// with the test).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

using namespace std::chrono_literals;

// A started program whose standard output and error are read line by line.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool own_group);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for an output line containing `text`; answers the line.
    std::optional<std::string> wait_for_line(const std::string& text,
                                             std::chrono::milliseconds limit);
    // Counts lines containing `text` seen so far.
    std::size_t count_lines(const std::string& text);
    std::string output();
    // The exit status (as from waitpid) once the process ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    // Ends the process (and its group when it has one).
    void kill_all();

  private:
    pid_t pid_ = -1;
    bool own_group_ = false;
    bool reaped_ = false;
    int status_ = 0;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
};

// The X window of the toplevel named `title`, as seen on the display.
struct WindowState {
    bool found = false;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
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

// A loopback HTTP server that answers every request with a small script and
// records the request lines.
class RecordingHttpServer {
  public:
    RecordingHttpServer();
    ~RecordingHttpServer();
    int port() const { return port_; }
    std::vector<std::string> requests();

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
};

std::string artifacts_dir();

}  // namespace kelvra::testing
