#include "features/shell/page_factory.h"

#include "features/projects/projects_page.h"
#include "features/shell/placeholder_page.h"

namespace vendrel {

QWidget *createShellPage(ShellSection section, AppController *controller, QWidget *parent) {
    switch (section) {
    case ShellSection::overview: return new PlaceholderPage(section, controller, parent);
    case ShellSection::projects: return new ProjectsPage(controller, parent);
    case ShellSection::profiles: return new PlaceholderPage(section, controller, parent);
    case ShellSection::activity: return new PlaceholderPage(section, controller, parent);
    case ShellSection::setup: return new PlaceholderPage(section, controller, parent);
    }
    return new PlaceholderPage(section, controller, parent);
}

} // namespace vendrel

namespace vendrel {

QCoro::Task<void> openRequiredToolsDialog(QWidget *context, AppController *controller) {
    // The required tools dialog plugs in here.
    (void)context;
    (void)controller;
    co_return;
}

} // namespace vendrel
