#pragma once

#include "core/clock.h"
#include "services/processes/executable_resolver.h"
#include "services/serena/serena_lifecycle_extension_service.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

struct PrepareSerenaProjectOptions {
    // Re-create an existing .serena/project.yml instead of keeping it.
    bool overwriteExisting = false;
};

// A project folder's Serena file `.serena/project.yml`: created by Serena's
// own `project create` and checked by `project health-check`, and its
// `language_servers` list read and rewritten in place.
class SerenaProjectPreparation {
public:
    SerenaProjectPreparation(ExecutableResolver resolver, std::shared_ptr<SerenaLifecycleExtensionService> lifecycle,
                             std::shared_ptr<Clock> clock = nullptr);

    // Makes sure the folder has a Serena project file (after the lifecycle
    // tools are ensured) and runs the health check. One line for the user;
    // it begins with "WARNING: " when the health check failed or timed out.
    // Raises an error whose message is one sentence for the user; when an
    // overwrite fails, the old project file is put back.
    QCoro::Task<QString> prepareSerenaProject(std::optional<QStringList> languages, QString projectName,
                                              QString projectPath, PrepareSerenaProjectOptions options = {});

    // The ids of the folder's `language_servers`; none when the folder or its
    // project file does not exist. Raises when the file cannot be read or is
    // not UTF-8.
    QCoro::Task<std::optional<QStringList>> readSerenaProjectLanguages(QString projectPath);

    // Rewrites `language_servers` with the given ids (none or nothing usable:
    // detected from the folder), keeping a project.yml.bak copy; creates the
    // project file through prepareSerenaProject when there is none. One line
    // for the user.
    QCoro::Task<QString> updateSerenaProjectLanguages(std::optional<QStringList> languages, QString projectName,
                                                      QString projectPath);

    // <folder>/.serena/project.yml
    static QString projectFilePath(const QString &folder);

private:
    ExecutableResolver _resolver;
    std::shared_ptr<SerenaLifecycleExtensionService> _lifecycle;
    std::shared_ptr<Clock> _clock;
};

} // namespace vendrel
