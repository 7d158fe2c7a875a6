#include "services/serena/serena_project_preparation.h"

#include "core/caused_error.h"
#include "core/errors.h"
#include "core/storage/app_paths.h"
#include "services/serena/serena_project_languages.h"
#include "support/error_capture.h"
#include "support/fake_peers.h"
#include "support/qt_printers.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

using namespace vendrel;

namespace {

// gtest builds a new fixture for each test, so the scripted answers, recorded calls and project
// folder of one test do not reach the next.
class ProjectPreparationTest : public ::testing::Test {
protected:
    // The folder has to exist beforehand, since preparation refuses a missing one. The quiet
    // health check is the default that a test replaces by scripting the same command name again.
    void SetUp() override {
        QDir().mkpath(project);
        quietHealthCheck();
    }

    // A passing health check that prints nothing, so the result is the message.
    void quietHealthCheck() {
        peers.script("serena", "project-health-check", Json{{"exitCode", 0}, {"stdout", ""}, {"stderr", ""}});
    }

    // Points the service at the lifecycle_tools.py among the test assets. Preparation installs
    // these tools before it calls serena, which tests confirm through serena.modulePath().
    std::shared_ptr<SerenaLifecycleExtensionService> lifecycle() const {
        return std::make_shared<SerenaLifecycleExtensionService>(ExecutableResolver(AppPaths::current()),
                                                                 test::assetsDirectory() +
                                                                     "/serena/lifecycle_tools.py");
    }
    // Builds a new service per call, so no state carries over between two prepare() calls except
    // what lies on disk. The time-out tests are the ones that pass a clock.
    SerenaProjectPreparation preparation(std::shared_ptr<Clock> clock = nullptr) const {
        return SerenaProjectPreparation(ExecutableResolver(AppPaths::current()), lifecycle(), std::move(clock));
    }
    // A null language list asks for detection from the files in the folder, while a given list is
    // used after tidying. A failure leaves as an exception, which the tests turn into text with
    // test::errorOf.
    QString prepare(std::optional<QStringList> languages, const QString &name, const QString &folder,
                    bool overwrite = false) const {
        PrepareSerenaProjectOptions options;
        options.overwriteExisting = overwrite;
        // The service is a named local that lives until runTask returns, so the coroutine does not
        // outlast the object it runs on.
        auto service = preparation();
        return test::runTask(service.prepareSerenaProject(std::move(languages), name, folder, options));
    }
    // Keeps the order in which the calls were made, which the tests rely on to show that creation
    // comes before the health check.
    QList<test::FakeCall> projectCallRecords() const {
        QList<test::FakeCall> calls;
        for (const test::FakeCall &call : peers.calls("serena")) {
            // value(0) yields an empty string for a call without arguments, so such a call is
            // passed over and not read out of range.
            if (call.argv.value(0) == "project") {
                calls << call;
            }
        }
        return calls;
    }
    // The `project ...` calls of serena, arguments joined by "|".
    QStringList projectCalls() const {
        QStringList calls;
        for (const test::FakeCall &call : projectCallRecords()) {
            // The arguments {"project", "health-check", "/x"} become "project|health-check|/x", so
            // one string comparison covers both the arguments and their order.
            calls << call.argv.join('|');
        }
        return calls;
    }
    QString projectFile() const { return project + "/.serena/project.yml"; }
    // This is the copy kept when an overwrite recreates the file. A language update keeps its copy
    // under a different name, project.yml.bak.
    QString backupFile() const { return projectFile() + ".vendrel.bak"; }
    // Reads the file anew on each call, so the result shows what is on disk at that moment.
    QStringList fileLanguages() const { return parseLanguageServers(QString::fromUtf8(test::readAll(projectFile()))); }

