// Large lists: thousands of tunnel-client profiles in the profile folder,
// and a projects.json of thousands of projects. Each is measured through the
// service (profile discovery; the project store's load) and in the real
// window (the real controller over the fake peers, its main window built
// offscreen and opened on the Overview until the start-up has settled):
//   - projects-window: a projects.json of small projects that give only an id
//     and a name (as a hand-made file holds: they share the default profile);
//   - own-projects-window: whole projects, each with a tunnel-client profile
//     of its own in the profile folder; the Projects page is opened, then
//     "Show 50 more" is pressed five times (100 … 300 cards), then a refresh;
//   - profiles-window: the Profiles page is opened, then "Show 50 more" is
//     pressed five times (100 … 300 rows), then a refresh, then 30 s at rest
//     on the page (its 3 s live refresh; VENDREL_BENCH_REST_SECONDS for
//     another length): the processor time spent.
// A count of 0 is the control: the same window and steps without the input.
// Prints the time, the longest gap of the event loop (a timer ticks every
// millisecond), the widgets alive and the peak of the process's memory.
//
// The window cases run twice: on the offscreen platform, and on the real X
// platform (xcb), where every paint and every new native surface is a round
// trip to the X server, as the user's window pays it. The display is
// $DISPLAY, else an Xvfb of the bench's own (-displayfd, -noreset);
// VENDREL_BENCH_OWN_XVFB asks for one of its own even when DISPLAY is set.
//
// Every case runs in a process of its own, so that each peak is its own:
//   build/bench/large_lists_bench                 all cases, each beside its control
//   build/bench/large_lists_bench <case> <count> [offscreen|xcb]  one case:
//       profiles-service, profiles-window, projects-service, projects-window
//       or own-projects-window (offscreen unless xcb is given)

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/app_controller.h"
#include "core/storage/app_paths.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/projects_page.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "platform/system_color_scheme.h"
#include "services/settings/project_store.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "widgets/app_action_button.h"
#include "widgets/empty_panel.h"
#include "widgets/show_more_row.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace vendrel;
using namespace vendrel::bench;

namespace {

QString fake(const QString &role) { return QStringLiteral(VENDREL_FAKES_DIR "/") + role; }

double mib(qint64 kb) { return kb / 1024.0; }

struct Step {
    double ms = 0;
    double gapMs = 0;
    // Resident memory at the step's end.
    double residentMiB = 0;
};

// Runs the work on the event loop, with the gap meter ticking.
template <typename Work>
Step measure(Work work) {
    LoopGapMeter gaps(1);
    QElapsedTimer timer;
    timer.start();
    work();
    return {timer.nsecsElapsed() / 1e6, gaps.longestMs(), mib(statusKb("VmRSS:"))};
}

void printStep(const char *what, const Step &step) {
    std::printf("  %-34s %9.1f ms, longest event-loop gap %7.1f ms, resident %6.1f MiB\n", what, step.ms,
                step.gapMs, step.residentMiB);
}

// The page left at rest for `seconds`, its live refresh running: the
// processor time of this process and of the commands it ran meanwhile.
void printRest(int seconds) {
    const OwnSample before = OwnSample::take();
    pump([] { return false; }, seconds * 1000);
    const OwnSample spent = OwnSample::take() - before;
    std::printf("  %d s at rest on the page: %.0f ms of processor time (%.1f %% of a core), commands run %.0f ms\n",
                seconds, spent.ownMs, spent.ownMs / (seconds * 10.0), spent.reapedMs);
}

void printMemory() {
    std::printf("  memory: peak %.1f MiB, resident at the end %.1f MiB\n", mib(statusKb("VmHWM:")),
                mib(statusKb("VmRSS:")));
}

// `count` valid profiles in the fakes' profile folder, each naming an admin
// port on which nothing listens (tunnels not running, as most are).
void writeProfiles(const QString &control, int count) {
    const QString folder = control + QStringLiteral("/profiles");
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("profile-%1").arg(i, 5, 10, QLatin1Char('0'));
        QFile file(folder + u'/' + name + QStringLiteral(".yaml"));
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("name: %1\ntunnel_id: tun-%2\ncontrol_plane:\n  api_key: env:CONTROL_PLANE_API_KEY\n"
                                  "health:\n  listen_addr: \"127.0.0.1:%3\"\nmcp:\n  server_urls:\n"
                                  "    - name: serena\n      url: \"http://127.0.0.1:%4/mcp\"\n")
                       .arg(name)
                       .arg(i)
                       .arg(1 + i % 1000)
                       .arg(1001 + i % 1000)
                       .toUtf8());
    }
}

