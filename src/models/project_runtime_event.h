#pragma once

#include "models/project_profile.h"

#include <QMetaType>
#include <QString>

namespace vendrel {

// One published change of a project's runtime: the project's id and the
// runtime it now has. Immutable.
class ProjectRuntimeEvent {
public:
    ProjectRuntimeEvent() = default;
    ProjectRuntimeEvent(QString projectId, ProjectRuntime runtime)
        : _projectId(std::move(projectId)), _runtime(std::move(runtime)) {}

    const QString &projectId() const { return _projectId; }
    const ProjectRuntime &runtime() const { return _runtime; }

private:
    QString _projectId;
    ProjectRuntime _runtime;
};

} // namespace vendrel

Q_DECLARE_METATYPE(vendrel::ProjectRuntimeEvent)