    test::FakePeers peers;
    test::TemporaryAppData appData;
    test::SerenaToolEnvironment serena;
    // Initialised from appData, so it must stay declared after it: members are built in the order
    // of their declaration.
    QString project = appData.filePath("work/demo");
};

// Runs a task while a manual clock is moved past a time-out once the named
// serena command has started its wait.
template <typename T>
std::optional<T> runPastTimeOut(QCoro::Task<T> task, ManualClock &clock, const std::function<bool()> &started,
                                std::chrono::seconds timeOut, std::exception_ptr &error) {
    // Stays empty when the task throws. The exception then goes to the caller through `error`, so
    // a test can tell a time-out that fails the task from one that still yields a result.
    std::optional<T> result;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    // A QCoro task starts running as soon as it is called, so the work is under way before the
    // first wait. The lambda must remain a named object, because the coroutine reaches its
    // captured references through it.
    auto running = runner();
    // The real bounds only keep a hung step from hanging the test: the
    // lifecycle tools and serena are real processes, which take their time
    // on a loaded machine. Every time-out under test runs on the clock.
    EXPECT_TRUE(test::waitUntil([&] { return done || started(); }, std::chrono::seconds(90)));
    // The clock moves once started() holds, so the jump counts against the command under test and
    // not against a step before it. `done` in the wait above ends it early when the task finishes
    // or fails first.
    clock.advance(timeOut);
    EXPECT_TRUE(test::waitUntil([&] { return done; }, std::chrono::seconds(60)));
    return result;
}

} // namespace

TEST_F(ProjectPreparationTest, CreatesTheProjectFileForTheDetectedLanguagesAfterInstallingTheTools) {
    // Each file stands for one language: package.json gives typescript and server.py gives python.
    // That order carries through to the message, the --language arguments and the written file.
    test::writeAll(project + "/package.json", "{}");
    test::writeAll(project + "/server.py", "");
    EXPECT_EQ(prepare(std::nullopt, "Demo Project", project),
              "Serena project configuration created for typescript, python.");
    EXPECT_EQ(projectCalls(), QStringList({"project|create|" + project + "|--name|Demo Project|--language|typescript|"
                                           "--language|python",
                                           "project|health-check|" + project}));
    for (const test::FakeCall &call : projectCallRecords()) {
        // Both variables make Python use UTF-8, for its defaults and for its standard streams,
        // whatever the locale of the machine. They are checked on the create call and on the
        // health check.
        EXPECT_EQ(call.environment.value("PYTHONUTF8"), "1");
        EXPECT_EQ(call.environment.value("PYTHONIOENCODING"), "utf-8");
    }
    EXPECT_TRUE(QFile::exists(serena.modulePath())); // the lifecycle tools came first
    EXPECT_EQ(fileLanguages(), QStringList({"typescript", "python"}));
    // There was no earlier file to save, so no backup may appear.
    EXPECT_FALSE(QFile::exists(backupFile()));
}

TEST_F(ProjectPreparationTest, GivenLanguagesAreOnlyTrimmedAndTheFolderIsMadeAbsolute) {
    const QString current = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(appData.filePath("work")));
    // Of the five entries two remain: " Python " is trimmed to "Python", "python" stays because
    // duplicates are compared with their case, the two blank ones drop out, and the last "Python"
    // repeats the first. The relative folder "demo" resolves against work/, the current directory.
    const QString result = prepare(QStringList{" Python ", "python", "", "  ", "Python"}, "demo", "demo");
    // The current directory belongs to the whole process, so it is put back before the checks.
    QDir::setCurrent(current);
    EXPECT_EQ(result, "Serena project configuration created for Python, python.");
    EXPECT_EQ(projectCalls().first(),
              "project|create|" + project + "|--name|demo|--language|Python|--language|python");
}

TEST_F(ProjectPreparationTest, AnEmptyFolderIsCreatedWithoutLanguages) {
    // A list of blanks counts as no languages. In an empty folder that is accepted and create runs
    // without --language, which leaves nothing between "for" and the full stop. A folder with
    // content is refused instead, as a later test shows.
    EXPECT_EQ(prepare(QStringList{" "}, "empty", project), "Serena project configuration created for .");
    EXPECT_EQ(projectCalls().first(), "project|create|" + project + "|--name|empty");
}

