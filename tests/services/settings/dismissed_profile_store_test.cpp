/*
 * Passes a map of profile names and fingerprints through the dismissed-profile file and checks
 * what comes back. Both tests save with a store in a temporary data folder and read with loadSync.
 * The matching in hides needs only the map that was read, not the store. An unusable file must
 * load as an empty map, while a list too large to be read back must make the save throw.
 */
#include "services/settings/dismissed_profile_store.h"

#include "core/storage/atomic_file.h"
#include "support/test_support.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vendrel;

namespace {

TunnelProfile profileOf(const QString &name, const QString &yaml) {
    TunnelProfileData d;
    d.name = name;
    d.rawYaml = yaml;
    return TunnelProfile(d);
}

} // namespace

TEST(DismissedProfileStoreTest, WhatIsSavedReadsBackPrivatelyAndHidesOnlyTheTextItWasDismissedWith) {
    test::TemporaryAppData data;
    const AppPaths paths = AppPaths::current();
    const DismissedProfileStore store(paths);
    const TunnelProfile alpha = profileOf(QStringLiteral("Alpha"), QStringLiteral("listen_addr: 127.0.0.1:8080\n"));
    DismissedProfileStore::Entries entries;
    entries.insert(QStringLiteral("alpha"), DismissedProfileStore::fingerprintOf(alpha));

    // Whatever the umask, the file is the user's alone, like every state file.
    const mode_t umask = ::umask(0);
    // With a mask of 0 the system takes no permission bits away, so a file created with the usual
    // 0666 would fail the check below. The mask belongs to the whole process, so it is put back
    // after the save.
    test::runTask(store.save(entries));
    ::umask(umask);
    const QString file = paths.filePath(DismissedProfileStore::fileName());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const DismissedProfileStore::Entries read = store.loadSync();
    EXPECT_EQ(read, entries);
    EXPECT_TRUE(DismissedProfileStore::hides(read, alpha));
    // The entry's key is "alpha", so blanks and case in the name do not matter. The YAML does: the
    // same name with other text is shown again.
    EXPECT_TRUE(DismissedProfileStore::hides(read, profileOf(QStringLiteral(" ALPHA "), alpha.rawYaml())));
    EXPECT_FALSE(DismissedProfileStore::hides(read, profileOf(QStringLiteral("Alpha"), QStringLiteral("changed\n"))));

    // A file that is not the list hides nothing and raises nothing.
    for (const QByteArray &broken : {QByteArray("{"), QByteArray("{\"profile\":\"alpha\"}"),
                                     QByteArray("[{\"profile\":\"alpha\",\"fingerprint\":7}]")}) {
        // In turn: text cut off after the brace, an object where an array is expected, and an
        // entry whose fingerprint is a number.
        test::writeAll(file, broken);
        EXPECT_TRUE(store.loadSync().isEmpty()) << broken.toStdString();
    }
}

// More dismissed profiles than the list's reader reads: the list is not
// written, and the profiles hidden before stay hidden.
TEST(DismissedProfileStoreTest, AListItsReaderWouldRefuseIsNotWritten) {
    test::TemporaryAppData data;
    const DismissedProfileStore store(AppPaths::current());
    DismissedProfileStore::Entries entries;
    entries.insert(QStringLiteral("alpha"), QStringLiteral("fingerprint-a"));
    test::runTask(store.save(entries));
    const QString file = AppPaths::current().filePath(DismissedProfileStore::fileName());
    const QByteArray before = test::readAll(file);

    DismissedProfileStore::Entries many = entries;
    for (int i = 0; i < 20000; ++i) {
        // 20,000 fingerprints of 64 characters are 1,280,000 bytes before names and punctuation,
        // already more than the 1,048,576 bytes of 1 MiB.
        many.insert(QStringLiteral("profile-%1").arg(i), QString(64, u'f'));
    }
    try {
        test::runTask(store.save(many));
        ADD_FAILURE() << "the save did not fail";
    } catch (const StateFileTooLargeError &error) {
        EXPECT_STREQ(error.what(), "The list of hidden profiles is larger than 1 MiB, so it was not saved.");
    }
    EXPECT_EQ(test::readAll(file), before);
    EXPECT_EQ(store.loadSync(), entries);
}
