/*
 * Checks the service that installs the lifecycle tools into a Serena uv environment: it copies a
 * Python module in, adds its import to the tools initialiser, patches the ChatGPT context and the
 * global configuration, compiles the module and asks Serena's registry for the five tools. Most
 * tests drive it through ensure and failureOf against a temporary environment with fake uv and
 * serena. Snapshots from before and after a run are compared, because a failed installation has to
 * leave the environment's files as it found them. The layout tests call the lookup helpers
 * directly on bare folders and strings.
 */
#include "services/serena/serena_lifecycle_extension_service.h"

#include "core/errors.h"
#include "core/storage/app_paths.h"
#include "services/serena/serena_config_patches.h"
#include "support/error_capture.h"
#include "support/fake_peers.h"
#include "support/qt_printers.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace vendrel;

namespace {

// The messages list the tools in this order, not sorted as the registry reports them. It must stay
// above the constants built from it, as these globals of one source file are initialised in order
// of definition.
const QString kToolList =
    QStringLiteral("process_start, process_stop, process_restart, process_status, process_logs");
const QString kInstalled = "Serena lifecycle tools installed and ChatGPT tool budget configured: " + kToolList + ".";
const QString kAlreadyInstalled =
    "Serena lifecycle tools already installed and ChatGPT tool budget configured: " + kToolList + ".";
const QString kNotRegistered =
    QStringLiteral("Bad state: Serena loaded, but one or more lifecycle tools were not registered.");

QString assetPath() { return test::assetsDirectory() + "/serena/lifecycle_tools.py"; }
QString assetText() { return QString::fromUtf8(test::readAll(assetPath())); }

// Takes AppPaths::current() at the moment of the call, so a test creates its TemporaryAppData
// first and the service afterwards.
SerenaLifecycleExtensionService makeService(const QString &asset = assetPath()) {
    return SerenaLifecycleExtensionService(ExecutableResolver(AppPaths::current()), asset);
}

// With verify off, an installation whose files are in place is confirmed from the files alone;
// with it on, the registry is asked as well.
QString ensure(SerenaLifecycleExtensionService &service, bool verify = true) {
    EnsureInstalledOptions options;
    options.verifyUnchangedRegistry = verify;
    return test::runTask(service.ensureInstalled(options));
}

// The text form of the error that ensureInstalled raises, or "(no error)".
QString failureOf(SerenaLifecycleExtensionService &service) {
    return test::errorOf([&] { test::runTask(service.ensureInstalled()); });
}

// An asset beside the test that differs from the real one.
QString writeAsset(const QTemporaryDir &dir, const QString &text) {
    // QTemporaryDir deletes the file with itself, so dir has to outlive the run that reads the
    // asset.
    const QString path = dir.filePath("lifecycle_tools.py");
    test::writeAll(path, text.toUtf8());
    return path;
}

// Asks Python in the environment, so the answer reflects the files on disk now. No matching tool
// gives an empty string.
QString registeredNames(const test::SerenaToolEnvironment &serena) {
    return serena.runPython(QStringLiteral(
        "from serena.tools import ToolRegistry; print(','.join(n for n in ToolRegistry().get_tool_names() "
        "if n.startswith('process_')))"));
}

// Google Test builds a new fixture for each test, so edits to one environment do not reach the
// next test.
class LifecycleExtensionTest : public ::testing::Test {
protected:
    test::FakePeers peers;
    test::TemporaryAppData appData;
    test::SerenaToolEnvironment serena;
};

} // namespace

