/*
 * Checks how an installation id is derived from machine identifiers, cached in a file and reused.
 * Lines from a source become one fingerprint, the fingerprint becomes an id, and getOrCreate
 * writes that id when the cache file holds no equal one. If the source gives nothing usable or
 * throws, a valid cached id is kept; without one, the id comes from the fallback fingerprint. The
 * service also remembers its id in memory, so each table row builds a new service over a new
 * temporary folder.
 */
#include "services/settings/installation_identity_service.h"

#include "core/json.h"
#include "support/full_disk.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include <unistd.h>

using namespace vendrel;

namespace {

// Gives scripted identifiers and counts how often it was asked.
class ScriptedIdentifiers final : public MachineIdentifierSource {
public:
    explicit ScriptedIdentifiers(QStringList lines, bool raises = false) : _lines(std::move(lines)), _raises(raises) {}
    QCoro::Task<QStringList> identifiers() override {
        // Counted before the throw, so a failed query counts too.
        ++queries;
        // The co_return below makes this function a coroutine, so the exception is stored in the
        // task and reaches the service where it awaits the result, not where it makes the call.
        if (_raises) {
            throw std::runtime_error("query failed");
        }
        QStringList lines = _lines;
        co_return lines;
    }
    int queries = 0;

private:
    QStringList _lines;
    bool _raises;
};

// Gives the exact bytes the service writes, compact and with the members in this order, so tests
// can compare whole files. The id is not checked, which lets tests build caches with malformed ids
// too.
QByteArray cacheWith(const QString &id) {
    return QByteArray(R"({"installationId":")") + id.toUtf8() + R"(","algorithm":"machine-fingerprint-sha256-v1"})";
}

const QStringList kMachine{"4C4C4544-0042-3510-8052-B4C04F4E3732", "1f2e3d4c5b6a79880123456789abcdef"};

} // namespace

TEST(InstallationIdentityTest, FingerprintIsNormalisedSortedAndDeduplicated) {
    struct Case {
        const char *name;
        QStringList lines;
        std::optional<QString> fingerprint;
    };
    // In the first row both GUID lines become "b1c2-guid" after trimming and lowercasing, so one
    // is left, and "None" is dropped. In the third row "B" merges with "b", and "_" (0x5F) sorts
    // between "1" (0x31) and "a" (0x61); a sort by language rules could place it elsewhere.
    const QList<Case> cases{
        {"the GUID twice and None for the serial",
         {"B1C2-GUID", "  b1c2-guid  ", "None", "4C4C-UUID", "cpu-0001"},
         QString("4c4c-uuid|b1c2-guid|cpu-0001")},
        {"unknown and blanks dropped in any case", {"UNKNOWN", "  ", "", "none", "Unknown", "x"}, QString("x")},
        {"sorted by character code", {"b", "B", "a", "_", "1"}, QString("1|_|a|b")},
        {"nothing usable", {"None", " ", "unknown"}, std::nullopt},
        {"no lines", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as optionals: lines with nothing usable must give no value, which is different
        // from an empty fingerprint. The service needs that difference to choose between the
        // computed id and the cache.
        EXPECT_EQ(InstallationIdentityService::fingerprintFrom(c.lines), c.fingerprint);
    }
}

TEST(InstallationIdentityTest, FallbackFingerprintKeepsRepeatsAndDropsBlanks) {
    const QString host = QSysInfo::machineHostName();
    struct Case {
        std::optional<QString> computerName;
        std::optional<QString> hostName;
        QString expected;
    };
    // The first row sets HOSTNAME to the real host name, so that name must appear twice. The
    // others leave out an unset, empty or blank variable together with its separator, and "Alpha"
    // shows that the result is lowercased.
    const QList<Case> cases{
        {QString("BOX-7"), host, ("linux|" + host + "|BOX-7|" + host).toLower()},
        {std::nullopt, QString("  "), ("linux|" + host).toLower()},
        {QString(""), QString("Alpha"), ("linux|" + host + "|alpha").toLower()},
    };
    for (const Case &c : cases) {
        // Both variables are set or unset in every row, so values from the shell that runs the
        // tests cannot change the result. The two objects live until the end of the iteration,
        // past the check.
        auto computer = c.computerName ? test::ScopedEnvironment("COMPUTERNAME", *c.computerName)
                                       : test::ScopedEnvironment::unset("COMPUTERNAME");
        auto hostVar = c.hostName ? test::ScopedEnvironment("HOSTNAME", *c.hostName)
                                  : test::ScopedEnvironment::unset("HOSTNAME");
        EXPECT_EQ(InstallationIdentityService::fallbackFingerprint(), c.expected);
    }
}

TEST(InstallationIdentityTest, IdIsAStableDigestOfTheFingerprint) {
    const QString id = InstallationIdentityService::installationIdFor("4c4c-uuid|b1c2-guid");
    EXPECT_TRUE(QRegularExpression("^inst_[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
    // Fixed for all versions: a change here gives every machine a new id.
    EXPECT_EQ(id, "inst_0116f5f9464b119bfa6cec6f7f43d162");
    // One changed letter at the end of the fingerprint must give another id.
    EXPECT_NE(InstallationIdentityService::installationIdFor("4c4c-uuid|b1c2-guie"), id);
}

TEST(InstallationIdentityTest, CacheIsRewrittenOnlyWhenItDiffersFromTheComputedId) {
    const QString computed = InstallationIdentityService::installationIdFor(*InstallationIdentityService::fingerprintFrom(kMachine));
    struct Case {
        const char *name;
        std::optional<QByteArray> cache;
        bool rewritten;
    };
    // The second row has extra blanks and no algorithm member, yet its trimmed id equals the
    // computed one, so the file stays as it is, byte for byte. The two rows with 100,000 brackets
    // need a reader that does not use up the stack on deep nesting. In the later one the right id
    // stands outside the nested part, but the file is still refused as a whole and rewritten.
    const QList<Case> cases{
        {"no file", std::nullopt, true},
        {"the computed id, written differently", QByteArray("{ \"installationId\" : \"  " + computed.toUtf8() + "\" }"),
         false},
        {"a valid but different id", cacheWith("inst_0123456789abcdef0123456789abcdef"), true},
        {"inst_ and only ten characters", cacheWith("inst_0123456789"), true},
        {"not JSON", QByteArray("inst_garbage"), true},
        {"not an object", QByteArray("[\"" + computed.toUtf8() + "\"]"), true},
        {"an id nested 100,000 deep",
         "{\"installationId\":" + QByteArray(100000, '[') + "\"" + computed.toUtf8() + "\"" + QByteArray(100000, ']') + "}",
         true},
        {"the computed id beside a member nested 100,000 deep",
         "{\"installationId\":\"" + computed.toUtf8() + "\",\"x\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
         true},
        {"an id that is an object", QByteArray("{\"installationId\":{\"id\":\"" + computed.toUtf8() + "\"}}"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryAppData appData;
        InstallationIdentityService service(AppPaths::current(), std::make_shared<ScriptedIdentifiers>(kMachine));
        if (c.cache) {
            test::writeAll(service.cacheFile(), *c.cache);
        }
        EXPECT_EQ(test::runTask(service.getOrCreate()), computed);
        const QByteArray after = test::readAll(service.cacheFile());
        // A row that is not rewritten must keep its own spelling, so it is compared with the bytes
        // put there and not with the service's format.
        EXPECT_EQ(after, c.rewritten ? cacheWith(computed) : *c.cache);
    }
}

TEST(InstallationIdentityTest, FailedQueryKeepsAValidCachedId) {
    // Well formed but not computed from anything here, so getting it back proves that it was read
    // from the cache.
    const QString cachedId = QStringLiteral("inst_0123456789abcdef0123456789abcdef");
    struct Case {
        const char *name;
        std::shared_ptr<ScriptedIdentifiers> source;
        std::optional<QByteArray> cache;
        bool keepsCache;
    };
    const QList<Case> cases{
        {"no identifiers, valid cache", std::make_shared<ScriptedIdentifiers>(QStringList{}), cacheWith(cachedId), true},
        {"only unusable identifiers, valid cache", std::make_shared<ScriptedIdentifiers>(QStringList{"None", " "}),
         cacheWith(cachedId), true},
        {"the query raises, valid cache", std::make_shared<ScriptedIdentifiers>(QStringList{}, true),
         cacheWith(cachedId), true},
        {"no identifiers, no cache", std::make_shared<ScriptedIdentifiers>(QStringList{}), std::nullopt, false},
        {"no identifiers, invalid cache", std::make_shared<ScriptedIdentifiers>(QStringList{}),
         cacheWith("inst_short"), false},
    };
    // Computed here and not written out, because it depends on the host name and environment of
    // the machine running the test.
    const QString fallbackId =
        InstallationIdentityService::installationIdFor(InstallationIdentityService::fallbackFingerprint());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryAppData appData;
        InstallationIdentityService service(AppPaths::current(), c.source);
        if (c.cache) {
            test::writeAll(service.cacheFile(), *c.cache);
        }
        const QString id = test::runTask(service.getOrCreate());
        EXPECT_EQ(id, c.keepsCache ? cachedId : fallbackId);
        // The fallback id is saved as well. A later run whose query fails again then finds a valid
        // cache and keeps the same id, even if the host name has changed.
        EXPECT_EQ(test::readAll(service.cacheFile()), c.keepsCache ? *c.cache : cacheWith(fallbackId));
    }
}

TEST(InstallationIdentityTest, SecondCallGivesTheRememberedIdWithoutQuerying) {
    test::TemporaryAppData appData;
    auto source = std::make_shared<ScriptedIdentifiers>(kMachine);
    InstallationIdentityService service(AppPaths::current(), source);
    const QString first = test::runTask(service.getOrCreate());
    // With the file gone, the later calls can get the same id without a query only from memory.
    // They must not write the file again either, which the last check shows.
    QFile::remove(service.cacheFile());
    EXPECT_EQ(test::runTask(service.getOrCreate()), first);
    EXPECT_EQ(test::runTask(service.getOrCreate()), first);
    EXPECT_EQ(source->queries, 1);
    EXPECT_FALSE(QFileInfo::exists(service.cacheFile()));
}

namespace {
// A Qt message handler is a plain function without a context argument, so what it catches has to
// go into a variable outside the test. Each case clears it first.
QStringList warnings;
void captureWarning(QtMsgType type, const QMessageLogContext &, const QString &message) {
    if (type == QtWarningMsg) {
        warnings.append(message);
    }
}

using test::FullDisk;
} // namespace

TEST(InstallationIdentityTest, AnIdThatCannotBeSavedIsUsedAllTheSameAndSaidOnce) {
    const QString id = InstallationIdentityService::installationIdFor(*InstallationIdentityService::fingerprintFrom(kMachine));
    struct Case {
        const char *what;
        // Puts an obstacle in the way of the save before the service first runs. A folder under
        // the cache file's name cannot be replaced by a file. The full disk needs no preparation
        // here, because it must last only while the service runs.
        std::function<void(const QString &root, const QString &file)> block;
    } cases[] = {
        {"a folder in its place", [](const QString &, const QString &file) { QDir().mkpath(file + "/inside"); }},
        {"a read-only data folder",
         [](const QString &root, const QString &) {
             // Creates the data folder together with its logs folder while that is still possible;
             // once the folder is read-only, nothing can be added to it.
             QDir().mkpath(root + "/logs");
             QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
         }},
        {"a full data folder", [](const QString &, const QString &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryAppData appData;
        auto source = std::make_shared<ScriptedIdentifiers>(kMachine);
        InstallationIdentityService service(AppPaths::current(), source);
        const QString root = QFileInfo(service.cacheFile()).absolutePath();
        c.block(root, service.cacheFile());
        // Asks the system whether this process can write, since the permission bits do not bind
        // the super-user. There the save would succeed without a warning, so the case is skipped
        // after the permissions are put back.
        if (QByteArray(c.what) == "a read-only data folder" && ::access(QFile::encodeName(root).constData(), W_OK) == 0) {
            // The super-user writes into read-only folders.
            QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            continue;
        }
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
        QString first;
        QString second;
        {
            // Destroyed at the end of this block, so the disk is full for both calls but no longer
            // for the clean-up and the checks.
            std::optional<FullDisk> full;
            if (QByteArray(c.what) == "a full data folder") {
                full.emplace();
            }
            first = test::runTask(service.getOrCreate());
            second = test::runTask(service.getOrCreate());
        }
        // Put back before the checks, so that later warnings go where they went before and are not
        // added to the list.
        qInstallMessageHandler(previous);
        // Without write permission the temporary folder's content could not be removed.
        QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        EXPECT_EQ(first, id);
        EXPECT_EQ(second, id);
        // The id is remembered although it was not saved, so the second call neither queries nor
        // tries the save again, and one warning is all there is.
        EXPECT_EQ(source->queries, 1);
        EXPECT_FALSE(QFileInfo::exists(service.cacheFile() + ".tmp"));
        // An assertion that ends the test, because the next check reads the first element, which
        // an empty list does not have.
        ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
        EXPECT_TRUE(warnings[0].startsWith("The installation id could not be saved; it is used all the same: "))
            << warnings[0].toStdString();
    }
}

TEST(MachineIdentifierSourceTest, ReadsEachReadableFileLineByLine) {
    QTemporaryDir dir;
    test::writeAll(dir.filePath("machine-id"), "  4c4c4544003235108052b4c04f4e3732  \n");
    test::writeAll(dir.filePath("product_uuid"), "\r\n  \n4C4C4544-0042\r\nsecond line\r");
    QDir().mkpath(dir.filePath("product_serial")); // cannot be read as a file
    test::writeAll(dir.filePath("blank"), "   \n\n");
    FileMachineIdentifierSource source({dir.filePath("machine-id"), dir.filePath("missing"), dir.filePath("product_uuid"),
                                        dir.filePath("product_serial"), dir.filePath("blank")});
    // The values come in the order of the files. The missing file, the folder and the blank file
    // add nothing, and trimming also removes the carriage returns. Capitals stay, since
    // lowercasing is left to fingerprintFrom.
    EXPECT_EQ(test::runTask(source.identifiers()),
              QStringList({"4c4c4544003235108052b4c04f4e3732", "4C4C4544-0042", "second line"}));
    // The temporary source lives until the end of the full expression, so it outlasts the task
    // that runTask completes. No readable file gives an empty list, not an error.
    EXPECT_EQ(test::runTask(FileMachineIdentifierSource({dir.filePath("missing")}).identifiers()), QStringList());
}

TEST(MachineIdentifierSourceTest, DefaultSourcesAreTheLinuxIdentifiers) {
    // The order has no effect on the id, because fingerprintFrom sorts the lines.
    EXPECT_EQ(FileMachineIdentifierSource::defaultFiles(),
              QStringList({"/etc/machine-id", "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/product_serial"}));
}
