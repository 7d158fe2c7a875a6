#include "app/app_entry_controller.h"
#include "app/entry_routine.h"
#include "app/main_window.h"
#include "app/startup_mark.h"
#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/command_process_host.h"
#include "platform/startup_registration.h"
#include "platform/termination_signals.h"
#include "services/updates/velopack_update_service.h"

#include <QApplication>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[]) {
    // Run again as the watcher of a command that only reads, this program
    // is that and nothing else.
    vendrel::CommandProcessHost::watchIfAsked(argc, argv);

    // The update library finishes an install or update step it started us
    // for before anything else happens; without the library this does
    // nothing.
    vendrel::VelopackUpdateService::bootstrap(QFileInfo(vendrel::runningExecutablePath()).absolutePath() +
                                              QLatin1Char('/') + vendrel::VelopackUpdateService::libraryFileName());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vendrel"));
    QApplication::setApplicationVersion(QStringLiteral(VENDREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    vendrel::EntryOptions options;
    // Tests and benchmarks run instances beside a real one with a lock of
    // their own: in a folder of their own, or on a port of their own over
    // loopback TCP.
    const QString instanceFolder = vendrel::nonBlankEnvironment("VENDREL_INSTANCE_DIR");
    if (!instanceFolder.isEmpty()) {
        options.lock.folder = instanceFolder;
    }
    bool portGiven = false;
    const int port = qEnvironmentVariableIntValue("VENDREL_INSTANCE_PORT", &portGiven);
    if (portGiven && port > 0 && port < 65536) {
        options.lock.channel = vendrel::SingleInstanceService::Channel::loopbackTcp;
        options.lock.port = static_cast<quint16>(port);
    }
    vendrel::AppEntryController *made = nullptr;
    options.makeController = [&made](vendrel::DesktopLifecycleService &desktop) {
        auto controller = std::make_unique<vendrel::AppEntryController>(desktop);
        made = controller.get();
        return controller;
    };
    // Start-up measurements end the program through its orderly exit.
    vendrel::EntryRoutine *running = nullptr;
    options.windowBuilt = [&running, &made](vendrel::MainWindow &window, bool startsHidden) {
        vendrel::AppController *controller = made != nullptr ? &made->controller() : nullptr;
        const auto whenSettled = [controller](std::function<void()> settled) {
            if (controller == nullptr || controller->startupSettled()) {
                settled();
                return;
            }
            QObject::connect(controller, &vendrel::AppController::startupSettledChanged, controller,
                             std::move(settled), Qt::SingleShotConnection);
        };
        vendrel::armStartupMark(&window, startsHidden, [&running] {
            if (running != nullptr && running->desktop() != nullptr) {
                vendrel::fireAndForget(running->desktop()->exitApplication(), QStringLiteral("start-up mark"));
            }
        }, whenSettled);
    };
    // The services and the controller live until the event loop has
    // returned: the entry routine, which owns them, is destroyed after it.
    vendrel::EntryRoutine entry(std::move(options));
    running = &entry;
    // A later launch only asks the running instance to show its window and
    // ends here, before anything is built.
    if (!QCoro::waitFor(entry.acquireLock())) {
        if (!entry.lockRefusal().isEmpty()) {
            std::fprintf(stderr, "%s\n", entry.lockRefusal().toLocal8Bit().constData());
            return 1;
        }
        return 0;
    }
    // A logout, kill or Ctrl+C ends the program the way the tray's exit does;
    // a second one ends it at once.
    vendrel::TerminationSignals termination;
    QObject::connect(&termination, &vendrel::TerminationSignals::requested, [&entry](int) {
        if (entry.desktop() != nullptr) {
            vendrel::fireAndForget(entry.desktop()->exitApplication(), QStringLiteral("termination request"));
        } else {
            QCoreApplication::quit();
        }
    });
    vendrel::fireAndForget(entry.start(QApplication::arguments().mid(1)), QStringLiteral("start-up"));
    return QApplication::exec();
}