TEST_F(ProjectPreparationTest, AnExistingFileIsKeptUnlessOverwriting) {
    // The CRLF line ends would reveal a file that was read as text and written back, even if its
    // content looked the same.
    test::writeAll(projectFile(), "project_name: old\r\nlanguage_servers:\r\n  - java\r\n");
    EXPECT_EQ(prepare(QStringList{"go"}, "demo", project), "Existing .serena/project.yml detected.");
    // Without overwriting, the requested "go" has no effect: create is not called and the health
    // check runs on the file already there.
    EXPECT_EQ(projectCalls(), QStringList({"project|health-check|" + project}));
    EXPECT_EQ(test::readAll(projectFile()), QByteArray("project_name: old\r\nlanguage_servers:\r\n  - java\r\n"));

    // A backup from before must not block the new one. It is replaced by the file that is being
    // overwritten now.
    test::writeAll(backupFile(), "left by an earlier run");
    EXPECT_EQ(prepare(QStringList{"go"}, "demo", project, true),
              "Existing .serena/project.yml replaced. Serena project configuration recreated for go.");
    EXPECT_EQ(test::readAll(backupFile()), QByteArray("project_name: old\r\nlanguage_servers:\r\n  - java\r\n"));
    EXPECT_EQ(fileLanguages(), QStringList({"go"}));
}

TEST_F(ProjectPreparationTest, AFailedHealthCheckFailsThePreparationWithItsReason) {
    const QByteArray old("project_name: demo\n");
    test::writeAll(projectFile(), old);
    // Gives the folder content of its own, so that a health check that fails is an error here. For
    // an empty folder the same finding ends as a warning.
    test::writeAll(project + "/README.md", "# demo\n");
    const QString message = QStringLiteral("Existing .serena/project.yml detected.");
    const QString failed = "Bad state: Serena's health check of " + project + " failed: ";
    const QByteArray serenaLog = "INFO  2025-03-01 10:15:30,250 [MainThread] serena.cli:health_check:612 - Starting\n";
    struct Case {
        const char *label;
        int exitCode;
        QByteArray out, err;
        QString expected;
    };
    // On success the trimmed standard output is the result, and the service's own message stands
    // in when there is none. On failure the last line that is not blank is the reason, taken from
    // the error output first: "  first problem \nsecond problem\n" gives "second problem". The log
    // prefix up to " - " is cut from that line. The report of no analysable files gets its own
    // wording.
    const QList<Case> cases{
        {"passed with output", 0, "  Project is healthy.\n", "", "Project is healthy."},
        {"passed silently", 0, "", "ignored\n", message},
        {"failed with two error lines", 1, "out\n", "  first problem \nsecond problem\n", failed + "second problem"},
        {"failed with output only", 2, "\r\nlanguage server missing\r\nmore\n", "", failed + "more"},
        {"failed after its INFO lines", 1, "",
         serenaLog + "ERROR 2025-03-01 10:15:31,000 [MainThread] serena.cli:health_check:640 - Language server "
                     "crashed\n",
         failed + "Language server crashed"},
        {"failed silently", 1, "", "", failed + "it ended without saying why"},
        {"no file Serena can analyse", 1, "",
         serenaLog + "ERROR 2025-03-01 10:15:31,000 [MainThread] serena.cli:health_check:631 - Health check failed: "
                     "No analyzable files found\n",
         "Bad state: Serena found no source files it can analyse in " + project +
             " (its health check reported: Health check failed: No analyzable files found)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        peers.script("serena", "project-health-check",
                     Json{{"exitCode", c.exitCode}, {"stdout", c.out.toStdString()}, {"stderr", c.err.toStdString()}});
        if (c.exitCode == 0) {
            EXPECT_EQ(prepare(std::nullopt, "demo", project), c.expected);
        } else {
            // These runs do not overwrite, so the project file was there before the check and a
            // failed check has nothing to undo.
            EXPECT_EQ(test::errorOf([&] { prepare(std::nullopt, "demo", project); }), c.expected);
        }
        EXPECT_EQ(test::readAll(projectFile()), old) << "the project file stays as it was";
    }

    // Re-created, and then not analysable: the old file comes back, and the
    // cause is named.
    peers.script("serena", "project-health-check", Json::object());
    std::optional<FailureCause> cause;
    try {
        prepare(QStringList{"python"}, "demo", project, true);
    } catch (const CausedError &error) {
        cause = error.cause();
    }
    // An exception without a cause leaves `cause` empty and fails here, so the comparison also
    // shows that a CausedError was thrown.
    EXPECT_EQ(cause, FailureCause::noSourceFiles);
    EXPECT_EQ(test::readAll(projectFile()), old);
}