// projects.json of `count` projects that give only an id and a name.
void writeProjects(int count) {
    AppPaths paths = AppPaths::current();
    runTask(paths.ensureCreated());
    QByteArray text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i > 0 ? "," : "") + QStringLiteral("{\"Id\":\"p%1\",\"Name\":\"P%1\"}").arg(i).toUtf8();
    }
    text += "]";
    QFile file(paths.projectsFile());
    file.open(QIODevice::WriteOnly);
    file.write(text);
    std::printf("  projects.json: %.0f KB\n", text.size() / 1000.0);
}

int profilesService(int count, const QString &control) {
    writeProfiles(control, count);
    TunnelObserverOptions options;
    options.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> { co_return fake(QStringLiteral("tunnel-client")); };
    TunnelObserverService observer(options);
    int listed = 0;
    const Step first = measure([&] { listed = int(run(observer.discover()).profiles().size()); });
    const Step again = measure([&] { run(observer.discover()); });
    std::printf("%d profiles, through the service: %d listed\n", count, listed);
    printStep("discovery", first);
    printStep("discovery again (a refresh)", again);
    printMemory();
    return listed == count ? 0 : 1;
}

int projectsService(int count) {
    writeProjects(count);
    ProjectStore store(AppPaths::current());
    int loaded = 0;
    const Step load = measure([&] { loaded = int(run(store.load()).size()); });
    std::printf("%d projects, through the service: %d loaded\n", count, loaded);
    printStep("ProjectStore::load", load);
    printMemory();
    return loaded == count ? 0 : 1;
}

// A desktop without a colour scheme of its own: no portal asked.
class PlainScheme final : public SystemColorSchemeSource {
public:
    SystemColorScheme current() const override { return SystemColorScheme::noPreference; }
};

// Whole projects, each with a tunnel-client profile of its own in the
// profile folder (no admin port listening: none is running), none started at
// start-up; stored as the program stores them.
void writeOwnProjects(const QString &control, int count) {
    AppPaths paths = AppPaths::current();
    runTask(paths.ensureCreated());
    writeProfiles(control, count);
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    QList<ProjectProfile> projects;
    projects.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString profile = QStringLiteral("profile-%1").arg(i, 5, 10, QLatin1Char('0'));
        ProjectProfileData d;
        d.id = QStringLiteral("project-%1").arg(i);
        d.name = QStringLiteral("Project %1 of the large list").arg(i);
        d.projectPath = QStringLiteral("/home/bench/work/clients/large-list/projects/project-%1").arg(i);
        d.launchSerenaSeparately = true;
        d.serenaExecutable = fakes + QStringLiteral("/serena");
        d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                                .arg(1001 + i % 1000)
                                .arg(d.projectPath);
        d.serenaMcpUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(1001 + i % 1000);
        d.tunnelExecutable = fakes + QStringLiteral("/tunnel-client");
        d.tunnelProfile = profile;
        d.workingDirectory = d.projectPath;
        d.autoStart = false;
        projects.append(ProjectProfile(d));
    }
    ProjectStore store(paths);
    runTask(store.save(projects));
    std::printf("  projects.json: %.0f KB\n", QFileInfo(paths.projectsFile()).size() / 1000.0);
}

// The shell's page once it is the section's and `ready` holds for it.
template <typename Page, typename Ready>
Page *openPage(ManagerShell &shell, ShellSection section, Ready ready) {
    shell.select(section);
    pump([&] { return shell.section() == section && qobject_cast<Page *>(shell.page()) != nullptr; }, 600000);
    auto *page = qobject_cast<Page *>(shell.page());
    pump([&] { return page != nullptr && ready(page); }, 600000);
    pump([] { return false; }, 500);
    return page;
}