TEST_F(LifecycleExtensionTest, InstallsIntoAFreshEnvironment) {
    const QByteArray initialiser = test::readAll(serena.initialiserPath());
    const QString context = QString::fromUtf8(test::readAll(serena.contextPath()));
    ASSERT_FALSE(QFile::exists(serena.globalConfigPath()));

    auto service = makeService();
    EXPECT_EQ(ensure(service), kInstalled);

    EXPECT_EQ(test::readAll(serena.modulePath()), test::readAll(assetPath()));
    EXPECT_EQ(test::readAll(serena.initialiserPath()),
              initialiser + SerenaLifecycleExtensionService::importLine().toUtf8() + "\n");
    const QString patchedContext = QString::fromUtf8(test::readAll(serena.contextPath()));
    EXPECT_EQ(patchedContext, patchChatGptContext(context));
    EXPECT_TRUE(patchedContext.contains("  - rename_memory"));
    // serena init made the global configuration, which then got the dashboard off.
    const QString config = QString::fromUtf8(test::readAll(serena.globalConfigPath()));
    EXPECT_TRUE(config.contains("\nweb_dashboard: false\nweb_dashboard_open_on_launch: false"));

    // The compile step comes before the registry check, and a fresh installation does not ask the
    // registry beforehand. Each entry joins the arguments of one Python run with a bar.
    EXPECT_EQ(serena.pythonRuns(),
              QStringList({"-m|py_compile|" + serena.modulePath(),
                           "-c|" + SerenaLifecycleExtensionService::registryCheckProgram()}));
    EXPECT_EQ(registeredNames(serena), "process_logs,process_restart,process_start,process_status,process_stop");
}

// The program prints OK, or MISSING: followed by the absent names; for the latter _verifyRegistry
// gives false instead of raising an error.
TEST_F(LifecycleExtensionTest, TheRegistryCheckNamesTheMissingToolsSorted) {
    const QString output = serena.runPython(SerenaLifecycleExtensionService::registryCheckProgram());
    EXPECT_EQ(output, "MISSING:process_logs,process_restart,process_start,process_status,process_stop");
    auto service = makeService();
    EXPECT_FALSE(test::runTask(service._verifyRegistry(serena.environment() + "/bin/python")));
    ensure(service);
    EXPECT_EQ(serena.runPython(SerenaLifecycleExtensionService::registryCheckProgram()), "OK");
}

TEST_F(LifecycleExtensionTest, AnInstalledEnvironmentIsConfirmedWithoutPythonWhenVerificationIsOff) {
    auto service = makeService();
    ensure(service);
    const auto installed = serena.snapshot();
    const QByteArray config = test::readAll(serena.globalConfigPath());
    // The first installation ran Python itself, so the record is emptied to count just the later
    // calls.
    serena.clearPythonRuns();

    EXPECT_EQ(ensure(service, false), kAlreadyInstalled);
    EXPECT_EQ(test::runTask(service.ensureInstalledIfSerenaPresent()), std::optional<QString>(kAlreadyInstalled));
    EXPECT_EQ(serena.pythonRuns(), QStringList());
    EXPECT_EQ(serena.snapshot(), installed);
    EXPECT_EQ(test::readAll(serena.globalConfigPath()), config);

    // With verification the registry is asked once and nothing is rewritten.
    EXPECT_EQ(ensure(service), kAlreadyInstalled);
    // The record was not emptied again, so this one entry is the whole Python cost of the verified
    // call.
    EXPECT_EQ(serena.pythonRuns(), QStringList({"-c|" + SerenaLifecycleExtensionService::registryCheckProgram()}));
    EXPECT_EQ(serena.snapshot(), installed);
}

