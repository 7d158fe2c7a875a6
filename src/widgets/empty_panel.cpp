#include "widgets/empty_panel.h"

#include "ui_foundation/app_theme.h"
#include "widgets/icon_label.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

EmptyPanel::EmptyPanel(char16_t icon, const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent) {
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *column = new QWidget(this);
    column->setMaximumWidth(kMaximumWidth);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 24, 16, 24);
    layout->setSpacing(8);
    _icon = new IconLabel(icon, 48, [](const AppTheme &t) { return withAlpha(t.onSurfaceVariant, 0.7); }, column);
    _title = plainLabel(title, column);
    _title->setFont(AppTheme::font(TextStyle::title));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    _detail = plainLabel(detail, column);
    _detail->setProperty("vendrelMuted", true);
    _detail->setAlignment(Qt::AlignCenter);
    _detail->setWordWrap(true);
    layout->addWidget(_icon, 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    layout->addWidget(_title);
    layout->addWidget(_detail);
    // As wide as the space allows up to the maximum (a layout centres an
    // item held back by its maximum width): the texts wrap at that width, not
    // at the narrow guess of a word-wrapped label.
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(column, 1, Qt::AlignVCenter);
}

} // namespace vendrel