int inWindow(const char *what, ShellSection section, int count) {
    auto secrets = std::make_shared<MemorySecureStore>();
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    PlainScheme scheme;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;
    // Before the event loop runs, as main() builds the window before it
    // starts the loop: no event can wait on it yet.
    const Step building = measure([&] {
        controller = std::make_unique<AppController>(nullptr, std::move(options));
        window = std::make_unique<MainWindow>(new VendrelApp(controller.get(), &scheme));
        controller->setUiMode(true, false, false);
        runTask(controller->initialize());
        window->resize(1280, 860);
        window->show();
    });
    ManagerShell &shell = *static_cast<VendrelApp *>(window->centralWidget())->shell();
    // The window opens on the Overview, which shows the start-up's status
    // as it comes, until the start-up has settled.
    const Step opening = measure([&] {
        pump([&] { return controller->startupSettled(); }, 600000);
        pump([] { return false; }, 1000);
    });
    const bool onOverview = shell.section() == ShellSection::overview;
    const qsizetype widgetsOnOverview = QApplication::allWidgets().size();
    const qint64 residentOnOverview = statusKb("VmRSS:");
    QString shown;
    QList<std::pair<QString, Step>> steps;
    if (section == ShellSection::projects) {
        ProjectsPage *page = nullptr;
        steps.append({QStringLiteral("then the Projects page"), measure([&] {
                          page = openPage<ProjectsPage>(shell, section, [](ProjectsPage *p) {
                              return !p->cards().isEmpty() || p->showsEmptyPanel();
                          });
                      })});
        // Each press of Show more, as a user scrolls on: 100 … 300 cards.
        for (int press = 2; press <= 6; ++press) {
            const Step step = measure([&] {
                if (page != nullptr && !page->moreRow()->isHidden()) {
                    const qsizetype before = page->cards().size();
                    page->showMoreButton()->click();
                    const qsizetype wanted =
                        std::min<qsizetype>(before + ProjectsPage::kCardsPerPage, page->projectCount());
                    pump([&] { return page->cards().size() >= wanted; }, 600000);
                }
                pump([] { return false; }, 500);
            });
            steps.append({QStringLiteral("Show more (%1 cards)").arg(page != nullptr ? page->cards().size() : 0),
                          step});
        }
        shown = QStringLiteral("%1 cards shown of %2")
                    .arg(page != nullptr ? page->cards().size() : -1)
                    .arg(page != nullptr ? page->projectCount() : -1);
    } else {
        ProfilesPage *page = nullptr;
        steps.append({QStringLiteral("then the Profiles page"), measure([&] {
                          page = openPage<ProfilesPage>(shell, section, [](ProfilesPage *p) {
                              return !p->listRows().isEmpty() || !p->compactCards().isEmpty() ||
                                     p->body()->findChild<EmptyPanel *>() != nullptr;
                          });
                      })});
        // Each press of Show more under the list: 100 … 300 rows.
        for (int press = 2; press <= 6; ++press) {
            const Step step = measure([&] {
                if (page != nullptr && page->moreRow() != nullptr && !page->moreRow()->isHidden()) {
                    const qsizetype before = page->listRows().size();
                    page->moreRow()->button()->click();
                    const qsizetype wanted = std::min<qsizetype>(before + ProfilesPage::kProfilesPerPage,
                                                                 controller->snapshot()->profiles().size());
                    pump([&] { return page->listRows().size() >= wanted; }, 600000);
                }
                pump([] { return false; }, 500);
            });
            steps.append({QStringLiteral("Show more (%1 rows)").arg(page != nullptr ? page->listRows().size() : 0),
                          step});
        }
        shown = QStringLiteral("%1 rows shown").arg(page != nullptr ? page->listRows().size() : -1);
    }
    steps.append({QStringLiteral("a refresh"), measure([&] {
                      runTask(controller->refreshRuntime(true));
                      pump([] { return false; }, 500);
                  })});
    const QString status = controller->statusMessage();
    std::printf("%d %s, in the real window: %s, status (%lld characters): %.300s\n", count, what, qPrintable(shown),
                static_cast<long long>(status.size()), qPrintable(status.left(300)));
    printStep("building the window (no loop yet)", building);
    printStep(onOverview ? "start-up on the Overview" : "start-up (not on the Overview)", opening);
    for (const auto &[name, step] : steps) {
        printStep(qPrintable(name), step);
    }
    if (section == ShellSection::profiles) {
        // VENDREL_BENCH_REST_SECONDS lengthens the rest, past the auto-restart's
        // first retries of the listed profiles (about 40 s after start-up).
        const int rest = qEnvironmentVariableIntValue("VENDREL_BENCH_REST_SECONDS");
        printRest(rest > 0 ? rest : 30);
    }
    std::printf("  widgets alive: %lld on the Overview, %lld at the end; resident %.1f MiB on the Overview\n",
                static_cast<long long>(widgetsOnOverview), static_cast<long long>(QApplication::allWidgets().size()),
                mib(residentOnOverview));
    printMemory();
    window->hide();
    runTask(controller->shutdown());
    window.reset();
    controller.reset();
    return 0;
}