TEST_F(ProjectPreparationTest, AnEmptyFolderThatSerenaCannotAnalyseYetIsAWarning) {
    peers.script("serena", "project-health-check", Json::object());
    EXPECT_EQ(prepare(QStringList{"python"}, "demo", project),
              "WARNING: Serena project configuration created for python. The folder is empty: Serena analyses its "
              "files once they are added.");
    test::writeAll(project + "/main.py", "print('demo')\n");
    EXPECT_EQ(prepare(QStringList{"python"}, "demo", project, true),
              "Project health check passed for " + project);
}

TEST_F(ProjectPreparationTest, AFailedCreationPutsTheOldFileBackByteForByte) {
    // The CRLF line ends, the YAML comment and the missing final newline would each be lost if the
    // file were rebuilt from parsed content and not restored as bytes.
    const QByteArray old("project_name: old\r\n# keep me\r\nlanguage_servers: [java]");
    struct Case {
        const char *label;
        QByteArray out, err;
        QString expected;
    };
    // The error output wins over the standard output, and the chosen text is trimmed. A fixed
    // sentence is used when both are empty.
    const QList<Case> cases{
        {"silent", "", "", "Bad state: Serena project initialization failed."},
        {"error output", "ignored\n", "  unknown language: klingon \n", "Bad state: unknown language: klingon"},
        {"standard output only", "\nusage: serena project create\n", "", "Bad state: usage: serena project create"},
    };
    for (const Case &c : cases) {
        // Clears the recorded calls, so that the count of one below belongs to this case alone.
        QDir(peers.controlDirectory()).remove("calls.jsonl");
        test::writeAll(projectFile(), old);
        peers.script("serena", "project-create",
                     Json{{"exitCode", 1}, {"stdout", c.out.toStdString()}, {"stderr", c.err.toStdString()}});
        // The failing command has already written a new file; the old one still comes back.
        EXPECT_EQ(test::errorOf([&] { prepare(QStringList{"klingon"}, "demo", project, true); }), c.expected) << c.label;
        EXPECT_EQ(test::readAll(projectFile()), old) << c.label;
        EXPECT_EQ(projectCalls().size(), 1) << c.label; // no health check
    }
}

TEST_F(ProjectPreparationTest, ACreationPastItsTimeOutPutsTheOldFileBack) {
    test::writeAll(projectFile(), "project_name: old\n");
    peers.script("serena", "project-create", Json{{"hang", true}});
    auto clock = std::make_shared<ManualClock>();
    auto service = preparation(clock);
    PrepareSerenaProjectOptions options;
    options.overwriteExisting = true;
    std::exception_ptr error;
    // Waits for the first project call, which is the hanging create, and then moves the clock by
    // 25 seconds. That ends the creation with a TimeoutError.
    const auto result = runPastTimeOut(service.prepareSerenaProject(QStringList{"go"}, "demo", project, options),
                                       *clock, [&] { return !projectCalls().isEmpty(); }, std::chrono::seconds(25),
                                       error);
    EXPECT_FALSE(result.has_value());
    // Must stop the test when nothing was thrown, because rethrowing a null exception_ptr is
    // undefined.
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
    EXPECT_EQ(test::readAll(projectFile()), QByteArray("project_name: old\n"));
}

