/*
 * Pins which page commands may run, the refusal text for each outcome, and which page addresses
 * count as local. The decision takes a command name and a local flag; the text is then formed from
 * that decision and the same name, and is empty when the command may run.
 */
#include "shell/command_permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvra::shell {
namespace {

// The origin outranks the name: from a page that is not local even `no_such_command` is not
// allowed, so the reply does not tell whether a command exists. From a local page, the `plugin:`
// names are not allowed, while other unknown names are not found.
TEST(CommandPermissions, DecisionTable) {
    using D = PermissionDecision;
    // Names are matched exactly and echoed unchanged. `core_status ` with its trailing space is
    // therefore unknown, and its refusal shows two spaces before `not found`.
    struct Case {
        std::string name;
        bool local;
        D decision;
        std::string text;
    } cases[] = {
        {"core_status", true, D::Dispatch, ""},
        {"foundation_status", true, D::Dispatch, ""},
        {"background_runtime_status", true, D::Dispatch, ""},
        {"owner_restore_checkpoint", true, D::Dispatch, ""},
        {"core_evaluate", true, D::Dispatch, ""},
        {"Core_Status", true, D::NotFound, "Command Core_Status not found"},
        {"core_status ", true, D::NotFound, "Command core_status  not found"},
        {"core", true, D::NotFound, "Command core not found"},
        {"", true, D::NotFound, "Command  not found"},
        {"plugin:autostart|enable", true, D::NotAllowed,
         "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:shell|open", true, D::NotAllowed, "Command plugin:shell|open not allowed by ACL"},
        {"plugin:event|listen", true, D::NotAllowed,
         "Command plugin:event|listen not allowed by ACL"},
        {"plugin:app|version", true, D::NotAllowed,
         "Command plugin:app|version not allowed by ACL"},
        {"core_status", false, D::NotAllowed, "Command core_status not allowed by ACL"},
        {"foundation_status", false, D::NotAllowed, "Command foundation_status not allowed by ACL"},
        {"no_such_command", false, D::NotAllowed, "Command no_such_command not allowed by ACL"},
        {"plugin:shell|open", false, D::NotAllowed, "Command plugin:shell|open not allowed by ACL"},
    };
    for (const auto& c : cases) {
        D decision = decide_command_permission(c.name, c.local);
        EXPECT_EQ(decision, c.decision) << c.name << " local=" << c.local;
        EXPECT_EQ(permission_refusal_text(decision, c.name), c.text) << c.name;
    }
}

TEST(CommandPermissions, ExactlyFifteenDistinctPageCommands) {
    // The set drops repeated names, so a duplicate cannot make up for a missing command in the
    // count.
    std::set<std::string_view> names(kPageCommands.begin(), kPageCommands.end());
    EXPECT_EQ(names.size(), 15u);
}

TEST(CommandPermissions, OnlyTheEmbeddedOriginIsLocal) {
    struct Case {
        std::string uri;
        bool local;
    } cases[] = {
        {"kelvra-ai://localhost/", true},
        {"kelvra-ai://localhost", true},
        {"kelvra-ai://localhost/chat?x=1#y", true},
        {"KELVRA-AI://localhost/", true},
        {"kelvra-ai://localhost.evil/", false},
        {"kelvra-ai://localhost:8080/", false},
        {"kelvra-ai://user@localhost/", false},
        {"kelvra-ai://localhost@evil/", false},
        {"kelvra-ai://other/", false},
        {"http://localhost/", false},
        {"https://kelvra-ai://localhost/", false},
        {"file:///tmp/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.local) << c.uri;
}

}  // namespace
}  // namespace kelvra::shell