int runCase(const QString &name, int count) {
    QTemporaryDir data;
    QTemporaryDir control;
    useFakePeers(data.path(), control.path());
    qunsetenv("USERPROFILE");
    if (name == QStringLiteral("profiles-service")) {
        return profilesService(count, control.path());
    }
    if (name == QStringLiteral("projects-service")) {
        return projectsService(count);
    }
    if (name == QStringLiteral("profiles-window")) {
        writeProfiles(control.path(), count);
        return inWindow("profiles", ShellSection::profiles, count);
    }
    if (name == QStringLiteral("projects-window")) {
        writeProjects(count);
        return inWindow("small projects", ShellSection::projects, count);
    }
    if (name == QStringLiteral("own-projects-window")) {
        writeOwnProjects(control.path(), count);
        return inWindow("projects with a profile of their own", ShellSection::projects, count);
    }
    std::fprintf(stderr, "unknown case %s\n", qPrintable(name));
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3) {
        const QByteArray platform = argc >= 4 ? QByteArray(argv[3]) : QByteArray("offscreen");
        qputenv("QT_QPA_PLATFORM", platform);
        QApplication app(argc, argv);
        std::printf("[%s] ", platform.constData());
        return runCase(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]).toInt());
    }
    QCoreApplication app(argc, argv);
    QProcess display;
    const bool onX = ensureDisplay(display);
    if (!onX) {
        std::printf("no X display (set DISPLAY or install xvfb): the window cases run offscreen only\n");
    }
    const struct {
        const char *name;
        int count;
    } cases[] = {
        {"profiles-service", 1000},    {"profiles-service", 5000},      {"projects-service", 1000},
        {"projects-service", 20000},   {"profiles-window", 0},          {"profiles-window", 1000},
        {"profiles-window", 0},        {"profiles-window", 5000},       {"projects-window", 1000},
        {"projects-window", 20000},    {"own-projects-window", 0},      {"own-projects-window", 1000},
        {"own-projects-window", 0},    {"own-projects-window", 5000},
    };
    int failures = 0;
    for (const char *platform : {"offscreen", "xcb"}) {
        if (QByteArray(platform) == "xcb" && !onX) {
            continue;
        }
        std::printf("=== platform %s%s\n", platform,
                    QByteArray(platform) == "xcb" ? qPrintable(QStringLiteral(" (DISPLAY ") + qEnvironmentVariable("DISPLAY") + u')')
                                                  : "");
        std::fflush(stdout);
        for (const auto &c : cases) {
            const bool inWindow = QByteArray(c.name).endsWith("-window");
            if (!inWindow && QByteArray(platform) == "xcb") {
                continue; // no window: the platform changes nothing
            }
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QString::fromLatin1(c.name), QString::number(c.count), QString::fromLatin1(platform)});
            child.waitForFinished(-1);
            failures += child.exitCode() != 0 ? 1 : 0;
            std::fflush(stdout);
        }
    }
    endDisplay(display);
    return failures == 0 ? 0 : 1;
}
