#pragma once

#include "core/storage/app_paths.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// Finds the executables of tunnel-client, uv, Serena and plain commands.
// Every call looks at the environment and the file system afresh, so a tool
// installed or removed a moment ago is seen at once. A candidate counts only
// when it is a regular file that we may execute.
class ExecutableResolver {
public:
    // executableDirectory: the folder of the running program, whose
    // tunnel-client copy comes first; empty means the real one.
    explicit ExecutableResolver(AppPaths paths = AppPaths::current(), QString executableDirectory = {});

    // Beside the program, then <data>/bin, <home>/.local/bin,
    // $LOCALAPPDATA/Vendrel/bin, then PATH.
    QCoro::Task<std::optional<QString>> resolveTunnelClient() const;
    // <home>/.local/bin, then PATH without any folder inside hermes/bin.
    QCoro::Task<std::optional<QString>> resolveUv() const;
    // <home>/.local/bin, then PATH.
    QCoro::Task<std::optional<QString>> resolveSerena() const;
    // PATH only.
    QCoro::Task<std::optional<QString>> resolveCommand(QString name) const;

    // The platform's file name of an executable: "uv" here, "uv.exe" on Windows.
    static QString executableFileName(const QString &baseName);

    // The ordered candidates behind each resolution (for diagnostics and tests).
    QStringList tunnelClientCandidates() const;
    static QStringList uvCandidates();
    static QStringList serenaCandidates();
    static QStringList commandCandidates(const QString &name);

private:
    static std::optional<QString> _firstExisting(const QStringList &candidates);
    static QStringList _pathCandidates(const QString &fileName);

    AppPaths _paths;
    QString _executableDirectory;
};

} // namespace vendrel
