// A managed tunnel the supervisor retries in back-off (its profile names a
// key the tunnel cannot read), on its project's card, on the Profiles page,
// on the Activity page's tab and on the Overview, which all say the same; and the Activity console after 10 MiB landed
// in the Serena log at once, its note counting the lines it left out.
// English, the default size, both themes.
#include "screenshot_fixture.h"

#include "features/activity/activity_page.h"
#include "features/activity/activity_profile_tab.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/projects_page.h"
#include "features/shell/manager_shell.h"
#include "services/serena/serena_log_index.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <chrono>

namespace vendrel::shots {

namespace {

using namespace std::chrono_literals;

const QString kRetry = QStringLiteral("next restart in ");

// The Serena log written last: the running project's, whose Serena answers
// tool calls all along.
QString newestSerenaLog() {
    QString newest;
    QDateTime newestTime;
    QDirIterator logs(SerenaLogIndex::defaultLogRoot().value_or(QString()), {QStringLiteral("mcp_*.txt")},
                      QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        const QDateTime modified = QFileInfo(path).lastModified();
        if (newest.isEmpty() || modified > newestTime) {
            newest = path;
            newestTime = modified;
        }
    }
    return newest;
}

struct BackOffState {
    ProjectProfile project;
    qint64 nextFloodLine = 0;
};

} // namespace

void backOffAndConsoleShots(ScreenshotFixture &fixture, const Variant &variant) {
    if (variant.language != AppLanguage::english || variant.size != QSize(1320, 820)) {
        return;
    }
    AppController &controller = fixture.controller();
    VendrelApp &root = fixture.root();

    std::shared_ptr<void> &kept = fixture.pageState(QStringLiteral("back-off-and-console"));
    if (!kept) {
        const QString profile = QStringLiteral("shot-orders-") + QString::number(QCoreApplication::applicationPid());
        const int serenaPort = test::freeLoopbackPort();
        const QString path = fixture.peers().writeProfile(
            profile, test::freeLoopbackPort(), QStringLiteral("tunnel_orders"),
            QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort));
        QString yaml = QString::fromUtf8(test::readAll(path));
        yaml.replace(QStringLiteral("api_key: env:CONTROL_PLANE_API_KEY"),
                     QStringLiteral("api_key: file:") + fixture.projectsFolder() + QStringLiteral("/orders-key"));
        fixture.peers().writeProfile(profile, yaml);
        auto state = std::make_shared<BackOffState>();
        state->project = fixture.makeProject(QStringLiteral("shot-orders"), QStringLiteral("Orders service"),
                                             serenaPort, profile, false, true);
        test::runTask(controller.saveProject(state->project));
        kept = state;
    }
    auto *state = static_cast<BackOffState *>(kept.get());
    const auto inBackOff = [&] { return controller.runtimeFor(state->project).lastMessage().startsWith(kRetry); };
    if (!inBackOff()) {
        if (controller.runtimeFor(state->project).hasActiveProcess()) {
            test::runTask(controller.stopProject(state->project));
        }
        test::runTask(controller.startProject(state->project));
        test::waitUntil(
            [&] {
                test::runTask(controller.refreshRuntime());
                return inBackOff();
            },
            60000ms);
    }
    if (!inBackOff()) {
        std::fprintf(stderr, "the orders project is not in back-off: %s\n",
                     qPrintable(controller.runtimeFor(state->project).lastMessage()));
        ++fixture.failures;
    }

    // Its card and its profile, each as the user opens it.
    root.shell()->select(ShellSection::projects);
    auto *projects = static_cast<ProjectsPage *>(root.shell()->page());
    fixture.settle();
    projects->scrollArea()->verticalScrollBar()->setValue(projects->scrollArea()->verticalScrollBar()->maximum());
    fixture.save(QStringLiteral("truth-back-off-card"), variant);
    root.shell()->select(ShellSection::profiles);
    auto *profiles = static_cast<ProfilesPage *>(root.shell()->page());
    profiles->selectProfile(state->project.tunnelProfile());
    test::pumpEvents(600ms);
    fixture.save(QStringLiteral("truth-back-off-profile"), variant);
    // Its tab on the Activity page and its row on the Overview say the same.
    root.shell()->select(ShellSection::activity);
    auto *backOffActivity = static_cast<ActivityPage *>(root.shell()->page());
    if (ActivityProfileTab *tab = backOffActivity->tabFor(state->project.tunnelProfile());
        tab != nullptr && backOffActivity->selectedProfileName() != state->project.tunnelProfile()) {
        QTest::mouseClick(tab, Qt::LeftButton);
    }
    test::pumpEvents(600ms);
    fixture.save(QStringLiteral("truth-back-off-activity"), variant);
    root.shell()->select(ShellSection::overview);
    auto *overview = static_cast<OverviewPage *>(root.shell()->page());
    fixture.settle();
    // Down to the presence card.
    overview->scrollArea()->verticalScrollBar()->setValue(overview->scrollArea()->verticalScrollBar()->maximum());
    test::pumpEvents(300ms);
    fixture.save(QStringLiteral("truth-back-off-overview"), variant);

    // The Activity console of the running project, then 10 MiB of a tool's
    // output in its log at once.
    const std::optional<ProjectProfile> running = projectById(controller, ScreenshotFixture::runningProjectId());
    const QString log = newestSerenaLog();
    if (!running || log.isEmpty()) {
        std::fprintf(stderr, "no running project or Serena log to follow\n");
        ++fixture.failures;
        return;
    }
    root.shell()->select(ShellSection::activity);
    auto *activity = static_cast<ActivityPage *>(root.shell()->page());
    if (ActivityProfileTab *tab = activity->tabFor(running->tunnelProfile());
        tab != nullptr && activity->selectedProfileName() != running->tunnelProfile()) {
        QTest::mouseClick(tab, Qt::LeftButton);
    }
    test::waitUntil([&] { return activity->tailPrimed() && !activity->consoleText().isEmpty(); }, 30000ms);
    QByteArray flood;
    flood.reserve(10 * 1024 * 1024 + 256);
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    while (flood.size() < 10 * 1024 * 1024) {
        flood += QStringLiteral("INFO  %1 [SerenaAgentExecutor] serena.tools.tools_base:task:214 - Result: line %2 "
                                "of the test report\n")
                     .arg(stamp)
                     .arg(state->nextFloodLine++)
                     .toUtf8();
    }
    const QString last = QStringLiteral("line %1 of the test report").arg(state->nextFloodLine - 1);
    QFile file(log);
    if (!file.open(QIODevice::Append) || file.write(flood) != flood.size()) {
        std::fprintf(stderr, "could not append to %s\n", qPrintable(log));
        ++fixture.failures;
        return;
    }
    file.close();
    test::waitUntil([&] { return activity->consoleText().contains(last); }, 30000ms);
    test::pumpEvents(300ms);
    fixture.save(QStringLiteral("truth-console-skipped-lines"), variant);
}

} // namespace vendrel::shots
