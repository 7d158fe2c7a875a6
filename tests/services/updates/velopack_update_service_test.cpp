#include "services/updates/velopack_update_service.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vendrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const QString feed = QStringLiteral("https://updates.example.test/releases/linux");

QString fakeLibrary(const char *variant) {
    return QStringLiteral(VENDREL_FAKE_VELOPACK_DIR "/%1/" VENDREL_VELOPACK_LIBRARY_FILE).arg(QLatin1String(variant));
}

const char *const fakeVariables[] = {"VPK_FAKE_NEW_MANAGER", "VPK_FAKE_CHECK",      "VPK_FAKE_UPDATE_INFO",
                                     "VPK_FAKE_VERSION",     "VPK_FAKE_DOWNLOAD",   "VPK_FAKE_PENDING",
                                     "VPK_FAKE_APPLY",       "VPK_FAKE_LAST_ERROR", "VPK_FAKE_LAST_ERROR_UNTERMINATED"};

class VelopackUpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QStringLiteral("calls.log"));
        clearBehaviour();
        qputenv("VPK_FAKE_LOG", logPath.toUtf8());
    }

    void TearDown() override {
        clearBehaviour();
        qunsetenv("VPK_FAKE_LOG");
    }

    static void clearBehaviour() {
        for (const char *name : fakeVariables) {
            qunsetenv(name);
        }
    }

    static void behave(std::initializer_list<std::pair<const char *, const char *>> settings) {
        clearBehaviour();
        for (const auto &[name, value] : settings) {
            qputenv(name, value);
        }
    }

    QStringList logLines() const {
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // The names of the library functions called, in order.
    QStringList calls() const {
        QStringList names;
        for (const QString &line : logLines()) {
            if (line.startsWith(QLatin1String("call "))) {
                names << line.section(u' ', 1, 1);
            }
        }
        return names;
    }

    QString callLine(const QString &function) const {
        for (const QString &line : logLines()) {
            if (line.startsWith("call " + function + ' ')) {
                return line;
            }
        }
        return {};
    }

    // Every handle the library handed out was freed exactly once, and nothing
    // else was freed.
    void expectEverythingFreedOnce() const {
        QMap<QString, int> balance;
        for (const QString &line : logLines()) {
            EXPECT_FALSE(line.startsWith(QLatin1String("bad-free"))) << line.toStdString();
            if (line.startsWith(QLatin1String("alloc "))) {
                ++balance[line.section(u' ', 1)];
            } else if (line.startsWith(QLatin1String("free "))) {
                --balance[line.section(u' ', 1)];
            }
        }
        for (auto it = balance.cbegin(); it != balance.cend(); ++it) {
            EXPECT_EQ(it.value(), 0) << it.key().toStdString();
        }
    }

    void resetLog() { QFile::remove(logPath); }

    // A behaviour of the fake library, and what an operation then gives
    // and which library functions it calls.
    struct OperationCase {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> behaviour;
        VelopackCheckResult result;
        QStringList calls;
    };
    // Runs the operation once in each case's behaviour, on a fresh log; each
    // run frees everything it took.
    void expectOperationCases(std::span<const OperationCase> cases,
                              const std::function<QCoro::Task<VelopackCheckResult>()> &operation) {
        for (const OperationCase &c : cases) {
            SCOPED_TRACE(c.name);
            resetLog();
            behave(c.behaviour);
            EXPECT_EQ(test::runTask(operation()), c.result);
            EXPECT_EQ(calls(), c.calls);
            expectEverythingFreedOnce();
        }
    }

    QTemporaryDir dir;
    QString logPath;
};

VelopackCheckResult expected(bool available, std::optional<QString> version, std::optional<QString> error) {
    return VelopackCheckResult{available, std::move(version), std::move(error)};
}