TEST_F(ProjectPreparationTest, AHealthCheckPastItsTimeOutIsAWarning) {
    peers.script("serena", "project-health-check", Json{{"hang", true}});
    auto clock = std::make_shared<ManualClock>();
    auto service = preparation(clock);
    std::exception_ptr error;
    // Two recorded calls mean that create has finished and the health check is the one hanging, so
    // the 30 seconds count against the check. Unlike a creation that times out, this keeps the new
    // file and returns a result.
    const auto result = runPastTimeOut(service.prepareSerenaProject(QStringList{"python"}, "demo", project), *clock,
                                       [&] { return projectCalls().size() == 2; }, std::chrono::seconds(30), error);
    EXPECT_FALSE(error);
    EXPECT_EQ(result, std::optional<QString>("WARNING: Serena project configuration created for python. "
                                             "Health-check exceeded 30 seconds. Tunnel validation can continue."));
    EXPECT_TRUE(QFile::exists(projectFile()));
}

TEST_F(ProjectPreparationTest, AFolderWithoutKnownLanguagesIsRefused) {
    const QString refusal = QStringLiteral(
        "Bad state: Could not detect project languages automatically. Add a standard project file such as "
        "package.json, *.csproj, pyproject.toml, go.mod or pubspec.yaml, or choose one or more languages "
        "explicitly.");
    QDir().mkpath(project + "/.serena"); // a folder holding only .serena is not empty
    EXPECT_EQ(test::errorOf([&] { prepare(std::nullopt, "demo", project); }), refusal);
    EXPECT_EQ(projectCalls(), QStringList());

    test::writeAll(projectFile(), "project_name: kept\n");
    // A list holding one empty string falls back to detection, which finds nothing. The refusal
    // comes before the overwrite begins, so the file keeps its content and serena is not called.
    EXPECT_EQ(test::errorOf([&] { prepare(QStringList{""}, "demo", project, true); }), refusal);
    EXPECT_EQ(test::readAll(projectFile()), QByteArray("project_name: kept\n"));
    EXPECT_EQ(projectCalls(), QStringList());
}

