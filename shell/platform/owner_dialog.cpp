#include "shell/platform/owner_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/main_loop.h"

namespace kelvra::shell {
namespace {

struct PendingAnswer {
    std::promise<bool> answer;
    bool answered = false;
    void give(bool yes) {
        if (answered) return;
        answered = true;
        answer.set_value(yes);
    }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<PendingAnswer*>(data)->give(response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void release_pending(gpointer data, GClosure*) {
    auto* pending = static_cast<PendingAnswer*>(data);
    pending->give(false);  // destroyed without an answer
    delete pending;
}

}  // namespace

bool ask_owner_yes_no(const std::string& caption, const std::string& text) {
    auto* pending = new PendingAnswer;
    std::future<bool> answer = pending->answer.get_future();
    run_on_main_loop([pending, caption, text] {
        if (gdk_display_get_default() == nullptr) {
            pending->give(false);
            delete pending;
            return;
        }
        // The text goes in as data behind "%s", never as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                   GTK_BUTTONS_YES_NO, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        // GTK 3 no longer draws the message type's icon by itself; the owner
        // must see at a glance that this is a warning.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, release_pending,
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
        // Enter answers the focused button, so focus sits on No as well.
        if (GtkWidget* no =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO)) {
            gtk_widget_grab_focus(no);
        }
        gtk_window_present(GTK_WINDOW(dialog));
    });
    return answer.get();
}

}  // namespace kelvra::shell
