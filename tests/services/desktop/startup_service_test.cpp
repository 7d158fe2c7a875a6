/*
 * Checks how starting at login is registered: as a desktop entry in the autostart folder on Linux
 * and as a command file in the Startup folder on Windows. A StartupService is built around one of
 * these two registration objects, and its tasks are run to their end with runTask. The results are
 * judged by the bytes left on disk, so services built one after another share nothing but the
 * file. The folders come from environment variables, which the tests redirect into temporary
 * folders before a path is asked for.
 */
#include "services/desktop/startup_service.h"

#include "core/errors.h"
#include "platform/linux_autostart_entry.h"
#include "platform/windows_startup_command_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;

namespace {

// The order of the members matters: dir has to exist before configHome is initialised from it, and
// C++ destroys them in reverse, so both environment objects go before the folder does.
class StartupServiceTest : public ::testing::Test {
protected:
    // APPIMAGE is cleared because a value left over from the session running the tests would
    // change what LinuxAutostartEntry reports as its executable.
    StartupServiceTest()
        : configHome(ScopedEnvironment("XDG_CONFIG_HOME", dir.filePath("config"))),
          appImage(ScopedEnvironment::unset("APPIMAGE")) {}

    // The lambda holds its own copy of the path, so the service stays usable after the argument is
    // gone. Each call returns a fresh service, which lets a test act as a second program run from
    // another place.
    StartupService service(const QString &program = QStringLiteral("/opt/Vendrel/vendrel")) {
        return StartupService(std::make_shared<LinuxAutostartEntry>([program] { return program; }));
    }
    // The fixture creates neither config nor autostart below dir, so switching on has to make the
    // missing folders itself.
    QString entryPath() const { return dir.filePath("config/autostart/VendrelMivlo.desktop"); }

    QTemporaryDir dir;
    ScopedEnvironment configHome;
    ScopedEnvironment appImage;
};

} // namespace

TEST_F(StartupServiceTest, SwitchingOnWritesTheDesktopEntryAndOffDeletesIt) {
    StartupService startup = service();
    EXPECT_FALSE(runTask(startup.isEnabled()));
    runTask(startup.setEnabled(true));
    EXPECT_TRUE(runTask(startup.isEnabled()));
    // Compared byte for byte, since the repair decides by content whether an entry is current. The
    // program path is quoted, the --background argument stands outside the quotes.
    EXPECT_EQ(readAll(entryPath()), QByteArray("[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=Vendrel\n"
                                               "Exec=\"/opt/Vendrel/vendrel\" --background\n"
                                               "X-GNOME-Autostart-enabled=true\n"));
    runTask(startup.setEnabled(false));
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
    EXPECT_FALSE(runTask(startup.isEnabled()));
    // Off again with no file: nothing to do, no error.
    EXPECT_NO_THROW(runTask(startup.setEnabled(false)));
}

TEST_F(StartupServiceTest, RepairPointsAnEntryAtTheRunningProgramButNeverCreatesOne) {
    // With no entry there is nothing to repair: the answer is false and no file may appear, or a
    // repair would switch on something the user never asked for.
    EXPECT_FALSE(runTask(service().repairIfEnabled()));
    EXPECT_FALSE(QFileInfo::exists(entryPath()));

    // Stands for a program that has since moved: the entry is written with the old path, then a
    // service for the new path repairs it.
    runTask(service(QStringLiteral("/old/place/vendrel")).setEnabled(true));
    StartupService current = service();
    EXPECT_TRUE(runTask(current.repairIfEnabled()));
    EXPECT_EQ(readAll(entryPath()), current._registrationContent());

    // An entry whose content already matches is left untouched.
    const QDateTime before = QFileInfo(entryPath()).lastModified();
    // The answer is true although nothing is written: it tells that the entry is enabled, not that
    // it was changed.
    EXPECT_TRUE(runTask(current.repairIfEnabled()));
    // A rewrite with equal bytes would pass a content check, so the modification time is compared
    // instead.
    EXPECT_EQ(QFileInfo(entryPath()).lastModified(), before);
}

