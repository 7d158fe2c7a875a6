/*
 * Shows a section's title above an empty panel with the same title. The constructor creates the
 * labels without text and _retranslate fills them; a language change runs it again, so the wording
 * is set in one place. The section's name also gives the page its object name.
 */
#include "features/shell/placeholder_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/empty_panel.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

PlaceholderPage::PlaceholderPage(ShellSection section, AppController *controller, QWidget *parent)
    : QWidget(parent), _section(section), _controller(controller) {
    setObjectName(QStringLiteral("page-") + shellSectionInfo(section).name);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    _title = plainLabel(QString(), this);
    _title->setFont(AppTheme::font(TextStyle::headline));
    layout->addWidget(_title);
    _panel = new EmptyPanel(shellSectionInfo(section).selectedIcon, QString(), QString(), this);
    layout->addWidget(_panel, 1);
    _retranslate();
}

void PlaceholderPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void PlaceholderPage::_retranslate() {
    // Looked up anew from the stored section, since the translated title itself isn't kept.
    const QString title = localizedText(this, shellSectionInfo(_section).labelKey);
    _title->setText(title);
    _panel->titleLabel()->setText(title);
    _panel->detailLabel()->setText(localizedText(this, QStringLiteral("mcpRuntimeConsole")));
}

} // namespace vendrel