TEST_F(LifecycleExtensionTest, AnInstalledEnvironmentWhoseRegistryFailsIsReinstalledThenRestored) {
    auto service = makeService();
    ensure(service);
    // Serena's registry now drops a tool: the check fails before and after the reinstallation.
    const QString toolsBase = serena.toolsDirectory() + "/tools_base.py";
    // Hides one of the five names from the registry without touching the lifecycle files, so the
    // environment looks installed while the check fails. The replaced text must match
    // tools_base.py exactly; otherwise nothing changes and the expected error does not come.
    test::writeAll(toolsBase, test::readAll(toolsBase).replace(
                                  "        return sorted(self._tools)\n",
                                  "        return sorted(n for n in self._tools if n != 'process_logs')\n"));
    const auto installed = serena.snapshot();
    serena.clearPythonRuns();

    EXPECT_EQ(failureOf(service), kNotRegistered);
    // The first check fails, which starts a reinstallation: compile, then the second check, whose
    // failure leads to the restoring.
    EXPECT_EQ(serena.pythonRuns(), QStringList({"-c|" + SerenaLifecycleExtensionService::registryCheckProgram(),
                                                "-m|py_compile|" + serena.modulePath(),
                                                "-c|" + SerenaLifecycleExtensionService::registryCheckProgram()}));
    auto restored = serena.snapshot();
    // The reinstallation compiles the module again, which writes new bytecode, so this entry is
    // taken out on both sides and the rest has to match.
    restored.remove("compiled lifecycle_tools");
    auto expected = installed;
    expected.remove("compiled lifecycle_tools");
    EXPECT_EQ(restored, expected);
}

TEST_F(LifecycleExtensionTest, AModuleThatDoesNotCompileRestoresEverything) {
    QTemporaryDir assets;
    const QString broken = writeAsset(assets, "def broken(:\n    pass\n");
    // The two passes need opposite cleanups: without an earlier module the copied file must be
    // deleted, with one its old text must come back.
    for (const bool oldModule : {false, true}) {
        if (oldModule) {
            test::writeAll(serena.modulePath(), "# an older module\n");
        }
        const auto before = serena.snapshot();
        auto service = makeService(broken);
        const QString error = failureOf(service);
        EXPECT_TRUE(error.startsWith("Bad state: Serena lifecycle extension failed Python syntax validation: "))
            << error.toStdString();
        EXPECT_TRUE(error.contains("SyntaxError")) << error.toStdString();
        EXPECT_EQ(serena.snapshot(), before) << "old module: " << oldModule;
        EXPECT_EQ(QFile::exists(serena.modulePath()), oldModule);
    }
}

// Each variant passes py_compile, which compiles the module without running it, and fails in the
// registry check. The first leaves four of the five tools, the second reuses a tool name Serena
// holds, the third cannot be imported; all three give the same message.
TEST_F(LifecycleExtensionTest, ARegistryThatMissesAToolRestoresEverything) {
    struct Variant {
        const char *label;
        std::function<QString(QString)> edit;
    };
    const QList<Variant> variants{
        {"a tool class that is no tool",
         [](QString text) { return text.replace("class ProcessLogsTool(Tool):", "class ProcessLogsTool:"); }},
        {"a tool whose name Serena already has",
         [](QString text) {
             return text + "\n\nclass ReadFileTool(Tool):\n    def apply(self) -> str:\n        \"\"\"\n"
                           "        Shadows a tool of Serena.\n        \"\"\"\n        return ''\n";
         }},
        {"a module that fails on import",
         [](QString text) { return "import vendrel_module_that_does_not_exist\n" + text; }},
    };
    for (const Variant &variant : variants) {
        QTemporaryDir assets;
        const QString asset = writeAsset(assets, variant.edit(assetText()));
        const auto before = serena.snapshot();
        auto service = makeService(asset);
        EXPECT_EQ(failureOf(service), kNotRegistered) << variant.label;
        EXPECT_EQ(serena.snapshot(), before) << variant.label;
        EXPECT_EQ(registeredNames(serena), "") << variant.label;
    }
    // The real module still installs afterwards.
    auto service = makeService();
    // Getting kInstalled rather than kAlreadyInstalled shows that the failed attempts left nothing
    // that counts as an installation.
    EXPECT_EQ(ensure(service), kInstalled);
}

