#pragma once
// The window with its web view, built from the application description: the
// embedded front end served from memory under kelvra-ai://localhost/ (a
// scheme registered secure) with the content security policy on HTML pages,
// the global interface scripts injected at document start, and the one
// message channel through which the page invokes commands (permission
// decision first, then the command table). A message is copied out as plain
// data in its handler; its answer goes back later by a call into the page's
// bridge through the view, so no script value or context of the message is
// kept while the command runs. The view never leaves its own
// origin: other navigations, new windows and dropped files are refused.
// Everything here runs on the GTK main thread.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/application_context.h"

namespace kelvra::shell {

struct WebWindowHooks {
    // A close request; answer true to keep the window (the hook hides it).
    std::function<bool()> close_requested;
};

class WebWindow {
  public:
    // `context` must outlive the window. `automation` makes the view one that
    // WebDriver may drive (test builds only).
    static std::unique_ptr<WebWindow> create(const ApplicationContext& context,
                                             const WindowSettings& settings, WebWindowHooks hooks,
                                             bool automation);
    ~WebWindow();

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return window_; }
    void show();
    void hide();
    void unminimize();
    void focus();

  private:
    WebWindow() = default;
    struct Impl;
    std::string label_;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra::shell
