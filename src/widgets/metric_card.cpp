/*
 * Builds a tile with an icon beside a column of label, value and caption, and keeps its tooltip in
 * step with what fits. The constructor fixes the width limits and the way each line gives way;
 * every resize then asks the label and the value whether they are cut.
 */
#include "widgets/metric_card.h"

#include "ui_foundation/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/icon_badge.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

MetricCard::MetricCard(char16_t icon, const QString &label, const QString &value, const QString &caption,
                       QWidget *parent)
    : SurfaceCard(nullptr, 16, parent) {
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout();
    row->setSpacing(14);
    row->addWidget(IconBadge::primary(icon, IconBadge::Shape::roundedSquare, 44, 22, this), 0, Qt::AlignVCenter);
    auto *column = new QVBoxLayout();
    column->setSpacing(2);
    _label = new ElidedLabel(label, TextStyle::caption, theme_color::muted(), this);
    _value = new ElidedLabel(value, TextStyle::metric, theme_color::text(), this);
    _value->setShrinkSizes(kValueShrinkSizes);
    for (ElidedLabel *line : {_label, _value}) {
        // Ignored width keeps a long text from widening the card: the line takes the width the
        // column gives it and elides or shrinks within that.
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        column->addWidget(line);
    }
    // A caption longer than the card wraps: the row of cards grows to the
    // tallest, so nothing of it is lost where the page has room.
    _caption = plainLabel(caption, this);
    _caption->setFont(AppTheme::font(TextStyle::caption));
    _caption->setProperty("vendrelMuted", true);
    _caption->setWordWrap(true);
    _caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(_caption);
    row->addLayout(column, 1);
    contentLayout()->addLayout(row);
}

// The caption is left out because it wraps instead of being elided.
bool MetricCard::isCut() const { return _label->isElided() || _value->isElided(); }

// The base class goes first. The tooltip is set on every resize, so a card that grows wide enough
// gets an empty one again.
void MetricCard::resizeEvent(QResizeEvent *event) {
    SurfaceCard::resizeEvent(event);
    // The layout has placed the lines by now.
    setPlainToolTip(this, isCut() ? _label->text() + QLatin1Char('\n') + _value->text() + QLatin1Char('\n') +
                                        _caption->text()
                                  : QString());
}

} // namespace vendrel
