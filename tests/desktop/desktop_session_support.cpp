/*
 * Brings up a throwaway desktop for a test, starts the program on it, watches its windows through
 * Xlib and takes everything down again. The constructor works in a fixed order: the temporary
 * home, Xvfb, the session bus, then one X connection that the window queries share. A step that
 * fails records its reason and returns early, so the later fields keep their defaults and the
 * destructor skips them. Queries look a window up by its title at each call and keep no window
 * handle, so a hidden or recreated window is seen as it is now.
 */
#include "desktop_session_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace kelvra::testing {
namespace {

// Starts a helper that reports a line on a descriptor it is told (Xvfb's
// -displayfd, dbus-daemon's --print-address) and reads that line.
pid_t start_reporting(std::vector<std::string> argv, const std::string& fd_placeholder,
                      std::string& line, std::chrono::milliseconds limit) {
    // Both ends close on exec. Only the write end is opened up again, in the child, so no other
    // program started meanwhile holds the pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    for (auto& arg : argv) {
        // With descriptor 7, "--print-address=@FD@" becomes "--print-address=7". Only the first
        // placeholder in an argument is replaced.
        auto at = arg.find(fd_placeholder);
        if (at != std::string::npos) arg.replace(at, fd_placeholder.size(), std::to_string(fds[1]));
    }
    auto args = c_strings(argv);
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own keeps signals meant for the test's group, such as Ctrl-C in a
        // terminal, away from the helper.
        setpgid(0, 0);
        fcntl(fds[1], F_SETFD, 0);  // the helper writes its report here
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp(args[0], args.data());
        // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and the closing pipe tells the parent at once.
        _exit(127);
    }
    // The parent must drop its copy of the write end: while it is open, read never reports end of
    // file, and a helper that dies early would cost the whole limit.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A blocking read would ignore the deadline when the helper stays silent. Without data, read
    // now returns -1 and the loop sleeps 20 ms before it looks again.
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
        // The helper may still be running without having reported, so it is killed and reaped
        // here. The caller gets -1 and its line is left untouched.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    line = data.substr(0, end);
    return pid;
}

// Asks with SIGTERM, allows about 2 s (100 checks, 20 ms apart), then kills. The guard matters
// because a failed start leaves -1, and kill(-1) would signal every process the caller may signal.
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

// The desktop program starts the Core as a service of its own that outlives
// the window; a session ends the Core that runs on its data folder, found
// through the owner lock, before the folder goes.
void stop_session_core(const std::string& home) {
    const std::string local = home + "/local";
    std::ifstream lock(local + "/Kelvra-AI/runtime/core.lock");
    long pid = 0;
    // A missing or unreadable lock ends here. So do 0, 1 and negative numbers, which kill would
    // take as a process group, init or a broadcast.
    if (!(lock >> pid) || pid <= 1) return;
    // Only a process that was started on this session's data folder.
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)),
                                   std::istreambuf_iterator<char>());
    // Entries in environ end with a NUL. Including it in the search makes the whole value match,
    // so a folder named ".../local2" does not pass for ".../local".
    if (environ_text.find(std::string("LOCALAPPDATA=") + local + '\0') == std::string::npos) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return;
    // The Core is not this process's child: its end shows on the pidfd.
    const auto ended = [pidfd](int milliseconds) {
        pollfd waiter{pidfd, POLLIN, 0};
        return poll(&waiter, 1, milliseconds) > 0;
    };
    kill(static_cast<pid_t>(pid), SIGTERM);
    if (!ended(30000)) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        (void)ended(30000);  // gone before its folder is removed
    }
    close(pidfd);
}

// The header holds the connection as void*, so the tests that include it do not get Xlib's macros.
Display* as_display(void* p) {
    return static_cast<Display*>(p);
}

// Looks only at direct children of the parent and wants the exact title; returns 0 when there is
// none. That is enough below the root here, because the session starts no window manager that
// would wrap windows in frames.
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

// The text after the marker is parsed with exceptions off. Broken JSON then gives a value that is
// not an object instead of a throw, so callers check is_object() before they read keys.
nlohmann::json wait_for_probe_answer(ChildProcess& app, std::chrono::milliseconds limit) {
    constexpr std::string_view kProbeLine = "kelvra-ai-trace: probe ";
    auto line = app.wait_for_line(std::string(kProbeLine), limit);
    if (!line) return nullptr;
    const auto at = line->find(kProbeLine);
    return nlohmann::json::parse(line->substr(at + kProbeLine.size()), nullptr, false);
}

// ---- DesktopSession -----------------------------------------------------------

