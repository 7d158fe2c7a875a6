/*
 * Checks which URL the shell service hands to the desktop for a given text, and that the ownership
 * guard lets control calls through without waiting. A recorder collects the opened URLs, and
 * test::runTask drives the asynchronous calls. The recorder has to be in place before the first
 * open.
 */
#include "services/supervision/ownership_guard_service.h"
#include "services/processes/shell_service.h"

#include "core/errors.h"
#include "support/test_support.h"
#include "support/url_recorder.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

using namespace vendrel;
using test::HandlerScope;
using test::UrlRecorder;

TEST(ShellServiceTest, OpensWebAddressesAsWrittenAndEverythingElseAsALocalFile) {
    struct Case {
        QString target;
        QUrl expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:18123/ui", QUrl("http://127.0.0.1:18123/ui")},
        {"https://platform.example.com/tunnels", QUrl("https://platform.example.com/tunnels")},
        {"/home/a/My Profiles/serena local.yaml", QUrl::fromLocalFile("/home/a/My Profiles/serena local.yaml")},
        {"file:///tmp/x.yaml", QUrl("file:///tmp/x.yaml")},
        // A text that names another scheme is still only a file name.
        {"javascript:alert(1)", QUrl::fromLocalFile(QDir::current().absoluteFilePath("javascript:alert(1)"))},
        {"mailto:a@b.c", QUrl::fromLocalFile(QDir::current().absoluteFilePath("mailto:a@b.c"))},
    };
    UrlRecorder recorder;
    // The scope holds a pointer to the recorder, so it is declared second and destroyed first.
    HandlerScope scope(&recorder);
    ShellService shell;
    for (const Case &c : cases) {
        recorder.opened.clear();
        test::runTask(shell._open(c.target));
        // Stops the test on an empty list, where front() would be undefined.
        ASSERT_EQ(recorder.opened.size(), 1) << c.target.toStdString();
        EXPECT_EQ(recorder.opened.front(), c.expected) << c.target.toStdString();
        if (c.expected.isLocalFile()) {
            // A path with blanks stays one target.
            EXPECT_EQ(recorder.opened.front().toLocalFile(), c.expected.toLocalFile());
        }
    }
}

TEST(ShellServiceTest, BlankTargetIsRefused) {
    ShellService shell;
    // Two blanks are not an empty string, so the refusal has to look past whitespace.
    EXPECT_THROW(test::runTask(shell._open("  ")), StateError);
}

TEST(OwnershipGuardServiceTest, EveryCallPassesAtOnce) {
    OwnershipGuardService guard{RuntimeControlGuard{}};
    EXPECT_TRUE(guard.controlEnabled());
    // The task completes without suspending: nothing needs the event loop.
    bool passed = false;
    auto body = [&]() -> QCoro::Task<void> {
        co_await guard.ensureControlAllowed();
        co_await guard.ensureControlAllowed();
        passed = true;
    };
    // A QCoro task starts running when it is called, so passed is already true here unless one of
    // the awaits suspended.
    auto task = body();
    EXPECT_TRUE(passed);
    test::runTask(std::move(task));
}

