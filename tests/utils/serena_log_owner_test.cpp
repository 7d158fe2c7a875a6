/*
 * Checks how the project that a log belongs to is found in its text and compared with a known
 * project. An activation line names the folder; without one, the first project_root marker counts.
 * The paths are then brought to one spelling, and belonging is decided on those keys.
 */
#include "utils/serena_log_owner.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(SerenaLogOwnerTest, ActivationLines) {
    // The folder is what follows the last " at ", with the blanks around it removed: "data at
    // C:\\Data at Home" gives "Home". A level that isn't known or is in lower case, another source
    // or verb, or a folder of blanks gives no result.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"INFO  2026-01-15 12:00:00,123 [MainThread] serena.agent:_activate_project:412 - Activating app at C:\\Work\\App",
         QStringLiteral("C:\\Work\\App")},
        {"  DEBUG 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activating x at /srv/x  ",
         QStringLiteral("/srv/x")},
        {"WARN 2026-01-15 12:00:00.5 [t] serena.agent:_activate_project:1 - Activating data at C:\\Data at Home",
         QStringLiteral("Home")},
        {"TRACE 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activating x at /srv/x", std::nullopt},
        {"INFO 2026-01-15 12:00:00 [t] serena.agent:activate_project:1 - Activating x at /srv/x", std::nullopt},
        {"INFO 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activated x at /srv/x", std::nullopt},
        {"info 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activating x at /srv/x", std::nullopt},
        {"INFO 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activating x at    ", std::nullopt},
    };
    for (const auto &[line, folder] : cases) {
        EXPECT_EQ(serenaActivationProjectPath(QString::fromUtf8(line)), folder) << line;
    }
}

TEST(SerenaLogOwnerTest, OwnerIsTheFirstActivationElseTheFirstRootMarker) {
    const QString activation = QStringLiteral(
        "INFO 2026-01-15 12:00:00 [t] serena.agent:_activate_project:1 - Activating a at /srv/first");
    const QString later = QStringLiteral(
        "INFO 2026-01-15 12:00:01 [t] serena.agent:_activate_project:1 - Activating b at /srv/second");
    // The marker comes first in the text and still loses to the activation. Of the two
    // activations, parted by a lone CR, the earlier one wins.
    EXPECT_EQ(serenaLogOwnerProjectPath(QStringLiteral("start project_root=/srv/marker, x\r\n") + activation +
                                        QStringLiteral("\r") + later),
              QStringLiteral("/srv/first"));
    // With no activation the first marker is taken, without the blanks and the closing bracket
    // around it.
    EXPECT_EQ(serenaLogOwnerProjectPath(QStringLiteral("config [project_root= /srv/marker ] more project_root=/srv/other")),
              QStringLiteral("/srv/marker"));
    EXPECT_EQ(serenaLogOwnerProjectPath(QStringLiteral("project_root=/srv/line\nnext")), QStringLiteral("/srv/line"));
    // Nothing stands between the equals sign and the comma, so there is no owner, not an empty
    // path.
    EXPECT_EQ(serenaLogOwnerProjectPath(QStringLiteral("project_root=,x")), std::nullopt);
    EXPECT_EQ(serenaLogOwnerProjectPath(QStringLiteral("nothing here")), std::nullopt);
}

TEST(SerenaLogOwnerTest, ProjectKeysAndBelonging) {
    // Backslashes become slashes, runs of them shrink to one and letters become lower case. A
    // slash at the end is kept, which matters for the comparison below.
    const std::pair<const char *, const char *> keys[] = {
        {"C:\\\\Repo\\\\", "c:/repo/"},
        {"  C:\\Work\\App  ", "c:/work/app"},
        {"//srv///x//y", "/srv/x/y"},
        {"", ""},
    };
    for (const auto &[path, key] : keys) {
        EXPECT_EQ(normalizeSerenaProjectPath(QString::fromUtf8(path)), QString::fromUtf8(key)) << path;
    }
    struct Case {
        const char *candidate;
        const char *project;
        bool belongs;
    };
    // A candidate belongs when it equals the project or goes on with a slash after it, so
    // "c:/repository" isn't inside "c:/repo". A project key that ends in a slash doesn't match the
    // same path without it, and an empty project owns nothing.
    const Case cases[] = {
        {"c:/repo", "c:/repo", true},      {"c:/repo/sub", "c:/repo", true},   {"c:/repository", "c:/repo", false},
        {"c:/repo", "c:/repo/", false},    {"c:/repo/sub", "c:/repo/", true},  {"c:/repo/", "c:/repo/", true},
        {"c:/other", "c:/repo", false},    {"anything", "", false},            {"", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(serenaProjectPathBelongsTo(QString::fromUtf8(c.candidate), QString::fromUtf8(c.project)), c.belongs)
            << c.candidate << " in " << c.project;
    }
}

TEST(SerenaLogOwnerTest, LinesSplitAtEveryLineEnd) {
    // CR LF counts as one line end, and an end at the close of the text leaves a last empty line.
    EXPECT_EQ(splitSerenaLogLines(QStringLiteral("a\r\nb\rc\n")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QString()}));
    EXPECT_EQ(decodeSerenaLogBytes(QByteArray("ok \xFF")), QStringLiteral("ok \uFFFD"));
}
