// Where the share directory lies, and how "${VAR}" references in path settings expand.
#include "zelvane/common/base/share_dir.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_env.h"

namespace zelvane {
namespace {

using Env = std::optional<std::string>;

// The lookup order runs as follows. ZELVANE_SHARE is taken verbatim. Failing that, APPDATA and
// then XDG_DATA_HOME are used with "zelvane" appended. HOME comes last, with
// ".local/share/zelvane" appended. An empty value is skipped like an unset one, so the row with ""
// for the first two falls through to "/x/zelvane". When nothing usable is left, the result is the
// empty path.
TEST(DefaultShareDir, FollowsTheVariablesInOrder) {
    struct Case {
        const char *what;
        Env share, appdata, xdg, home;
        std::string expected;
    };
    // Each row gives, in order: a label, then ZELVANE_SHARE, APPDATA, XDG_DATA_HOME and HOME,
    // where std::nullopt means unset, then the expected path.
    const Case cases[] = {
        {"ZELVANE_SHARE wins, nothing appended", "/s/mine", "/a", "/x", "/h", "/s/mine"},
        {"APPDATA gets its folder", std::nullopt, "/a", "/x", "/h", "/a/zelvane"},
        {"XDG_DATA_HOME next", std::nullopt, std::nullopt, "/x", "/h", "/x/zelvane"},
        {"HOME last", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/zelvane"},
        {"empty values count as unset", "", "", "/x", "/h", "/x/zelvane"},
        {"nothing set gives the empty path", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
        {"only empty values gives the empty path", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        // A ScopedEnv is built inside the loop, so each row sets all four variables from its own
        // scope rather than inheriting the previous row's values.
        test::ScopedEnv env;
        env.set("ZELVANE_SHARE", c.share);
        env.set("APPDATA", c.appdata);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(default_share_dir().string(), c.expected) << c.what;
    }
}

// expand_env_vars returns an empty message on success and rewrites its second argument in place.
// Only braced "${NAME}" forms are expanded. Values are expanded again, so ZV_NESTED becomes
// "alpha/inner". On the first unset name, the text keeps everything from that reference on
// unexpanded, and the message names only that variable. "${}" is left untouched without a message.
TEST(ExpandEnvVars, ReplacesReferencesOrNamesTheFirstUnresolvedOne) {
    test::ScopedEnv env;
    env.set("ZV_ONE", "alpha");
    env.set("ZV_TWO", "beta");
    env.set("ZV_NESTED", "${ZV_ONE}/inner");
    env.set("ZV_UNSET", std::nullopt);
    struct Case {
        std::string text;
        std::string expanded;
        std::string message;
    };
    const Case cases[] = {
        {"/plain/path", "/plain/path", ""},
        {"$HOME_not_braced/x", "$HOME_not_braced/x", ""},
        {"/d/${ZV_ONE}/x", "/d/alpha/x", ""},
        {"${ZV_ONE}-${ZV_TWO}", "alpha-beta", ""},
        {"${ZV_NESTED}/leaf", "alpha/inner/leaf", ""},
        {"${ZV_ONE}/${ZV_UNSET}/${ZV_TWO}", "alpha/${ZV_UNSET}/${ZV_TWO}",
         "\n* Unable to resolve ${ZV_ONE}/${ZV_UNSET}/${ZV_TWO}. ZV_UNSET not found in environment variables."},
        {"/a/${}/b", "/a/${}/b", ""},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        // The first argument is the original setting, which the message quotes in full; the copy
        // in text is the one the call rewrites.
        EXPECT_EQ(expand_env_vars(c.text, text), c.message) << c.text;
        EXPECT_EQ(text, c.expanded) << c.text;
    }
}

// Expansion must stop with a message rather than loop forever, whether a value names itself
// directly or grows on each pass. The message starts by quoting the setting and then the variable.
TEST(ExpandEnvVars, AVariableThatRefersToItselfEndsWithAMessage) {
    const std::pair<const char *, const char *> loops[] = {
        {"ZV_SELF", "${ZV_SELF}"},
        {"ZV_GROW", "x${ZV_GROW}"},
    };
    for (const auto &[name, value] : loops) {
        test::ScopedEnv env(name, value);
        const std::string setting = std::string("/base/${") + name + "}";
        std::string text = setting;
        const std::string message = expand_env_vars(setting, text);
        // rfind with position 0 is a starts-with test: it returns 0 only when the message begins
        // with that prefix.
        EXPECT_EQ(message.rfind("\n* Unable to resolve " + setting + ". " + name, 0), 0u) << message;
        EXPECT_NE(message.find("refer to itself"), std::string::npos) << message;
    }
    // Two variables that name each other loop as well.
    test::ScopedEnv env;
    env.set("ZV_PING", "${ZV_PONG}");
    env.set("ZV_PONG", "${ZV_PING}");
    std::string text = "${ZV_PING}";
    // For the mutual pair, only a non-empty message is required, not its wording.
    EXPECT_NE(expand_env_vars("${ZV_PING}", text), "");
}

} // namespace
} // namespace zelvane
