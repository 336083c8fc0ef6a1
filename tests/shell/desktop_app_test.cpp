/*
 * Pins what the desktop shell decides and declares at start: how switches are read, what a second
 * start asks for, two status records, and the application context. The records are compared as
 * serialised text, so the order and spelling of keys count as well as the values. The context is
 * built from the program's own embedded asset table, not from a fixture.
 */
#include "shell/desktop_app.h"

#include <gtest/gtest.h>

#include "shell/application_context.h"
#include "shell/foundation_commands.h"
#include "shell/process_start.h"

namespace kelvra::shell {
namespace {

// Quit outranks background whichever comes first, background alone asks for nothing, and
// everything else shows the window. A switch must equal a whole argument, so `--background=1`,
// another case or a leading space leaves the default, Show.
TEST(Switches, CountOnlyAsWholeArgumentsInTheSameCase) {
    struct Case {
        std::vector<std::string> args;
        bool background;
        bool quit;
        SecondStartAction second;
    } cases[] = {
        {{"/bin/kelvra-ai"}, false, false, SecondStartAction::Show},
        {{"/bin/kelvra-ai", "--background"}, true, false, SecondStartAction::Nothing},
        {{"/bin/kelvra-ai", "--quit-background"}, false, true, SecondStartAction::Quit},
        {{"/bin/kelvra-ai", "--background", "--quit-background"},
         true,
         true,
         SecondStartAction::Quit},
        {{"/bin/kelvra-ai", "--quit-background", "--background"},
         true,
         true,
         SecondStartAction::Quit},
        {{"/bin/kelvra-ai", "--background=1"}, false, false, SecondStartAction::Show},
        {{"/bin/kelvra-ai", "--BACKGROUND"}, false, false, SecondStartAction::Show},
        {{"/bin/kelvra-ai", "-background"}, false, false, SecondStartAction::Show},
        {{"/bin/kelvra-ai", " --quit-background"}, false, false, SecondStartAction::Show},
        {{"--background"}, true, false, SecondStartAction::Nothing},  // the program path counts too
        {{}, false, false, SecondStartAction::Show},
    };
    // The three results are checked on the same arguments, so the second start action cannot drift
    // from the way the switches are read.
    for (const auto& c : cases) {
        EXPECT_EQ(has_switch(c.args, kBackgroundSwitch), c.background);
        EXPECT_EQ(has_switch(c.args, kQuitBackgroundSwitch), c.quit);
        EXPECT_EQ(second_start_action(c.args), c.second);
    }
}

TEST(FoundationStatus, IsTheConstantRecordInDeclaredOrder) {
    EXPECT_EQ(foundation_status().dump(),
              R"({"product":"Kelvra AI X","version":"0.2.22","phase":"UNIFIED_LOCAL_AI_RUNTIME",)"
              R"("localFirst":true,"baseRamGib":6,"boostRamGib":10,"diskCapGib":50})");
}

// The first parameter is the background launch and the second the autostart state. The sorted keys
// print them the other way round: `(true, false)` gives `autostartEnabled` false, then
// `backgroundLaunch` true.
TEST(BackgroundRuntimeStatus, KeysAscendAndOnlyTwoMembersVary) {
    EXPECT_EQ(
        background_runtime_status(true, false).dump(),
        R"({"autostartEnabled":false,"backgroundLaunch":true,"closeBehavior":"HIDE_TO_BACKGROUND",)"
        R"("running":true,"uiRequiredForCapabilities":false})");
    EXPECT_EQ(
        background_runtime_status(false, true).dump(),
        R"({"autostartEnabled":true,"backgroundLaunch":false,"closeBehavior":"HIDE_TO_BACKGROUND",)"
        R"("running":true,"uiRequiredForCapabilities":false})");
}

TEST(ApplicationContext, DescribesTheOneHiddenWindowAndThePolicy) {
    auto context = generate_context(embedded_asset_table());
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->product_name, "Kelvra AI X");
    EXPECT_EQ(context->version, "0.2.22");
    EXPECT_EQ(context->identifier, "ri.zoruzuvudazurizi.zededeze");
    // Must stop the test on failure, because the first window is read right after.
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowSettings& main = context->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Kelvra AI X");
    EXPECT_EQ(main.url, "kelvra-ai://localhost/");
    EXPECT_EQ(main.width, 1320);
    EXPECT_EQ(main.height, 860);
    EXPECT_EQ(main.min_width, 980);
    EXPECT_EQ(main.min_height, 640);
    EXPECT_TRUE(main.centered);
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(context->content_security_policy.size(), 149u);
    EXPECT_EQ(
        context->content_security_policy,
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
        "'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*");
    EXPECT_EQ(context->package.version.major, 0u);
    EXPECT_EQ(context->package.version.minor, 2u);
    EXPECT_EQ(context->package.version.patch, 22u);
    EXPECT_EQ(context->package.package_name, "kelvra-ai");
    EXPECT_EQ(context->external_programs, std::vector<std::string>{"binaries/kelvra-ai-core"});
    ASSERT_EQ(context->global_scripts.size(), 3u);
    EXPECT_EQ(context->invoke_key.size(), 48u);
    // Both checks are needed: this one shows that the key was put into the first script, the next
    // that no placeholder was left behind.
    EXPECT_NE(context->global_scripts[0].find(context->invoke_key), std::string::npos);
    EXPECT_EQ(context->global_scripts[0].find("@INVOKE_KEY@"), std::string::npos);
    // A fresh key at every start.
    auto again = generate_context(embedded_asset_table());
    ASSERT_TRUE(again);
    EXPECT_NE(again->invoke_key, context->invoke_key);
}

TEST(ApplicationContext, SemanticVersionParsing) {
    EXPECT_TRUE(parse_semantic_version("0.2.22"));
    // A version is exactly three numeric parts, so empty, missing and extra parts are refused.
    // `99999999999.0.0` is all digits but fails on size, being above 4294967295, the largest
    // 32-bit value.
    for (const char* bad :
         {"", "0.2", "0.2.", ".2.22", "0.2.22.1", "0.2.x", "0..22", "99999999999.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

}  // namespace
}  // namespace kelvra::shell
