#include "features/shell/manager_shell.h"

#include "app/app_theme.h"
#include "app/localized_text.h"
#include "widgets/empty_panel.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

ManagerShell::ManagerShell(QObject *controller, QWidget *parent) : QWidget(parent), _controller(controller) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(6);
    _title = plainLabel(QString(), this);
    _title->setFont(AppTheme::font(TextStyle::headline));
    _subtitle = plainLabel(QString(), this);
    _subtitle->setProperty("vendrelMuted", true);
    layout->addWidget(_title);
    layout->addWidget(_subtitle);
    layout->addWidget(new EmptyPanel(icons::dashboard, QStringLiteral("Vendrel"), QString(), this), 1);
    _retranslate();
}

void ManagerShell::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void ManagerShell::_retranslate() {
    _title->setText(localizedText(this, QStringLiteral("overview")));
    _subtitle->setText(localizedText(this, QStringLiteral("mcpRuntimeConsole")));
}

} // namespace vendrel