TEST_F(StartupServiceTest, AnEntryTheDesktopTurnedOffCountsAsDisabledAndStaysOff) {
    // Either key is enough to turn an entry off, and spaces around the equals sign do not hide it.
    const std::vector<QByteArray> turnedOff = {
        "[Desktop Entry]\nType=Application\nExec=/old/vendrel\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=/old/vendrel\nX-GNOME-Autostart-enabled=false\n",
        "[Desktop Entry]\nX-GNOME-Autostart-enabled = false\nExec=/old/vendrel\n",
        // GLib's key files also take 1 and 0 for booleans.
        "[Desktop Entry]\nType=Application\nExec=/old/vendrel\nHidden=1\n",
        "[Desktop Entry]\nType=Application\nExec=/old/vendrel\nX-GNOME-Autostart-enabled=0\n",
        // The last line of a key is the one that counts.
        "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nExec=/old/vendrel\nX-GNOME-Autostart-enabled=0\n",
        "[Desktop Entry]\nHidden=false\nExec=/old/vendrel\nHidden=true\n",
    };
    for (const QByteArray &content : turnedOff) {
        QDir().mkpath(QFileInfo(entryPath()).absolutePath());
        writeAll(entryPath(), content);
        StartupService startup = service();
        EXPECT_FALSE(runTask(startup.isEnabled())) << content.toStdString();
        EXPECT_FALSE(runTask(startup.repairIfEnabled())) << content.toStdString();
        // The outdated Exec line must survive too: rewriting the entry with standard content would
        // set the enabled key to true and undo the user's choice.
        EXPECT_EQ(readAll(entryPath()), content);
    }
    // Keys of other groups, comments, translations and values that are no
    // boolean do not turn it off; an entry that is still on is repaired.
    const std::vector<QByteArray> stillOn = {
        "[Desktop Entry]\nExec=/old/vendrel\n[Desktop Action x]\nHidden=true\n",
        "[Desktop Entry]\nExec=/old/vendrel\n#Hidden=true\n",
        "[Desktop Entry]\nExec=/old/vendrel\nHidden[de]=true\n",
        "[Desktop Entry]\nExec=/old/vendrel\nHidden=false\nX-GNOME-Autostart-enabled=1\n",
        "[Desktop Entry]\nExec=/old/vendrel\nX-GNOME-Autostart-enabled=0\nX-GNOME-Autostart-enabled=yes\n",
        "[Desktop Entry]\nExec=/old/vendrel\nHidden=2\nX-GNOME-Autostart-enabled=off\n",
    };
    // In the fifth entry the last line of the key, yes, is the one that counts; being no boolean
    // it turns nothing off, although the 0 before it would have done so alone.
    for (const QByteArray &content : stillOn) {
        writeAll(entryPath(), content);
        StartupService startup = service();
        EXPECT_TRUE(runTask(startup.isEnabled())) << content.toStdString();
        EXPECT_TRUE(runTask(startup.repairIfEnabled())) << content.toStdString();
        // The repair replaces the whole content, so additional groups, comments and translated
        // keys are gone afterwards.
        EXPECT_EQ(readAll(entryPath()), startup._registrationContent()) << content.toStdString();
    }
    // The user switching it on again is obeyed.
    writeAll(entryPath(), turnedOff[0]);
    // The file holds Hidden=true at this point, so correcting just its Exec line would leave
    // isEnabled false.
    StartupService startup = service();
    runTask(startup.setEnabled(true));
    EXPECT_TRUE(runTask(startup.isEnabled()));
}

TEST_F(StartupServiceTest, TheFolderFollowsHomeWhenNoConfigHomeIsSetAndRefusesWithoutEither) {
    ScopedEnvironment noConfig("XDG_CONFIG_HOME", QStringLiteral("  "));
    ScopedEnvironment home("HOME", dir.filePath("home"));
    EXPECT_EQ(service()._startupFile(), dir.filePath("home/.config/autostart/VendrelMivlo.desktop"));
    ScopedEnvironment noHome("HOME", QString());
    try {
        runTask(service().setEnabled(true));
        FAIL() << "expected a refusal";
    } catch (const StateError &error) {
        // Here text() is compared, with its "Bad state: " prefix; the APPDATA test below compares
        // message(), which comes without it.
        EXPECT_EQ(error.text(), "Bad state: HOME is unavailable.");
    }
}

