#include "services/processes/detached_process_launcher.h"

#include "platform/environment_entries.h"
#include "platform/linux_hidden_process_launcher.h"

namespace vendrel {

namespace {

QString launchErrorText(const QString &executable, const QStringList &arguments, const QString &message) {
    QString command = executable;
    if (!arguments.isEmpty()) {
        command += u' ' + arguments.join(u' ');
    }
    return message + u'\n' + command;
}

} // namespace

ProcessLaunchError::ProcessLaunchError(QString executable, QStringList arguments, QString message)
    : ProcessStartError(launchErrorText(executable, arguments, message)), _executable(std::move(executable)),
      _arguments(std::move(arguments)), _message(std::move(message)) {}

QCoro::Task<qint64> DetachedProcessLauncher::start(QString executable, QStringList arguments,
                                                    EnvironmentOverlay environment, QString workingDirectory) {
    EnvironmentOverlay expressible;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (isExpressibleEnvironmentEntry(it.key(), it.value())) {
            expressible.insert(it.key(), it.value());
        }
    }
    const LinuxHiddenProcessLauncher::Outcome outcome = LinuxHiddenProcessLauncher::start(
        executable, arguments, buildChildEnvironment(expressible, false), workingDirectory);
    if (outcome.pid <= 0) {
        throw ProcessLaunchError(executable, arguments, "Process launch failed: " + outcome.error + ".");
    }
    co_return outcome.pid;
}

} // namespace vendrel
