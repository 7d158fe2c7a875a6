/*
 * Holds the fixed table of rail destinations, in rail order, and finds a destination's entry by
 * its enum value.
 */
#include "features/shell/shell_section.h"

#include "widgets/material_icons.h"

namespace vendrel {

const QList<ShellSectionInfo> &shellSections() {
    // Built on the first call and kept until the program exits, so references to its entries stay
    // valid and callers need no copy.
    static const QList<ShellSectionInfo> sections = {
        {ShellSection::overview, icons::dashboardOutlined, icons::dashboard, QStringLiteral("overview"),
         QStringLiteral("overview")},
        {ShellSection::projects, icons::folder, icons::folder, QStringLiteral("projects"), QStringLiteral("projects")},
        {ShellSection::profiles, icons::hub, icons::hub, QStringLiteral("profiles"), QStringLiteral("profiles")},
        {ShellSection::activity, icons::timeline, icons::timeline, QStringLiteral("activity"),
         QStringLiteral("activity")},
        {ShellSection::setup, icons::settings, icons::settings, QStringLiteral("environment"),
         QStringLiteral("environment")},
    };
    return sections;
}

const ShellSectionInfo &shellSectionInfo(ShellSection section) {
    for (const ShellSectionInfo &info : shellSections()) {
        if (info.section == section) {
            return info;
        }
    }
    // Reached only by a value that has no entry in the table; it gets the first one, overview.
    return shellSections().front();
}

} // namespace vendrel