TEST_F(StartupServiceTest, AnAppImageIsStartedRatherThanTheUnpackedProgram) {
    ScopedEnvironment image("APPIMAGE", QStringLiteral("/home/me/Apps/Vendrel.AppImage"));
    // Built without a program function, so it has to find the executable itself. The AppImage path
    // is returned although no such file was made. An AppImage's unpacked program lives in a mount
    // that vanishes when it ends, so an entry naming it would be dead at the next login.
    LinuxAutostartEntry entry;
    EXPECT_EQ(entry.executable(), "/home/me/Apps/Vendrel.AppImage");
    ScopedEnvironment noImage = ScopedEnvironment::unset("APPIMAGE");
    // The same object now answers differently: the variable is read at each call, not once at
    // construction.
    EXPECT_TRUE(QFileInfo(entry.executable()).isAbsolute());
    EXPECT_TRUE(QFileInfo(entry.executable()).isExecutable());
}

// Two layers of escaping apply: the quoting of an Exec argument, then that of a desktop entry
// string. A single backslash becomes two in the first and four in the second, a double quote ends
// up behind two backslashes, while a line break needs the second layer alone and becomes \n. A
// percent sign is doubled because it would otherwise begin a field code.
TEST(LinuxAutostartEntryTest, QuotesTheExecArgument) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"/usr/bin/vendrel", "\"/usr/bin/vendrel\""},
        {"/opt/My Apps/vendrel", "\"/opt/My Apps/vendrel\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/`id`", "\"/opt/\\\\$HOME/\\\\`id\\\\`\""},
        {"/opt/100%/%f", "\"/opt/100%%/%%f\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/new\nline", "\"/opt/new\\nline\""},
        {QStringLiteral("/opt/caf\u00E9"), QStringLiteral("\"/opt/caf\u00E9\"")},
    };
    for (const auto &[argument, quoted] : cases) {
        EXPECT_EQ(LinuxAutostartEntry::quoteExecArgument(argument), quoted) << argument.toStdString();
    }
}

// The empty pair of quotes is the window title: start takes its first quoted argument as one, and
// without it the program path would be used up as the title. Percent signs are doubled because cmd
// expands variables in a batch file.
TEST(WindowsStartupCommandFileTest, WritesTwoLinesEndedByCrLf) {
    EXPECT_EQ(WindowsStartupCommandFile::commandText(QStringLiteral("C:\\Users\\me\\AppData\\Local\\Vendrel\\vendrel.exe")),
              QStringLiteral("@echo off\r\nstart \"\" \"C:\\Users\\me\\AppData\\Local\\Vendrel\\vendrel.exe\" --background\r\n"));
    EXPECT_EQ(WindowsStartupCommandFile::commandText(QStringLiteral("C:\\100% \"x\"\\v.exe")),
              QStringLiteral("@echo off\r\nstart \"\" \"C:\\100%% \"\"x\"\"\\v.exe\" --background\r\n"));
}

TEST(WindowsStartupCommandFileTest, LivesInTheStartupFolderAndRepairsLfLineEnds) {
    QTemporaryDir dir;
    ScopedEnvironment appData("APPDATA", dir.path());
    WindowsStartupCommandFile file([] { return QStringLiteral("C:\\V\\vendrel.exe"); });
    EXPECT_EQ(file.filePath(), dir.path() + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\VendrelMivlo.cmd");
    // Here the Windows path is one odd file name in the folder, which is
    // enough to see the repair turn LF line ends into CR LF.
    auto registration = std::make_shared<WindowsStartupCommandFile>([] { return QStringLiteral("C:\\V\\vendrel.exe"); });
    StartupService startup(registration);
    // This text differs from the wanted one in its line ends alone, so the repair has to compare
    // raw bytes to notice it.
    writeAll(file.filePath(), "@echo off\nstart \"\" \"C:\\V\\vendrel.exe\" --background\n");
    EXPECT_TRUE(runTask(startup.repairIfEnabled()));
    EXPECT_EQ(readAll(file.filePath()), "@echo off\r\nstart \"\" \"C:\\V\\vendrel.exe\" --background\r\n");
    // A blank APPDATA is refused like a missing one. The object is the one used above, so the
    // folder is looked up again at each call.
    ScopedEnvironment noAppData("APPDATA", QStringLiteral(" "));
    try {
        file.filePath();
        FAIL() << "expected a refusal";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), "APPDATA is unavailable.");
    }
}
