#include "app/entry_routine.h"
#include "app/main_window.h"
#include "app/placeholder_window.h"
#include "app/startup_mark.h"
#include "core/background_task.h"

#include <QApplication>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

// Stands in for the application controller until it takes its place: the
// placeholder view, nothing to start or stop.
class PlaceholderController final : public vendrel::EntryController {
public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<void> shutdown() override { co_return; }
    void setWindowVisible(bool) override {}
    QWidget *createRootView() override { return new vendrel::PlaceholderWindow(); }
};

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vendrel"));
    QApplication::setApplicationVersion(QStringLiteral(VENDREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    vendrel::EntryOptions options;
    // Tests and benchmarks run instances beside a real one on a port of
    // their own.
    bool portGiven = false;
    const int port = qEnvironmentVariableIntValue("VENDREL_INSTANCE_PORT", &portGiven);
    if (portGiven && port > 0 && port < 65536) {
        options.lock.port = static_cast<quint16>(port);
    }
    options.makeController = [](vendrel::DesktopLifecycleService &) {
        return std::make_unique<PlaceholderController>();
    };
    // Start-up measurements end the program through its orderly exit.
    vendrel::EntryRoutine *running = nullptr;
    options.windowBuilt = [&running](vendrel::MainWindow &window, bool startsHidden) {
        vendrel::armStartupMark(&window, startsHidden, [&running] {
            if (running != nullptr && running->desktop() != nullptr) {
                vendrel::fireAndForget(running->desktop()->exitApplication(), QStringLiteral("start-up mark"));
            }
        });
    };
    vendrel::EntryRoutine entry(std::move(options));
    running = &entry;
    // A later launch only asks the running instance to show its window and
    // ends here, before anything is built.
    if (!QCoro::waitFor(entry.acquireLock())) {
        return 0;
    }
    vendrel::fireAndForget(entry.start(QApplication::arguments().mid(1)), QStringLiteral("start-up"));
    return QApplication::exec();
}
