/*
 * Prepares the texts a Windows process launch needs, without starting anything. Quoting is left to
 * the shared command-line helpers. The environment block comes from a case-insensitive map filled
 * in two passes, current environment first and overlay second, and the map's order becomes the
 * block's order.
 */
#include "platform/windows_hidden_process_launcher.h"

#include "platform/command_line.h"
#include "platform/environment_entries.h"

#include <QProcessEnvironment>

#include <map>

namespace vendrel {

namespace {

// Orders keys by their lower-cased form, code unit by code unit.
struct CaseInsensitiveLess {
    // Keys that differ only in case are equivalent here, so the map holds one entry for "Path" and
    // "PATH".
    bool operator()(const QString &a, const QString &b) const { return a.toLower() < b.toLower(); }
};

} // namespace

QString WindowsHiddenProcessLauncher::_quoteWindowsArgument(const QString &text) {
    return quoteCommandLineArgument(text);
}

QString WindowsHiddenProcessLauncher::_buildCommandLine(const QString &executable, const QStringList &arguments) {
    return joinCommandLine(QStringList{executable} + arguments);
}

std::optional<QString> WindowsHiddenProcessLauncher::_buildEnvironmentBlock(const EnvironmentEntries &environment,
                                                                            const EnvironmentEntries &current) {
    if (environment.isEmpty()) {
        return std::nullopt;
    }
    // The stored key is the first spelling seen; a later equal key changes
    // only the value.
    std::map<QString, std::pair<QString, QString>, CaseInsensitiveLess> merged;
    // try_emplace leaves an existing entry alone, so only its value is replaced: Path=A with
    // PATH=B laid over it ends as Path=B.
    auto lay = [&merged](const QString &key, const QString &value) {
        auto [it, inserted] = merged.try_emplace(key, key, value);
        if (!inserted) {
            it->second.second = value;
        }
    };
    for (const auto &[key, value] : current) {
        lay(key, value);
    }
    for (const auto &[key, value] : environment) {
        // An '=' in the key would shift the split between name and value, and a NUL would end the
        // entry early.
        if (isExpressibleEnvironmentEntry(key, value)) {
            lay(key, value);
        }
    }
    QString block;
    for (const auto &[lowered, entry] : merged) {
        block += entry.first + u'=' + entry.second + QChar(u'\0');
    }
    // An empty entry marks the end of the block: a=1 and B=2 give a=1 NUL B=2 NUL NUL.
    block += QChar(u'\0');
    return block;
}

std::optional<QString> WindowsHiddenProcessLauncher::_buildEnvironmentBlock(const EnvironmentEntries &environment) {
    EnvironmentEntries current;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys()) {
        current.append({key, system.value(key)});
    }
    return _buildEnvironmentBlock(environment, current);
}

QString WindowsHiddenProcessLauncher::_createProcessFailure(unsigned long errorCode) {
    return QStringLiteral("CreateProcessW failed with Windows error %1.").arg(errorCode);
}

} // namespace vendrel