TEST(VelopackFeedUrl, BuildValueThenEnvironmentThenDefaultEachTrimmed) {
    const QString fallback = QStringLiteral("https://default.test/releases/linux");
    struct Case {
        QString build, environment, result;
    } cases[] = {
        {QStringLiteral("  https://build.test/feed  "), QStringLiteral("https://env.test/feed"),
         QStringLiteral("https://build.test/feed")},
        {QStringLiteral("   "), QStringLiteral("\thttps://env.test/feed/ \n"), QStringLiteral("https://env.test/feed/")},
        {QString(), QStringLiteral("   "), fallback},
        {QString(), QString(), fallback},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VelopackUpdateService::configuredFeedUrlFrom(c.build, c.environment, fallback), c.result)
            << c.build.toStdString() << " / " << c.environment.toStdString();
    }
}

TEST(VelopackFeedUrl, BlankEnvironmentGivesTheBuiltInHttpsLinuxFeed) {
    qputenv("VENDREL_UPDATE_URL", "   ");
    const QString url = VelopackUpdateService::configuredFeedUrl();
    qunsetenv("VENDREL_UPDATE_URL");
    EXPECT_TRUE(url.startsWith(QLatin1String("https://"))) << url.toStdString();
    EXPECT_TRUE(url.endsWith(QLatin1String("/releases/linux"))) << url.toStdString();

    qputenv("VENDREL_UPDATE_URL", "  https://mirror.test/releases/linux  ");
    EXPECT_EQ(VelopackUpdateService::configuredFeedUrl(), QStringLiteral("https://mirror.test/releases/linux"));
    qunsetenv("VENDREL_UPDATE_URL");
}

TEST(VelopackCheckResultMap, OnlyTheBooleanTrueCountsAndMissingKeysAreNone) {
    EXPECT_EQ(VelopackCheckResult::fromWorkerMap({}), expected(false, std::nullopt, std::nullopt));
    EXPECT_EQ(VelopackCheckResult::fromWorkerMap({{QStringLiteral("available"), QStringLiteral("true")},
                                                  {QStringLiteral("version"), QStringLiteral("1.0")}}),
              expected(false, QStringLiteral("1.0"), std::nullopt));
    EXPECT_EQ(VelopackCheckResult::fromWorkerMap({{QStringLiteral("available"), 1}}),
              expected(false, std::nullopt, std::nullopt));
    EXPECT_EQ(VelopackCheckResult::fromWorkerMap({{QStringLiteral("available"), true},
                                                  {QStringLiteral("version"), QVariant()},
                                                  {QStringLiteral("error"), QStringLiteral("x")}}),
              expected(true, std::nullopt, QStringLiteral("x")));
}

TEST_F(VelopackUpdateServiceTest, ANormalBuildHasNoLibraryBesideTheExecutable) {
    EXPECT_EQ(VelopackUpdateService::_libraryPath(),
              QCoreApplication::applicationDirPath() + QStringLiteral("/" VENDREL_VELOPACK_LIBRARY_FILE));
    EXPECT_EQ(VelopackUpdateService::libraryFileName(), QStringLiteral(VENDREL_VELOPACK_LIBRARY_FILE));
    EXPECT_FALSE(VelopackUpdateService::nativeLibraryAvailable());
    EXPECT_FALSE(VelopackUpdateService::bootstrap());

    const VelopackUpdateService service(feed);
    auto check = service.checkForUpdates();
    // Answered at once, without a worker.
    EXPECT_TRUE(check.isReady());
    EXPECT_EQ(test::runTask(std::move(check)), VelopackCheckResult::libraryNotBundled());
    EXPECT_EQ(test::runTask(service.downloadAvailableUpdate()), VelopackCheckResult::libraryNotBundled());
    EXPECT_EQ(VelopackCheckResult::libraryNotBundled().error,
              QStringLiteral("Velopack native library is not bundled in this build."));
    EXPECT_FALSE(test::runTask(service.prepareApplyAndRestart()));
}

