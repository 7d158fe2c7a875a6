#pragma once

#include <QList>
#include <QString>

namespace vendrel {

// The destinations of the navigation rail, in rail order.
enum class ShellSection { overview, projects, profiles, activity, setup };

struct ShellSectionInfo {
    ShellSection section;
    char16_t icon;         // unselected
    char16_t selectedIcon; // selected
    QString labelKey;      // localisation key of the label
    QString name;          // stable name (object names, screenshot files)
};

const QList<ShellSectionInfo> &shellSections();
const ShellSectionInfo &shellSectionInfo(ShellSection section);

} // namespace vendrel