// Chopping one character takes the final line break away, so the installer has to add one before
// the import line to keep it from joining the last line. The import line is searched for as text,
// so a match with words after it counts as present and the file stays as it is.
TEST_F(LifecycleExtensionTest, TheInitialiserGetsTheImportLineOnlyWhenItLacksIt) {
    const QByteArray importLine = SerenaLifecycleExtensionService::importLine().toUtf8();
    const QByteArray original = test::readAll(serena.initialiserPath());
    struct Case {
        const char *label;
        QByteArray before;
        QByteArray after;
    };
    const QList<Case> cases{
        {"no final line break", original.chopped(1), original.chopped(1) + "\n" + importLine + "\n"},
        {"the line inside other text", original + importLine + " (kept by hand)\n",
         original + importLine + " (kept by hand)\n"},
    };
    for (const Case &c : cases) {
        // Without the module the environment counts as not installed, which makes the second case
        // run an installation too.
        QFile::remove(serena.modulePath());
        test::writeAll(serena.initialiserPath(), c.before);
        auto service = makeService();
        EXPECT_EQ(ensure(service), kInstalled) << c.label;
        EXPECT_EQ(test::readAll(serena.initialiserPath()), c.after) << c.label;
    }
}

TEST_F(LifecycleExtensionTest, TheToolDirectoryIsTheFirstUsefulLineOfUv) {
    // The tool directory replaces %1. Stray blanks or a CR left in the path would make the
    // environment lookup fail.
    for (const char *printed : {"\n   \n%1\r\n", "\r%1\r", "  %1  \n"}) {
        QFile::remove(serena.modulePath());
        peers.script("uv", "tool-dir", Json{{"stdout", QString::fromLatin1(printed).arg(serena.toolDirectory()).toStdString()}});
        auto service = makeService();
        EXPECT_EQ(ensure(service), kInstalled) << printed;
    }
}

namespace {

// The expected text is a function because some messages contain paths of an environment that does
// not exist yet when the table is written.
struct FailureCase {
    const char *label;
    std::function<void(test::SerenaToolEnvironment &, test::FakePeers &)> setUp;
    std::function<QString(const test::SerenaToolEnvironment &)> expected;
};

// Sets the case up, expects its error and no change of the environment's
// files, and no run of its Python.
void expectFailureChangesNothing(test::SerenaToolEnvironment &serena, test::FakePeers &peers, const FailureCase &c) {
    // The damage is done before the snapshot, so it belongs to the state that must be kept.
    c.setUp(serena, peers);
    const auto before = serena.snapshot();
    auto service = makeService();
    EXPECT_EQ(failureOf(service), c.expected(serena)) << c.label;
    EXPECT_EQ(serena.snapshot(), before) << c.label;
    EXPECT_EQ(serena.pythonRuns(), QStringList()) << c.label;
}

void expectFailuresChangeNothing(const QList<FailureCase> &cases) {
    for (const FailureCase &c : cases) {
        test::FakePeers peers;
        test::TemporaryAppData appData;
        test::SerenaToolEnvironment serena;
        expectFailureChangesNothing(serena, peers, c);
    }
}

} // namespace