TEST_F(ProjectPreparationTest, RefusalsBeforeTheFolderIsTouched) {
    EXPECT_EQ(test::errorOf([&] { prepare(QStringList{"go"}, "demo", project + "/missing"); }),
              "Bad state: Project folder was not found: " + project + "/missing");

    QFile::remove(serena.binDirectory() + "/uv");
    {
        // PATH is narrowed to the test's own bin directory, so that a uv or serena installed on
        // the machine cannot be found. The scope restores it before the last checks.
        test::ScopedEnvironment path("PATH", serena.binDirectory());
        EXPECT_EQ(test::errorOf([&] { prepare(QStringList{"go"}, "demo", project); }),
                  "Bad state: uv executable was not found.");
        // Now both programs are missing and the message names Serena, which shows that serena is
        // looked for before uv.
        QFile::remove(serena.binDirectory() + "/serena");
        EXPECT_EQ(test::errorOf([&] { prepare(QStringList{"go"}, "demo", project); }),
                  "Bad state: Serena is required before preparing the project.");
    }
    // Hidden entries must be listed here, since a .serena folder left behind by a refused run
    // would otherwise go unseen.
    EXPECT_EQ(QDir(project).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(projectCalls(), QStringList());
}

TEST_F(ProjectPreparationTest, ReadsTheLanguagesOfAProject) {
    auto service = preparation();
    // A missing folder and a missing file both read as null. A file that names no languages reads
    // as an empty list, so callers can tell "not set up" from "set up without languages".
    EXPECT_EQ(test::runTask(service.readSerenaProjectLanguages(project + "/missing")), std::nullopt);
    EXPECT_EQ(test::runTask(service.readSerenaProjectLanguages(project)), std::nullopt);
    test::writeAll(projectFile(), "project_name: demo\n");
    EXPECT_EQ(test::runTask(service.readSerenaProjectLanguages(project)), std::optional<QStringList>(QStringList()));
    // The YAML comment and the quotes are dropped and the names are put in lower case. Blanks
    // around the folder path are accepted too.
    test::writeAll(projectFile(), "language_servers:\n  - Python # main\n  - 'go'\n");
    EXPECT_EQ(test::runTask(service.readSerenaProjectLanguages("  " + project + " ")),
              std::optional<QStringList>(QStringList({"python", "go"})));
    // A lone 0xE9 byte is not valid UTF-8. Reading fails on it and does not return a damaged name.
    test::writeAll(projectFile(), "language_servers: [caf\xe9]\n");
    EXPECT_THROW(test::runTask(service.readSerenaProjectLanguages(project)), std::runtime_error);
}

TEST_F(ProjectPreparationTest, UpdatesTheLanguagesInPlaceWithABackup) {
    const QByteArray old("project_name: demo\r\nlanguage_servers:\r\n  - python\r\nencoding: utf-8\r\n");
    test::writeAll(projectFile(), old);
    auto service = preparation();
    // An update normalises more than prepare does: quotes, comments and capitals go before
    // duplicates are dropped. "'Go'" and " go " both become go, and "\"Dart\" # mobile" becomes
    // dart.
    EXPECT_EQ(test::runTask(service.updateSerenaProjectLanguages(QStringList{"'Go'", " go ", "\"Dart\" # mobile"}, "demo", project)),
              "Project languages updated: go, dart. Backup created.");
    EXPECT_EQ(test::readAll(projectFile() + ".bak"), old);
    // The list alone is replaced. The other keys, their order and the CRLF line ends stay as they
    // were.
    EXPECT_EQ(test::readAll(projectFile()),
              QByteArray("project_name: demo\r\nlanguage_servers:\r\n  - go\r\n  - dart\r\nencoding: utf-8\r\n"));
    EXPECT_EQ(QDir(project + "/.serena").entryList({"*.tmp-*"}, QDir::Files), QStringList());

    // Removing the backup turns it into a marker: if the second update wrote anything, the file
    // would be back.
    QFile::remove(projectFile() + ".bak");
    EXPECT_EQ(test::runTask(service.updateSerenaProjectLanguages(QStringList{"go", "dart"}, "demo", project)),
              "Project languages already configured: go, dart.");
    EXPECT_FALSE(QFile::exists(projectFile() + ".bak")); // nothing written
    EXPECT_EQ(projectCalls(), QStringList());
}

TEST_F(ProjectPreparationTest, UpdatingAProjectWithoutAFileCreatesIt) {
    test::writeAll(project + "/Cargo.toml", "");
    auto service = preparation();
    // The blank name is replaced by the folder's own name, "demo", which is found despite the
    // trailing slash. The path itself goes to serena with the slash, and Cargo.toml supplies rust.
    EXPECT_EQ(test::runTask(service.updateSerenaProjectLanguages(std::nullopt, "  ", project + "/")),
              "Project languages configured: rust.");
    EXPECT_EQ(projectCalls().first(), "project|create|" + project + "/|--name|demo|--language|rust");
    EXPECT_TRUE(QFile::exists(projectFile()));
    EXPECT_TRUE(QFile::exists(serena.modulePath()));
}

TEST_F(ProjectPreparationTest, UpdateRefusals) {
    auto service = preparation();
    // The message quotes the folder as it was given, blanks included, which explains the double
    // space.
    EXPECT_EQ(test::errorOf([&] { test::runTask(service.updateSerenaProjectLanguages(QStringList{"go"}, "x", " /nowhere ")); }),
              "Bad state: Project folder was not found:  /nowhere ");
    // One file of no known kind makes the folder non-empty, so an empty language list is refused
    // and not accepted as it is for an empty folder.
    test::writeAll(project + "/notes.txt", "");
    EXPECT_EQ(test::errorOf([&] { test::runTask(service.updateSerenaProjectLanguages(QStringList{"  "}, "x", project)); }),
              "Bad state: Could not detect project languages automatically. Choose one or more languages "
              "explicitly.");
}

// Every file and folder below a folder, hidden ones included.
static QStringList entriesBelow(const QString &folder) {
    QStringList entries;
    // QDir::System is needed for links whose target does not exist, which Qt leaves out otherwise.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        entries << it.next();
    }
    // The iterator promises no order, so sorting is what makes two listings comparable. A folder
    // that does not exist gives an empty list.
    entries.sort();
    return entries;
}

