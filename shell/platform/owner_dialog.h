#pragma once
// The owner's native Yes/No question: a GTK message dialog with a warning
// icon, No as the default answer, kept above other windows. It has no parent
// and no modality, so several approval flows can each wait for their own
// dialog while the window stays usable.

#include <string>

namespace kelvra::shell {

// Shows the dialog on the GTK main loop and blocks the calling worker until
// the owner answers. True only for Yes; No, closing the dialog, Escape or a
// dialog that cannot be shown (no display) is a refusal. Must not be called
// on the main thread.
bool ask_owner_yes_no(const std::string& caption, const std::string& text);

}  // namespace kelvra::shell
