// Argument quoting, the command line and the environment block of the
// Windows launch.

#include "platform/windows_hidden_process_launcher.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using Launcher = WindowsHiddenProcessLauncher;

// Built from a QChar because a QString made from the C literal "\0" would stop at the terminator
// and be empty, and the expected blocks below would lose their separators.
QString nul() { return QString(QChar(u'\0')); }

TEST(WindowsHiddenProcessLauncher, QuotesArgumentsAsTheCRuntimeParsesThem) {
    const QList<std::pair<QString, QString>> cases = {
        {"serena-local", "serena-local"},
        {R"(C:\Tools\tunnel-client.exe)", R"(C:\Tools\tunnel-client.exe)"},
        {R"(C:\Program Files\t.exe)", R"("C:\Program Files\t.exe")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(C:\My Dir\)", R"("C:\My Dir\\")"},
        {"", R"("")"},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {QString("bell") + QChar(7), QString("\"bell") + QChar(7) + "\""},
        {R"(a\\"b c)", R"("a\\\\\"b c")"},   // backslashes before a quote are doubled, plus one
        {R"(a\b c)", R"("a\b c")"},           // backslashes elsewhere stay
        {R"(end\\)", R"(end\\)"},             // nothing to quote: unchanged
        {R"(x y\\)", R"("x y\\\\")"},         // trailing backslashes doubled before the closing quote
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(Launcher::_quoteWindowsArgument(input), expected) << input.toStdString();
    }
}

TEST(WindowsHiddenProcessLauncher, BuildsTheCommandLineFromQuotedParts) {
    EXPECT_EQ(Launcher::_buildCommandLine(R"(C:\Program Files\tc\tunnel-client.exe)", {}),
              R"("C:\Program Files\tc\tunnel-client.exe")");
    EXPECT_EQ(Launcher::_buildCommandLine("tunnel-client", {"run", "--profile", "My Tunnel"}),
              R"(tunnel-client run --profile "My Tunnel")");
    // An empty argument survives as two quotes.
    EXPECT_EQ(Launcher::_buildCommandLine("t.exe", {"a", "", "b"}), R"(t.exe a "" b)");
    EXPECT_EQ(Launcher::kCreationFlags, 0x08000400UL);
    EXPECT_EQ(Launcher::_createProcessFailure(2), "CreateProcessW failed with Windows error 2.");
}

TEST(WindowsHiddenProcessLauncher, EnvironmentBlockLaysTheOverlayOverTheCurrentEnvironment) {
    // Listed out of order, so the sorted blocks expected below cannot come from simply keeping the
    // input order.
    const Launcher::EnvironmentEntries current = {{"Path", R"(C:\Windows)"}, {"B", "2"}, {"A", "1"}};
    struct Case {
        const char *name;
        Launcher::EnvironmentEntries overlay;
        std::optional<QString> expected;
    };
    // Without an overlay the result is nullopt rather than an empty block, which keeps "inherit"
    // apart from "no variables". In the last case a leading "=", an empty key, or a NUL in key or
    // value drops just that entry, as a NUL would end it early.
    const QList<Case> cases = {
        {"no overlay inherits", {}, std::nullopt},
        {"keys sorted, one NUL after each and one at the end",
         {{"C", "3"}},
         "A=1" + nul() + "B=2" + nul() + "C=3" + nul() + R"(Path=C:\Windows)" + nul() + nul()},
        {"a key equal ignoring case replaces the value and keeps the spelling",
         {{"path", R"(D:\bin)"}},
         "A=1" + nul() + "B=2" + nul() + R"(Path=D:\bin)" + nul() + nul()},
        {"inexpressible entries are skipped, the block is still made",
         {{"=C:", R"(C:\)"}, {"", "x"}, {"K" + nul(), "v"}, {"V", "a" + nul() + "b"}},
         "A=1" + nul() + "B=2" + nul() + R"(Path=C:\Windows)" + nul() + nul()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Launcher::_buildEnvironmentBlock(c.overlay, current), c.expected) << c.name;
    }
}

// The underscore key shows which folding is used: "_" sorts before "a" but after "A", so _X comes
// first only when keys are compared in lower case.
TEST(WindowsHiddenProcessLauncher, EnvironmentBlockOrdersKeysByTheirLowerCasedForm) {
    const auto block = Launcher::_buildEnvironmentBlock({{"A2", "y"}, {"a1", "x"}, {"A", "1"}, {"_X", "u"}}, {});
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, "_X=u" + nul() + "A=1" + nul() + "a1=x" + nul() + "A2=y" + nul() + nul());
    // "A=1", NUL, "B=2", NUL, NUL.
    EXPECT_EQ(Launcher::_buildEnvironmentBlock({{"B", "2"}, {"A", "1"}}, {}), "A=1" + nul() + "B=2" + nul() + nul());
}

TEST(WindowsHiddenProcessLauncher, EnvironmentBlockOverTheOwnEnvironmentKeepsIt) {
    qputenv("VENDREL_BLOCK_PROBE", "present");
    // With the second argument left out, the block starts from the process's own environment. The
    // overlay must not be empty, or there would be no block to look into; its one entry is
    // skipped, so nothing is changed.
    const auto block = Launcher::_buildEnvironmentBlock({{"=C:", "x"}});
    ASSERT_TRUE(block);
    // The NULs on both sides make this match a whole entry; the second form covers the probe being
    // first in the block, with no NUL before it.
    EXPECT_TRUE(block->contains(nul() + "VENDREL_BLOCK_PROBE=present" + nul()) ||
                block->startsWith("VENDREL_BLOCK_PROBE=present" + nul()));
    EXPECT_FALSE(block->contains("=C:=x"));
}

} // namespace
} // namespace vendrel
