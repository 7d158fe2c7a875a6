/*
 * Lays out an icon and an elided label in one row and fills their texts in a single function,
 * which the constructor and a language switch both call. The activity is set at construction and
 * does not change afterwards. The clock is read only in that function, so the label does not age
 * between calls.
 */
#include "widgets/profile_last_activity_inline.h"

#include "widgets/elided_label.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QHBoxLayout>

namespace vendrel {

ProfileLastActivityInline::ProfileLastActivityInline(std::optional<QDateTime> lastActivityAt,
                                                     std::shared_ptr<Clock> clock, QWidget *parent)
    : QWidget(parent), _lastActivityAt(std::move(lastActivityAt)), _clock(std::move(clock)) {
    const bool any = _lastActivityAt.has_value();
    // The lambda keeps only whether there was activity and takes the theme as an argument, so it
    // gives the right colour for whichever theme is passed: full strength with activity, 0.6
    // without.
    const ThemeColor color = [any](const AppTheme &t) { return withAlpha(t.onSurfaceVariant, any ? 1.0 : 0.6); };
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    _icon = new IconLabel(icons::clock, 14, color, this);
    _label = new ElidedLabel(QString(), TextStyle::caption, color, this);
    _label->setWeight(QFont::Bold);
    _label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    row->addWidget(_label, 1);
    // Comes last because it writes to _label, which must exist by then.
    _retranslate();
}

void ProfileLastActivityInline::_retranslate() {
    _label->setText(profileLastActivityShortLabel(this, _lastActivityAt, _clock->now()));
    setPlainToolTip(this, profileLastActivityTooltip(this, _lastActivityAt));
}

void ProfileLastActivityInline::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

QString ProfileLastActivityInline::label() const {
    return _label->text();
}

} // namespace vendrel