TEST_F(VelopackUpdateServiceTest, AnEmptyFeedTouchesNothing) {
    const VelopackUpdateService service(QString(), fakeLibrary("complete"));
    EXPECT_EQ(test::runTask(service.checkForUpdates()),
              expected(false, std::nullopt, QStringLiteral("Update feed is not configured.")));
    EXPECT_EQ(test::runTask(service.downloadAvailableUpdate()), VelopackCheckResult::feedNotConfigured());
    EXPECT_FALSE(test::runTask(service.prepareApplyAndRestart()));
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(VelopackUpdateServiceTest, OnlyAnHttpsFeedReachesTheLibraryLoopbackAside) {
    const VelopackUpdateService remote(QStringLiteral("http://updates.example.test/releases/linux"),
                                       fakeLibrary("complete"));
    EXPECT_EQ(test::runTask(remote.checkForUpdates()).error, QStringLiteral("Update feed must be an https:// address."));
    EXPECT_EQ(test::runTask(remote.downloadAvailableUpdate()).error,
              QStringLiteral("Update feed must be an https:// address."));
    EXPECT_TRUE(logLines().isEmpty());

    // Loopback only on the host a standard parser reads, written plainly.
    const struct {
        const char *feed;
        const char *error;
    } refused[] = {
        {"http://example.com\\@127.0.0.1:9/feed", "Update feed must be an https:// address."},
        {"http://example.com@127.0.0.1:9/feed", "Update feed must be an https:// address."},
        {"http://127.1:9/feed", "Update feed must be an https:// address."},
        {"HTTP://0x7f.0.0.1:9/feed", "Update feed must be an https:// address."},
        {"https://example.com\\@updates.example.test/feed",
         "Update feed must be an https:// address written plainly, with no user name or backslash."},
        {"https://me:secret@updates.example.test/feed",
         "Update feed must be an https:// address written plainly, with no user name or backslash."},
        // Other schemes and folders: the library would fetch them unchecked.
        {"ftp://updates.example.test/releases/linux", "Update feed must be an https:// address."},
        {"file:///srv/releases/linux", "Update feed must be an https:// address."},
        {"/srv/releases/linux", "Update feed must be an https:// address."},
        {"ftp://127.0.0.1:21/feed", "Update feed must be an https:// address."},
    };
    behave({{"VPK_FAKE_PENDING", "ok"}});
    for (const auto &c : refused) {
        SCOPED_TRACE(c.feed);
        const VelopackUpdateService service(QString::fromUtf8(c.feed), fakeLibrary("complete"));
        EXPECT_EQ(test::runTask(service.checkForUpdates()).error, QString::fromUtf8(c.error));
        EXPECT_EQ(test::runTask(service.downloadAvailableUpdate()).error, QString::fromUtf8(c.error));
        try {
            test::runTask(service.prepareApplyAndRestart());
            ADD_FAILURE() << "handed over";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    behave({});
    EXPECT_TRUE(logLines().isEmpty());

    const VelopackUpdateService loopback(QStringLiteral("http://127.0.0.1:9/releases/linux"), fakeLibrary("complete"));
    behave({{"VPK_FAKE_CHECK", "1"}});
    EXPECT_EQ(test::runTask(loopback.checkForUpdates()), expected(false, std::nullopt, std::nullopt));
}

TEST_F(VelopackUpdateServiceTest, BootstrapTurnsOffAutoApplyThenRunsTheHook) {
    EXPECT_TRUE(VelopackUpdateService::bootstrap(fakeLibrary("complete")));
    EXPECT_THAT(calls(), ElementsAre("vpkc_app_set_auto_apply_on_startup", "vpkc_app_run"));
    EXPECT_THAT(callLine(QStringLiteral("vpkc_app_set_auto_apply_on_startup")).toStdString(), HasSubstr("value=0"));
    EXPECT_THAT(callLine(QStringLiteral("vpkc_app_run")).toStdString(), HasSubstr("user=(nil)"));
}

TEST_F(VelopackUpdateServiceTest, CheckCasesReadTheResultCodeAndTheTargetVersion) {
    const QStringList checked = {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_free_update_manager"};
    const QStringList checkedWithInfo = {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_free_update_info",
                                         "vpkc_free_update_manager"};
    const QStringList withLastError = {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_get_last_error",
                                       "vpkc_free_update_manager"};
    const OperationCase cases[] = {
        {"found", {{"VPK_FAKE_VERSION", "2.1.0-\xce\xb2"}}, expected(true, QStringLiteral("2.1.0-β"), std::nullopt),
         checkedWithInfo},
        {"found without version", {{"VPK_FAKE_UPDATE_INFO", "no-version"}}, expected(true, std::nullopt, std::nullopt),
         checkedWithInfo},
        {"found without asset", {{"VPK_FAKE_UPDATE_INFO", "no-asset"}}, expected(true, std::nullopt, std::nullopt),
         checkedWithInfo},
        {"found without info", {{"VPK_FAKE_UPDATE_INFO", "null"}}, expected(true, std::nullopt, std::nullopt), checked},
        {"no update", {{"VPK_FAKE_CHECK", "1"}}, expected(false, std::nullopt, std::nullopt), checked},
        {"empty remote", {{"VPK_FAKE_CHECK", "2"}}, expected(false, std::nullopt, std::nullopt), checked},
        {"failed check",
         {{"VPK_FAKE_CHECK", "3"}, {"VPK_FAKE_LAST_ERROR", "feed answered 503"}},
         expected(false, std::nullopt, QStringLiteral("feed answered 503")),
         withLastError},
        {"negative code", {{"VPK_FAKE_CHECK", "-1"}}, expected(false, std::nullopt, QStringLiteral("fake velopack failure")),
         withLastError},
        {"manager refused",
         {{"VPK_FAKE_NEW_MANAGER", "fail"}, {"VPK_FAKE_LAST_ERROR", "bad feed address"}},
         expected(false, std::nullopt, QStringLiteral("bad feed address")),
         {"vpkc_new_update_manager", "vpkc_get_last_error"}},
        {"null manager", {{"VPK_FAKE_NEW_MANAGER", "null"}},
         expected(false, std::nullopt, QStringLiteral("Velopack manager unavailable.")), {"vpkc_new_update_manager"}},
    };
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    expectOperationCases(cases, [&service] { return service.checkForUpdates(); });
}

TEST_F(VelopackUpdateServiceTest, TheCheckRunsOnAWorkerThreadWithNullOptionsAndLocator) {
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    EXPECT_TRUE(test::runTask(service.checkForUpdates()).available);
    const QString line = callLine(QStringLiteral("vpkc_new_update_manager"));
    EXPECT_THAT(line.toStdString(), HasSubstr("url=" + feed.toStdString() + " options=(nil) locator=(nil)"));
    const QString workerThread = line.section(QStringLiteral("thread="), 1);
    ASSERT_FALSE(workerThread.isEmpty());
    EXPECT_NE(workerThread, QString::number(static_cast<unsigned long>(pthread_self())));
}

TEST_F(VelopackUpdateServiceTest, ChecksAtOnceEachHaveTheirOwnManager) {
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    auto run = [&]() -> QCoro::Task<std::vector<VelopackCheckResult>> {
        auto first = service.checkForUpdates();
        auto second = service.downloadAvailableUpdate();
        std::vector<VelopackCheckResult> results;
        results.push_back(co_await std::move(first));
        results.push_back(co_await std::move(second));
        co_return results;
    };
    const std::vector<VelopackCheckResult> results = test::runTask(run());
    EXPECT_EQ(results[0], expected(true, QStringLiteral("2.0.0"), std::nullopt));
    EXPECT_EQ(results[1], expected(true, QStringLiteral("2.0.0"), std::nullopt));
    EXPECT_EQ(calls().count(QStringLiteral("vpkc_new_update_manager")), 2);
    expectEverythingFreedOnce();
}

TEST_F(VelopackUpdateServiceTest, DownloadCasesKeepTheVersionOfAFailedDownload) {
    const QStringList downloaded = {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_download_updates",
                                    "vpkc_free_update_info", "vpkc_free_update_manager"};
    const OperationCase cases[] = {
        {"downloaded", {}, expected(true, QStringLiteral("2.0.0"), std::nullopt), downloaded},
        {"download failed",
         {{"VPK_FAKE_DOWNLOAD", "fail"}, {"VPK_FAKE_LAST_ERROR", "disk full"}},
         expected(true, QStringLiteral("2.0.0"), QStringLiteral("disk full")),
         {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_download_updates", "vpkc_get_last_error",
          "vpkc_free_update_info", "vpkc_free_update_manager"}},
        {"no asset", {{"VPK_FAKE_UPDATE_INFO", "no-asset"}}, expected(true, std::nullopt, std::nullopt), downloaded},
        {"null info", {{"VPK_FAKE_UPDATE_INFO", "null"}},
         expected(false, std::nullopt, QStringLiteral("Update metadata is empty.")),
         {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_free_update_manager"}},
        {"empty remote", {{"VPK_FAKE_CHECK", "2"}}, expected(false, std::nullopt, std::nullopt),
         {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_free_update_manager"}},
        {"failed check", {{"VPK_FAKE_CHECK", "3"}, {"VPK_FAKE_LAST_ERROR", "timed out"}},
         expected(false, std::nullopt, QStringLiteral("timed out")),
         {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_get_last_error", "vpkc_free_update_manager"}},
        {"null manager", {{"VPK_FAKE_NEW_MANAGER", "null"}},
         expected(false, std::nullopt, QStringLiteral("Velopack manager unavailable.")), {"vpkc_new_update_manager"}},
    };
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    expectOperationCases(cases, [&service] { return service.downloadAvailableUpdate(); });
    resetLog();
    behave({});
    test::runTask(service.downloadAvailableUpdate());
    EXPECT_THAT(callLine(QStringLiteral("vpkc_download_updates")).toStdString(),
                HasSubstr("progress=(nil) user=(nil)"));
}

TEST_F(VelopackUpdateServiceTest, AVersionNameLongerThanItsBoundIsRefusedBeforeAnyDownload) {
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    const QByteArray longest(VelopackUpdateService::kMaximumVersionBytes, '7');
    const QByteArray over = longest + '7';
    const QByteArray huge(10 * 1024 * 1024, '7');
    const QString refused = QStringLiteral("The update feed offers a version name longer than 256 bytes, so it was not read.");
    const QStringList checked = {"vpkc_new_update_manager", "vpkc_check_for_updates", "vpkc_free_update_info",
                                 "vpkc_free_update_manager"};
    const OperationCase cases[] = {
        {"longest", {{"VPK_FAKE_VERSION", longest.constData()}}, expected(true, QString::fromLatin1(longest), std::nullopt),
         checked},
        {"one byte over", {{"VPK_FAKE_VERSION", over.constData()}}, expected(false, std::nullopt, refused), checked},
        {"10 MB", {{"VPK_FAKE_VERSION", huge.constData()}}, expected(false, std::nullopt, refused), checked},
    };
    expectOperationCases(cases, [&service] { return service.checkForUpdates(); });
    // The download asks for the version before it downloads anything.
    const OperationCase downloads[] = {
        {"one byte over", {{"VPK_FAKE_VERSION", over.constData()}}, expected(false, std::nullopt, refused), checked},
    };
    expectOperationCases(downloads, [&service] { return service.downloadAvailableUpdate(); });
}

TEST_F(VelopackUpdateServiceTest, AnUnterminatedLastErrorIsReadWithinItsBuffer) {
    behave({{"VPK_FAKE_CHECK", "3"}, {"VPK_FAKE_LAST_ERROR_UNTERMINATED", "1"}});
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    const VelopackCheckResult result = test::runTask(service.checkForUpdates());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, QString(4096, u'e'));
    EXPECT_THAT(callLine(QStringLiteral("vpkc_get_last_error")).toStdString(), HasSubstr("length=4096"));
}

TEST_F(VelopackUpdateServiceTest, AnUnusableLibraryFailsTheCheckAndTheDownloadAndIsRaisedByTheHandOver) {
    const QString notElf = dir.filePath(QStringLiteral(VENDREL_VELOPACK_LIBRARY_FILE));
    {
        QFile file(notElf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a shared library\n");
    }
    struct Case {
        QString library;
        QString error;
    } cases[] = {
        {notElf, QStringLiteral("The Velopack native library could not be loaded: ")},
        {fakeLibrary("missing-symbol"), QStringLiteral("The Velopack native library has no function vpkc_free_asset.")},
    };
    behave({{"VPK_FAKE_PENDING", "ok"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library.toStdString());
        const VelopackUpdateService service(feed, c.library);
        ASSERT_TRUE(service.libraryAvailable());
        for (const VelopackCheckResult &result :
             {test::runTask(service.checkForUpdates()), test::runTask(service.downloadAvailableUpdate())}) {
            EXPECT_FALSE(result.available);
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(result.error->startsWith(c.error)) << result.error->toStdString();
        }
        try {
            test::runTask(service.prepareApplyAndRestart());
            ADD_FAILURE() << "the hand-over did not raise";
        } catch (const std::runtime_error &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(c.error)) << error.what();
        }
        EXPECT_FALSE(VelopackUpdateService::bootstrap(c.library));
    }
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(VelopackUpdateServiceTest, TheHandOverAppliesOnlyAPendingUpdateAndFreesEverything) {
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    struct Case {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> behaviour;
        bool result;
        QStringList calls;
    };
    const Case cases[] = {
        {"nothing pending", {}, false,
         {"vpkc_new_update_manager", "vpkc_update_pending_restart", "vpkc_free_update_manager"}},
        {"pending without asset", {{"VPK_FAKE_PENDING", "null"}}, false,
         {"vpkc_new_update_manager", "vpkc_update_pending_restart", "vpkc_free_update_manager"}},
        {"null manager", {{"VPK_FAKE_NEW_MANAGER", "null"}}, false, {"vpkc_new_update_manager"}},
        {"applied", {{"VPK_FAKE_PENDING", "ok"}}, true,
         {"vpkc_new_update_manager", "vpkc_update_pending_restart", "vpkc_wait_exit_then_apply_updates",
          "vpkc_free_asset", "vpkc_free_update_manager"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        behave(c.behaviour);
        EXPECT_EQ(test::runTask(service.prepareApplyAndRestart()), c.result);
        EXPECT_EQ(calls(), c.calls);
        expectEverythingFreedOnce();
    }
    const QString applied = callLine(QStringLiteral("vpkc_wait_exit_then_apply_updates"));
    EXPECT_THAT(applied.toStdString(), HasSubstr("silent=1 restart=1 args=(nil) count=0"));
    // The library may take its time: the event loop does not wait for it.
    const QString workerThread = applied.section(QStringLiteral("thread="), 1);
    ASSERT_FALSE(workerThread.isEmpty());
    EXPECT_NE(workerThread, QString::number(static_cast<unsigned long>(pthread_self())));
}

TEST_F(VelopackUpdateServiceTest, AFailedHandOverRaisesTheLibraryTextAfterFreeing) {
    const VelopackUpdateService service(feed, fakeLibrary("complete"));
    struct Case {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> behaviour;
        QStringList calls;
    };
    const Case cases[] = {
        {"apply refused",
         {{"VPK_FAKE_PENDING", "ok"}, {"VPK_FAKE_APPLY", "fail"}, {"VPK_FAKE_LAST_ERROR", "updater missing"}},
         {"vpkc_new_update_manager", "vpkc_update_pending_restart", "vpkc_wait_exit_then_apply_updates",
          "vpkc_get_last_error", "vpkc_free_asset", "vpkc_free_update_manager"}},
        {"manager refused",
         {{"VPK_FAKE_NEW_MANAGER", "fail"}, {"VPK_FAKE_LAST_ERROR", "updater missing"}},
         {"vpkc_new_update_manager", "vpkc_get_last_error"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        behave(c.behaviour);
        try {
            test::runTask(service.prepareApplyAndRestart());
            ADD_FAILURE() << "the hand-over did not raise";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "updater missing");
        }
        EXPECT_EQ(calls(), c.calls);
        expectEverythingFreedOnce();
    }
}

} // namespace
} // namespace vendrel