TEST(LifecycleExtensionFailureTest, FailuresBeforeAnyFileOfTheEnvironmentChanges) {
    const QList<FailureCase> cases{
        {"no Serena",
         [](auto &env, auto &) {
             QFile::remove(env.binDirectory() + "/serena");
             // Narrowed so that a serena installed on the machine is not found in place of the
             // deleted one.
             qputenv("PATH", env.binDirectory().toUtf8());
         },
         [](const auto &) { return QStringLiteral("Bad state: Serena executable was not found."); }},
        {"no uv",
         [](auto &env, auto &) {
             QFile::remove(env.binDirectory() + "/uv");
             qputenv("PATH", env.binDirectory().toUtf8());
         },
         [](const auto &) { return QStringLiteral("Bad state: uv executable was not found."); }},
        {"serena init fails",
         [](auto &, auto &peers) {
             peers.script("serena", "init", Json{{"exitCode", 1}, {"stderr", "no home for you\n"}, {"skipAction", true}});
         },
         [](const auto &) {
             // The stderr of serena is passed on untrimmed, line break included. The message of
             // the next case ends after the colon, since that init has no scripted stderr and
             // fails by leaving no file.
             return QStringLiteral("Bad state: Unable to initialize Serena global configuration: no home for you\n");
         }},
        {"serena init makes no file", [](auto &, auto &peers) { peers.script("serena", "init", Json{{"skipAction", true}}); },
         [](const auto &) { return QStringLiteral("Bad state: Unable to initialize Serena global configuration: "); }},
        {"uv tool dir fails",
         [](auto &, auto &peers) {
             peers.script("uv", "tool-dir", Json{{"exitCode", 3}, {"stdout", ""}, {"stderr", "uv is broken\n"}});
         },
         [](const auto &) { return QStringLiteral("Bad state: Unable to locate the uv tool directory: uv is broken\n"); }},
        {"uv prints only blanks", [](auto &, auto &peers) { peers.script("uv", "tool-dir", Json{{"stdout", "\n  \r\n"}}); },
         [](const auto &) { return QStringLiteral("Bad state: uv returned an empty tool directory."); }},
        {"no Serena environment",
         [](auto &env, auto &peers) {
             peers.script("uv", "tool-dir", Json{{"stdout", (env.toolDirectory() + "/elsewhere\n").toStdString()}});
         },
         [](const auto &env) {
             // The environment is looked for in a folder named serena-agent below the directory
             // that uv prints.
             return "Bad state: The Serena uv environment was not found at " + env.toolDirectory() +
                    "/elsewhere/serena-agent.";
         }},
    };
    // These fail before the environment is looked at, so one environment serves them all.
    test::FakePeers peers;
    test::TemporaryAppData appData;
    test::SerenaToolEnvironment serena;
    for (const FailureCase &c : cases) {
        const QByteArray path = qgetenv("PATH");
        // Each case needs both launchers present, no configuration and no scripted answer from the
        // case before. A configuration left over would keep serena init from running and so hide
        // its two failures.
        serena.resetLaunchers();
        QFile::remove(serena.globalConfigPath());
        for (const char *role : {"uv", "serena"}) {
            QDir(peers.controlDirectory() + "/" + role).removeRecursively();
        }
        expectFailureChangesNothing(serena, peers, c);
        qputenv("PATH", path);
    }
}

TEST(LifecycleExtensionFailureTest, AnEnvironmentWithoutToolsOrPythonChangesNothing) {
    expectFailuresChangeNothing({
        {"no tools_base.py", [](auto &env, auto &) { QFile::remove(env.toolsDirectory() + "/tools_base.py"); },
         [](const auto &env) {
             return "Bad state: Unable to locate Serena site-packages/serena/tools in " + env.environment() + ".";
         }},
        {"no Python",
         [](auto &env, auto &) {
             // Both names have to go, because python3 is accepted when python is missing.
             QFile::remove(env.environment() + "/bin/python");
             QFile::remove(env.environment() + "/bin/python3");
         },
         [](const auto &) {
             return QStringLiteral("Bad state: Unable to locate the Python runtime used by the Serena uv tool.");
         }},
    });
}

// Each case spoils a file that the installation edits. An indented excluded_tools counts as
// missing, as in the patch itself, and the empty Python record shows that the context is examined
// before the compile step.
TEST(LifecycleExtensionFailureTest, MissingOrUnusableFilesChangeNothing) {
    expectFailuresChangeNothing({
        {"no initialiser", [](auto &env, auto &) { QFile::remove(env.initialiserPath()); },
         [](const auto &) { return QStringLiteral("Bad state: Serena tools __init__.py was not found."); }},
        {"no ChatGPT context", [](auto &env, auto &) { QFile::remove(env.contextPath()); },
         [](const auto &env) { return "Bad state: Serena ChatGPT context was not found at " + env.contextPath() + "."; }},
        {"a context without excluded_tools",
         [](auto &env, auto &) { test::writeAll(env.contextPath(), "description: x\n  excluded_tools: []\n"); },
         [](const auto &) { return QStringLiteral("Bad state: Serena ChatGPT context does not define excluded_tools."); }},
    });
}

