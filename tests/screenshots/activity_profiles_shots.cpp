// The Activity and Profiles pages over the prepared profiles while their
// consoles stream: the running one AI-active with Serena tool calls and
// tunnel events, the discovered one ready with older activity, the failed
// one in attention, the stopped one offline. Then the profile dialogs:
// configuration, the YAML editor (and a refused save with its reason) and
// the doctor's output.
#include "screenshot_fixture.h"
#include "support/app_controller_test_access.h"

#include "ui_foundation/localized_text.h"
#include "features/activity/activity_page.h"
#include "features/activity/activity_profile_tab.h"
#include "features/profiles/compact_profile_card.h"
#include "features/profiles/profiles_page.h"
#include "features/shell/manager_shell.h"
#include "widgets/app_action_button.h"
#include "widgets/overlay_host.h"
#include "widgets/profile_dialogs.h"
#include "widgets/toast.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>

#include <cstdio>
#include <QPlainTextEdit>

#include <vector>

namespace vendrel::shots {

namespace {

using namespace std::chrono_literals;

QString runningProfileName() { return QStringLiteral("shot-api-") + QString::number(QCoreApplication::applicationPid()); }

std::optional<TunnelProfile> profileNamed(AppController &controller, const QString &name) {
    if (!controller.snapshot()) {
        return std::nullopt;
    }
    for (const TunnelProfile &profile : controller.snapshot()->profiles()) {
        if (profile.name() == name) {
            return profile;
        }
    }
    return std::nullopt;
}

// One tunnel event as tunnel-client's /api/logs gives it, secondsAgo before now.
Json tunnelEvent(int seq, int secondsAgo, const char *level, const char *message, Json attrs) {
    return Json{{"seq", seq},
                {"time", QDateTime::currentDateTimeUtc().addSecs(-secondsAgo).toString(Qt::ISODateWithMs).toStdString()},
                {"level", level},
                {"message", message},
                {"attrs", std::move(attrs)}};
}

void scriptTunnelEvents(test::FakePeers &peers, const QString &profile, const Json &events) {
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("run"),
                 Json{{"endpoints", {{"/api/logs", {{"body", Json{{"events", events}}.dump()}}}}}}, profile);
}

// The tunnels tell of fresh work: the running profile forwarded commands
// seconds ago (AI-active), the discovered one some minutes ago.
void scriptActivity(ScreenshotFixture &fixture) {
    scriptTunnelEvents(
        fixture.peers(), runningProfileName(),
        Json::array({tunnelEvent(118, 95, "INFO", "control plane poll succeeded", {{"component", "commands"}}),
                     tunnelEvent(119, 40, "INFO", "dispatcher forwarded command to MCP server",
                                 {{"component", "dispatcher"}, {"rpc_request_id", "openai-mcp-discover"},
                                  {"method", "tools/list"}}),
                     tunnelEvent(120, 12, "INFO", "dispatcher forwarded command to MCP server",
                                 {{"component", "dispatcher"}, {"rpc_request_id", "call-7f3a"},
                                  {"method", "tools/call"}, {"tool", "find_symbol"}}),
                     tunnelEvent(121, 3, "WARN", "response upload retried",
                                 {{"component", "dispatcher"}, {"attempt", 2}, {"status", 502}})}));
    scriptTunnelEvents(
        fixture.peers(), fixture.discoveredProfileName(),
        Json::array({tunnelEvent(31, 900, "INFO", "dispatcher forwarded command to MCP server",
                                 {{"component", "dispatcher"}, {"rpc_request_id", "call-0c11"},
                                  {"method", "tools/call"}}),
                     tunnelEvent(32, 600, "INFO", "control plane poll succeeded", {{"component", "commands"}})}));
}

// Runs the event loop for a while (the consoles' timers run on real time).
void pump(ScreenshotFixture &fixture, std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    fixture.settle();
}

void click(QWidget *widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, centre, widget->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

void activityPageShots(ScreenshotFixture &fixture, const Variant &variant) {
    VendrelApp &root = fixture.root();
    root.shell()->select(ShellSection::activity);
    auto *page = qobject_cast<ActivityPage *>(root.shell()->page());
    if (!page) {
        ++fixture.failures;
        return;
    }
    fixture.settle();
    if (ActivityProfileTab *tab = page->tabFor(runningProfileName()); tab && !tab->isSelected()) {
        click(tab);
    }
    // Prime, the first chunk and some streaming.
    pump(fixture, 1500ms);
    fixture.save(QStringLiteral("activity"), variant);
    // The tab's widest status: its console catching up with thousands of
    // queued lines (the page sets it again at its next stream tick).
    if (ActivityProfileTab *tab = page->tabFor(runningProfileName())) {
        tab->setStreamState({true, true, 12000});
        fixture.save(QStringLiteral("activity-catching-up"), variant);
    }

    // A stopped profile that only has tunnel events (the fallback note).
    const QString stopped = QStringLiteral("shot-docs-") + QString::number(QCoreApplication::applicationPid());
    if (ActivityProfileTab *tab = page->tabFor(stopped)) {
        click(tab);
        pump(fixture, 400ms);
        fixture.save(QStringLiteral("activity-stopped"), variant);
    }

    // A search that matches two, then one that matches nothing.
    page->searchField()->setText(QStringLiteral("shot-d"));
    fixture.save(QStringLiteral("activity-search"), variant);
    page->searchField()->setText(QStringLiteral("  nothing-here "));
    fixture.save(QStringLiteral("activity-search-none"), variant);
    page->searchField()->clear();
    // Back to the running profile, so that the next opening starts there.
    if (ActivityProfileTab *tab = page->tabFor(runningProfileName())) {
        click(tab);
    }
    fixture.settle();
}

void profilesPageShots(ScreenshotFixture &fixture, const Variant &variant) {
    VendrelApp &root = fixture.root();
    root.shell()->select(ShellSection::profiles);
    auto *page = qobject_cast<ProfilesPage *>(root.shell()->page());
    if (!page) {
        ++fixture.failures;
        return;
    }
    fixture.settle();
    page->selectProfile(runningProfileName());
    pump(fixture, 1500ms);
    // The wide list and detail at the default size, the compact cards at
    // the minimum size.
    fixture.save(page->isWide() ? QStringLiteral("profiles-wide") : QStringLiteral("profiles-compact"), variant);
    if (!page->isWide()) {
        for (CompactProfileCard *card : page->findChildren<CompactProfileCard *>()) {
            if (card->profileName() == runningProfileName()) {
                card->setExpanded(true);
            }
        }
        fixture.save(QStringLiteral("profiles-compact-expanded"), variant);
    } else {
        const QString failed = QStringLiteral("shot-billing-") + QString::number(QCoreApplication::applicationPid());
        page->selectProfile(failed);
        pump(fixture, 300ms);
        fixture.save(QStringLiteral("profiles-wide-attention"), variant);
        page->selectProfile(runningProfileName());
        fixture.settle();
    }

    // A listed profile no project manages, started by the program on its
    // own: its card says why it runs.
    if (const std::optional<TunnelProfile> kept = profileNamed(fixture.controller(), fixture.discoveredProfileName())) {
        AppControllerTestAccess(fixture.controller()).setKeptRunningUnasked(kept->path());
        page->selectProfile(kept->name());
        pump(fixture, 300ms);
        if (!page->isWide()) {
            for (CompactProfileCard *card : page->findChildren<CompactProfileCard *>()) {
                card->setExpanded(card->profileName() == kept->name());
            }
        }
        fixture.save(QStringLiteral("profiles-kept-running"), variant);
        page->selectProfile(runningProfileName());
        fixture.settle();
    }

    const std::optional<TunnelProfile> profile = profileNamed(fixture.controller(), runningProfileName());
    OverlayHost *host = root.overlayHost();
    if (profile) {
        std::vector<QCoro::Task<void>> open;
        open.push_back(showProfileConfigDialog(page, &fixture.controller(), *profile));
        fixture.save(QStringLiteral("profiles-config"), variant);
        host->dismissTop();
        fixture.settle();

        open.push_back(showProfileYamlDialog(page, &fixture.controller(), *profile));
        fixture.save(QStringLiteral("profiles-yaml"), variant);
        // A save the controller refuses: the dialog stays and says why.
        if (auto *dialog = root.findChild<OverlayDialog *>(QStringLiteral("profileYamlDialog"))) {
            if (auto *editor = dialog->findChild<QPlainTextEdit *>(QStringLiteral("yamlEditor"))) {
                editor->setPlainText(QStringLiteral("   \n"));
            }
            if (auto *save = dialog->findChild<AppActionButton *>(QStringLiteral("saveButton"))) {
                click(save);
            }
        }
        pump(fixture, 400ms);
        fixture.save(QStringLiteral("profiles-yaml-refused"), variant);
        if (Toast *toast = Toast::of(page)) {
            toast->hide(); // not into the next shots
        }
        // The edited text makes the dialog ask before it goes: discard it.
        fixture.dismissTopDiscarding();

        const QString report = test::runTask(fixture.controller().doctorProfile(*profile));
        open.push_back(showOutputDialog(
            page, report, localizedText(page, QStringLiteral("doctorProfile"), {{QStringLiteral("profile"), profile->name()}})));
        fixture.save(QStringLiteral("profiles-doctor"), variant);
        host->dismissTop();
        fixture.settle();
    } else {
        ++fixture.failures;
    }
}

// The tunnels' activity is scripted once, before the first shot of
// either page; then the controller is given time to see it (Serena's log
// folder is searched again only every half minute).
void prepareActivity(ScreenshotFixture &fixture) {
    static bool scripted = false;
    if (scripted) {
        return;
    }
    scripted = true;
    scriptActivity(fixture);
    AppController &controller = fixture.controller();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 45000) {
        test::runTask(controller.refreshRuntime());
        const std::optional<TunnelProfile> running = profileNamed(controller, runningProfileName());
        const std::optional<TunnelProfile> discovered = profileNamed(controller, fixture.discoveredProfileName());
        if (running && running->isAiActive() && discovered && discovered->lastAiActivityAt() &&
            test::runTask(controller.primeProfileDetailedTail(*running))) {
            break;
        }
        pump(fixture, 1000ms);
    }
    if (waited.elapsed() >= 45000) {
        std::fprintf(stderr, "warning: the profiles' activity did not show\n");
    }
    fixture.settle();
}

} // namespace

void activityShots(ScreenshotFixture &fixture, const Variant &variant) {
    prepareActivity(fixture);
    activityPageShots(fixture, variant);
    fixture.root().shell()->select(ShellSection::overview);
}

void profilesShots(ScreenshotFixture &fixture, const Variant &variant) {
    prepareActivity(fixture);
    profilesPageShots(fixture, variant);
    fixture.root().shell()->select(ShellSection::overview);
}

} // namespace vendrel::shots
