#include "features/shell/shell_status_bar.h"

#include "ui_foundation/app_theme.h"
#include "controllers/app_controller.h"
#include "widgets/elided_label.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vendrel {

namespace {

// The most of the status the tooltip holds: more than any status of several
// sentences takes, while a longer one (outside text in an error) is cut
// there, as a tooltip lays out all it is given.
constexpr qsizetype kToolTipCharacters = 2000;

QString toolTipOf(const QString &status) {
    if (status.size() <= kToolTipCharacters) {
        return status;
    }
    qsizetype end = kToolTipCharacters;
    if (status.at(end - 1).isHighSurrogate()) {
        --end;
    }
    return status.left(end) + QStringLiteral("…");
}

} // namespace

ShellStatusBar::ShellStatusBar(AppController *controller, QWidget *parent)
    : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("shellStatusBar"));
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(18, 0, 18, 0);
    row->setSpacing(8);
    _icon = new IconLabel(icons::info, 16, theme_color::muted(), this);
    row->addWidget(_icon);
    _message = new ElidedLabel(QString(), TextStyle::caption, theme_color::muted(), this);
    _message->setObjectName(QStringLiteral("statusMessage"));
    row->addWidget(_message, 1);
    _version = new ElidedLabel(QString(), TextStyle::caption, theme_color::muted(), this);
    row->addWidget(_version);
    sync();
}

void ShellStatusBar::sync() {
    _icon->setGlyph(_controller->busy() ? icons::circlingArrows : icons::info);
    const QString status = _controller->statusMessage();
    if (status != _message->text()) {
        _message->setText(status);
        // The line is cut at the bar's end; the tooltip holds the rest.
        setPlainToolTip(_message, toolTipOf(status));
    }
    _version->setText(QStringLiteral("v") + _controller->version());
}

void ShellStatusBar::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.fillRect(rect(), theme.surfaceContainerLow);
    painter.fillRect(QRect(0, 0, width(), 1), theme.divider);
}

} // namespace vendrel