TEST_F(LifecycleExtensionTest, AMissingAssetIsReportedWithItsPath) {
    auto service = makeService(appData.filePath("nowhere/lifecycle_tools.py"));
    const auto before = serena.snapshot();
    EXPECT_TRUE(failureOf(service).contains(appData.filePath("nowhere/lifecycle_tools.py")));
    EXPECT_EQ(serena.snapshot(), before);
}

// Here ensureInstalled would raise an error, while the optional variant returns no value.
TEST_F(LifecycleExtensionTest, WithoutSerenaTheOptionalInstallationGivesNone) {
    QFile::remove(serena.binDirectory() + "/serena");
    test::ScopedEnvironment path("PATH", serena.binDirectory());
    auto service = makeService();
    EXPECT_EQ(test::runTask(service.ensureInstalledIfSerenaPresent()), std::nullopt);
}

// Lib/site-packages, the layout of Windows environments, is preferred. Otherwise the folders below
// lib are searched: aaa is passed over for lack of tools_base.py, and python3.12 is chosen ahead
// of zzz.
TEST(LifecycleExtensionLayoutTest, FindsTheToolsFolderAndPythonOfAToolEnvironment) {
    QTemporaryDir dir;
    const QString env = dir.path();
    EXPECT_EQ(SerenaLifecycleExtensionService::_findSerenaToolsDirectory(env), std::nullopt);
    EXPECT_EQ(SerenaLifecycleExtensionService::_findToolPython(env), std::nullopt);

    QDir().mkpath(env + "/lib/aaa/site-packages/serena/tools"); // no tools_base.py: skipped
    test::writeAll(env + "/lib/python3.12/site-packages/serena/tools/tools_base.py", "");
    test::writeAll(env + "/lib/zzz/site-packages/serena/tools/tools_base.py", "");
    EXPECT_EQ(SerenaLifecycleExtensionService::_findSerenaToolsDirectory(env),
              env + "/lib/python3.12/site-packages/serena/tools");
    test::writeAll(env + "/Lib/site-packages/serena/tools/tools_base.py", "");
    EXPECT_EQ(SerenaLifecycleExtensionService::_findSerenaToolsDirectory(env), env + "/Lib/site-packages/serena/tools");

    // The file is empty, so the lookup goes by its presence and does not try to run it.
    test::writeAll(env + "/bin/python3", "");
    EXPECT_EQ(SerenaLifecycleExtensionService::_findToolPython(env), env + "/bin/python3");
    QDir().mkpath(env + "/bin/python"); // a folder does not count
    EXPECT_EQ(SerenaLifecycleExtensionService::_findToolPython(env), env + "/bin/python3");
    // The folder has to go before a file of the same name can be written; python is then preferred
    // to python3.
    QDir(env + "/bin/python").removeRecursively();
    test::writeAll(env + "/bin/python", "");
    EXPECT_EQ(SerenaLifecycleExtensionService::_findToolPython(env), env + "/bin/python");
}

// Lines are trimmed and blank ones skipped: "\r/a/tools\r/b" splits into an empty line, /a/tools
// and /b, and gives /a/tools. Text that holds nothing but blanks gives no value.
TEST(LifecycleExtensionLayoutTest, TheFirstUsefulLineTakesCrAsALineBreak) {
    const QList<QPair<QString, std::optional<QString>>> cases{
        {"/a/tools\n", "/a/tools"},
        {"\n  \n /a/tools \r\n/b\n", "/a/tools"},
        {"\r/a/tools\r/b", "/a/tools"},
        {" \r\n\t\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(SerenaLifecycleExtensionService::_firstUsefulLine(text), expected) << text.toStdString();
    }
}