TEST_F(ProjectPreparationTest, SettingsLinkedOutOfTheProjectAreRefusedAndLeftUntouched) {
    // Links are named in the message as resolved.
    const QString elsewhere = QFileInfo(appData.path()).canonicalFilePath() + "/elsewhere";
    const QByteArray outside("project_name: other\nlanguage_servers:\n  - java\n");
    struct Case {
        const char *label;
        std::function<void()> plant;  // puts the link in place
        QString outsideFile;          // what must stay byte for byte, "" when nothing exists outside
        QString target;               // where the link leads, as the message names it
    };
    const Case cases[] = {
        {".serena links to another folder",
         [&] {
             test::writeAll(elsewhere + "/.serena/project.yml", outside);
             QFile::link(elsewhere + "/.serena", project + "/.serena");
         },
         elsewhere + "/.serena/project.yml", elsewhere + "/.serena"},
        {"project.yml links to another file",
         [&] {
             test::writeAll(elsewhere + "/settings.yml", outside);
             QDir().mkpath(project + "/.serena");
             QFile::link(elsewhere + "/settings.yml", projectFile());
         },
         elsewhere + "/settings.yml", elsewhere + "/settings.yml"},
        {".serena links to a folder that does not exist yet",
         [&] { QFile::link(elsewhere + "/planned", project + "/.serena"); }, QString(), elsewhere + "/planned"},
    };
    test::writeAll(project + "/go.mod", "module demo\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QDir(elsewhere).removeRecursively();
        // QFile::remove takes away .serena when it is a link and leaves the target alone. It fails
        // on a real folder, such as the one the second case makes, and the next line handles that.
        QFile::remove(project + "/.serena");
        QDir(project + "/.serena").removeRecursively();
        c.plant();
        // The expected wording is taken from the label, so a case whose link is the file itself
        // must have a label that begins with "project.yml".
        const QString name = QString(c.label).startsWith("project.yml") ? ".serena/project.yml" : ".serena";
        const QString kind = name == ".serena" ? "folder" : "file";
        // Taken after the link is planted and before any call, so a difference later comes from
        // the service.
        const QStringList before = entriesBelow(elsewhere);
        const QString refusal = "Bad state: The project's " + name + " leads outside the project folder (to " +
                                c.target + "). Replace the link with a real " + kind + " and try again.";
        // Both modes must refuse, since a run without overwriting would also create the file when
        // none is found through the link.
        for (const bool overwrite : {false, true}) {
            EXPECT_EQ(test::errorOf([&] { prepare(QStringList{"go"}, "demo", project, overwrite); }), refusal);
        }
        auto service = preparation();
        EXPECT_EQ(test::errorOf([&] {
                      test::runTask(service.updateSerenaProjectLanguages(QStringList{"go"}, "demo", project));
                  }),
                  refusal);
        if (!c.outsideFile.isEmpty()) {
            EXPECT_EQ(test::readAll(c.outsideFile), outside);
        }
        // Nothing was backed up, created or written through the link.
        EXPECT_EQ(entriesBelow(elsewhere), before);
    }
    EXPECT_EQ(projectCalls(), QStringList());

    // A link that stays inside the project is the project's own business.
    QFile::remove(project + "/.serena");
    QDir().mkpath(project + "/config");
    ASSERT_TRUE(QFile::link(project + "/config", project + "/.serena"));
    EXPECT_EQ(prepare(QStringList{"go"}, "demo", project), "Serena project configuration created for go.");
    EXPECT_TRUE(QFileInfo::exists(project + "/config/project.yml"));
}