DesktopSession::DesktopSession() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array. If it
    // fails, home_ stays empty and the destructor removes nothing.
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
                        "@FD@", display_number, 120s);
    // A server that exits over an unknown option closes the pipe, so the first try ends early
    // instead of using up its 120 s.
    if (xvfb_ < 0) {
        // Older servers refuse the -listen pair; try the plain form.
        xvfb_ = start_reporting(
            {"Xvfb", "-displayfd", "@FD@", "-screen", "0",
             std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
             "-nolisten", "tcp"},
            "@FD@", display_number, 120s);
    }
    if (xvfb_ < 0) {
        failure_ = "cannot start Xvfb";
        return;
    }
    display_ = ":" + display_number;
    // --nofork keeps the daemon in the process that was started, so the pid kept here is the one
    // stop_helper has to end.
    bus_ = start_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@FD@"}, "@FD@",
        bus_address_, 120s);
    if (bus_ < 0) {
        failure_ = "cannot start dbus-daemon";
        return;
    }
    // Stays open for the whole session. An X server resets by default when its last client leaves,
    // and this connection prevents that between two program starts.
    x_display_ = XOpenDisplay(display_.c_str());
    if (!x_display_) {
        failure_ = "cannot open the display " + display_;
        return;
    }
    ready_ = true;
}

DesktopSession::~DesktopSession() {
    started_.clear();  // ends every kelvra-ai process group
    // Closed while the server still runs, since Xlib by default ends the process when it finds its
    // connection broken.
    if (x_display_) XCloseDisplay(as_display(x_display_));
    stop_helper(bus_);
    stop_helper(xvfb_);
    if (!home_.empty()) {
        // Has to come before the removal, because the Core is found through a lock file inside
        // this folder.
        stop_session_core(home_);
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
    // Values from the caller replace the defaults whole. Passing ASAN_OPTIONS therefore drops
    // detect_leaks=0 unless the caller repeats it.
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

// Returns the default state, with found false, when there is no display or no such window. A
// window that exists but is unmapped has found true and viewable false.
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
    // The attributes give a position relative to the parent, so the window's corner (0, 0) is
    // translated into screen coordinates.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &state.x, &state.y,
                          &child);
    state.width = attributes.width;
    state.height = attributes.height;
    return state;
}

// Checks every 50 ms and once more after the deadline, so even a zero limit looks once. The
// predicate also sees states with found false.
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

// True means only that the message was sent; what the program does with it has to be waited for
// separately.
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
    // XSendEvent only queues the request, and without a flush it could sit in Xlib's buffer while
    // the caller waits for the window to react.
    XFlush(display);
    return true;
}

namespace {

// The weights add up to 1, so white gives 255 and pure green about 182.4.
double luminance_of(std::uint32_t rgb) {
    return 0.2126 * ((rgb >> 16) & 0xff) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff);
}

}  // namespace

double ScreenImage::share_brighter_than(double luminance) const {
    if (pixels.empty()) return 0;
    std::size_t bright = 0;
    for (std::uint32_t p : pixels) bright += luminance_of(p) > luminance;
    return static_cast<double>(bright) / static_cast<double>(pixels.size());
}

double ScreenImage::mean_luminance() const {
    if (pixels.empty()) return 0;
    double sum = 0;
    for (std::uint32_t p : pixels) sum += luminance_of(p);
    return sum / static_cast<double>(pixels.size());
}

// A 1320x860 image gets the header "P6", "1320 860", "255" and then 3,405,600 bytes, three for
// each pixel in red, green, blue order.
bool ScreenImage::save_ppm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : pixels) {
        const char rgb[3] = {static_cast<char>((p >> 16) & 0xff),
                             static_cast<char>((p >> 8) & 0xff), static_cast<char>(p & 0xff)};
        out.write(rgb, 3);
    }
    return static_cast<bool>(out);
}

std::optional<ScreenImage> DesktopSession::capture_window(const std::string& title) {
    const WindowState state = window_state(title);
    // A window that was not found is not viewable either, so this covers both. The area read below
    // must also lie wholly on the screen, or the server refuses the request.
    if (!state.viewable || state.width <= 0 || state.height <= 0) return std::nullopt;
    Display* display = as_display(x_display_);
    // Read from the root, which is always viewable, at the window's place.
    XImage* image = XGetImage(display, DefaultRootWindow(display), state.x, state.y,
                              static_cast<unsigned>(state.width),
                              static_cast<unsigned>(state.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    ScreenImage out;
    out.width = state.width;
    out.height = state.height;
    out.pixels.reserve(static_cast<std::size_t>(state.width) *
                       static_cast<std::size_t>(state.height));
    for (int y = 0; y < state.height; ++y) {
        for (int x = 0; x < state.width; ++x) {
            out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
        }
    }
    XDestroyImage(image);
    return out;
}

// Runs ImageMagick's import on the root window. A timeout, a death by signal and a non-zero exit
// all give false.
bool DesktopSession::screenshot(const std::string& path) {
    std::vector<std::string> argv = {"/usr/bin/import", "-display", display_,
                                     "-window",         "root",     path};
    ChildProcess import(argv, environment(), false);
    auto status = import.wait_exit(120s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace kelvra::testing
