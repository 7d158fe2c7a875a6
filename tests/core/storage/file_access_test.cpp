/*
 * Checks the rules for touching files whose place may be taken by something else. Reading accepts
 * regular files within a bound and describes other kinds in words; opening an own file for writing
 * must end with a private regular file, whatever stood there; making a private folder must end
 * with mode 0700. Each test plants the awkward thing first, then looks at the result on disk.
 */
#include "core/storage/file_access.h"

#include "support/test_support.h"

#include <QDir>
#include <QLocalServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace vendrel;

namespace {

// lstat looks at the entry itself, so a link still in place is reported as a link and not as the
// file it points to. The type bits are kept for S_ISREG; callers mask with 07777 to compare
// permissions.
mode_t fileModeOf(const QString &path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode;
}

} // namespace

TEST(FileAccessTest, ReadsRegularFilesOnlyWithinTheirBoundAndNeverWaits) {
    QTemporaryDir dir;
    const auto at = [&](const char *name) { return dir.filePath(QLatin1String(name)); };
    vendrel::test::writeAll(at("plain.yaml"), "listen_addr: 127.0.0.1:1\n");
    ASSERT_TRUE(QFile::link(at("plain.yaml"), at("link.yaml")));
    // A plain blocking open of a pipe for reading waits until somebody opens it for writing, which
    // nobody does here. A reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe.yaml")).constData(), 0600), 0);
    // This device never comes to an end, so reading until the end of the file would not finish.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), at("zero.yaml")));
    ASSERT_TRUE(QDir().mkpath(at("folder.yaml")));
    QLocalServer socket;
    // Given a full path, the server makes its socket file there, and it has to stay alive while
    // the cases run.
    ASSERT_TRUE(socket.listen(at("socket.yaml")));
    {
        QFile huge(at("huge.yaml"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // 2 GiB needs the 64-bit type; shifted as an int, 2 << 30 would overflow.
        ASSERT_TRUE(huge.resize(qint64(2) << 30));  // sparse
    }
    // A missing file gives neither bytes nor an error text, only the missing flag; the other
    // refusals have a text.
    struct Case {
        const char *name;
        FileAccess::Links links;
        std::optional<QByteArray> bytes;
        QString error;
    };
    const QByteArray plain("listen_addr: 127.0.0.1:1\n");
    const Case cases[] = {
        {"plain.yaml", FileAccess::Links::follow, plain, {}},
        {"link.yaml", FileAccess::Links::follow, plain, {}},
        {"link.yaml", FileAccess::Links::refuse, std::nullopt, "it is a link, which is not followed here"},
        {"pipe.yaml", FileAccess::Links::follow, std::nullopt, "it is a named pipe, not a regular file"},
        {"zero.yaml", FileAccess::Links::follow, std::nullopt, "it is a device, not a regular file"},
        {"folder.yaml", FileAccess::Links::follow, std::nullopt, "it is a folder, not a regular file"},
        {"socket.yaml", FileAccess::Links::follow, std::nullopt, "it is a socket, not a regular file"},
        {"huge.yaml", FileAccess::Links::follow, std::nullopt, "the file is larger than 1 MiB."},
        {"missing.yaml", FileAccess::Links::follow, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FileAccess::Read read = FileAccess::readWhole(at(c.name), 1024 * 1024, c.links);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.missing, QLatin1String(c.name) == QLatin1String("missing.yaml"));
    }
    // The bound counts exactly.
    EXPECT_TRUE(FileAccess::readWhole(at("plain.yaml"), plain.size()).bytes.has_value());
    // The text is 25 bytes long: a bound of 25 reads it, a bound of 24 does not.
    EXPECT_FALSE(FileAccess::readWhole(at("plain.yaml"), plain.size() - 1).bytes.has_value());
}

TEST(FileAccessTest, AnOwnFileIsNeverWrittenThroughWhatStandsInItsPlace) {
    // Nothing is masked away, so 0600 below has to come from openOwnFile itself and not from the
    // umask.
    const mode_t umask = ::umask(0);
    QTemporaryDir dir;
    const QString target = dir.filePath("target.txt");
    struct Case {
        const char *label;
        // Puts something at the path before it is opened. An ASSERT inside such a lambda leaves
        // only the lambda, so the test then goes on to open the path.
        std::function<void(const QString &path)> plant;
        FileAccess::Write mode;
        QByteArray expected;  // after writing "new"
    };
    const Case cases[] = {
        {"nothing there", [](const QString &) {}, FileAccess::Write::append, "new"},
        {"an older file, open to all", [](const QString &path) {
             // Append must keep these bytes while the mode is narrowed from 0666 to 0600.
             vendrel::test::writeAll(path, "old ");
             ::chmod(QFile::encodeName(path).constData(), 0666);
         }, FileAccess::Write::append, "old new"},
        {"an older file, emptied", [](const QString &path) { vendrel::test::writeAll(path, "old "); },
         FileAccess::Write::truncate, "new"},
        {"a link", [&](const QString &path) { ASSERT_TRUE(QFile::link(target, path)); }, FileAccess::Write::append,
         "new"},
        {"a link, emptied", [&](const QString &path) { ASSERT_TRUE(QFile::link(target, path)); },
         FileAccess::Write::truncateThenAppend, "new"},
        {"a second name", [&](const QString &path) {
             // Both names lead to the same inode, so emptying the file in place would empty the
             // target too. The name has to get a new file of its own.
             ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
         }, FileAccess::Write::truncate, "new"},
        {"a pipe nobody reads", [](const QString &path) {
             // Opening a pipe for writing would wait for a reader, so it has to be replaced, not
             // opened as it stands.
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
         }, FileAccess::Write::append, "new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        vendrel::test::writeAll(target, "precious");
        // Each label gives a file name of its own, so no case meets what another left: "a link,
        // emptied" becomes "a-link--emptied".
        const QString path = dir.filePath(QString::fromLatin1(c.label).replace(' ', '-').replace(',', '-'));
        c.plant(path);
        FileAccess::Opened opened = FileAccess::openOwnFile(path, c.mode);
        ASSERT_TRUE(opened) << opened.error.toStdString();
        ASSERT_EQ(opened.file->write("new"), 3);
        // Closing writes out what the file object still buffers; the bytes are read back through
        // the path below.
        opened.file->close();
        EXPECT_EQ(vendrel::test::readAll(target), QByteArray("precious"));
        EXPECT_TRUE(S_ISREG(fileModeOf(path)));
        EXPECT_EQ(fileModeOf(path) & 07777, 0600u);
        EXPECT_EQ(vendrel::test::readAll(path), c.expected);
    }
    // A folder in the way is a failure, said in words.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("folder")));
    const FileAccess::Opened blocked = FileAccess::openOwnFile(dir.filePath("folder"), FileAccess::Write::append);
    EXPECT_FALSE(blocked);
    EXPECT_EQ(blocked.error, QStringLiteral("it is a folder, not a regular file"));
    ::umask(umask);
}

TEST(FileAccessTest, APrivateFolderIsTheOwnersAloneWhateverTheUmask) {
    const mode_t umask = ::umask(0);
    QTemporaryDir dir;
    const QString nested = dir.filePath("made/for/me");
    QString error;
    EXPECT_TRUE(FileAccess::makePrivateFolder(nested, &error)) << error.toStdString();
    // Folders made on the way get the same mode as the last one, not just the innermost.
    for (const char *folder : {"made", "made/for", "made/for/me"}) {
        EXPECT_EQ(fileModeOf(dir.filePath(folder)) & 07777, 0700u) << folder;
    }
    // One left open by an older version is closed; its parent stays as it is.
    ASSERT_EQ(::chmod(QFile::encodeName(nested).constData(), 0755), 0);
    EXPECT_TRUE(FileAccess::makePrivateFolder(nested));
    EXPECT_EQ(fileModeOf(nested) & 07777, 0700u);
    vendrel::test::writeAll(dir.filePath("file"), "x");
    EXPECT_FALSE(FileAccess::makePrivateFolder(dir.filePath("file"), &error));
    // Only the end of the text is compared, so what comes before the reason may change.
    EXPECT_TRUE(error.endsWith(QStringLiteral("something that is not a folder is in the way"))) << error.toStdString();
    ::umask(umask);
}
