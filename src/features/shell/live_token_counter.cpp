/*
 * Draws a tile whose number runs towards the latest total instead of jumping. setTokens records
 * the target and starts a periodic timer; _tick turns the clock time since the start into a
 * fraction, and _show writes the eased value to the label. The timer's existence is the animation
 * state, so it is dropped as soon as the target is reached or motion is off.
 */
#include "features/shell/live_token_counter.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "utils/token_usage_formatter.h"
#include "widgets/elided_label.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vendrel {

LiveTokenCounter::LiveTokenCounter(std::shared_ptr<Clock> clock, QWidget *parent)
    : QFrame(parent), _clock(std::move(clock)) {
    setObjectName(QStringLiteral("liveTokenCounter"));
    setFixedSize(kWidth, 40);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    row->addWidget(new IconLabel(icons::dot, 10, theme_color::primary(), this));
    row->addWidget(new IconLabel(icons::dataUsage, 18, theme_color::primary(), this));
    _caption = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), this);
    row->addWidget(_caption, 1);
    _number = plainLabel(QString(), this);
    QFont font = AppTheme::font(TextStyle::titleSmall);
    font.setBold(true);
    _number->setFont(font);
    _number->setObjectName(QStringLiteral("liveTokenCounterNumber"));
    row->addWidget(_number);
    _show(0);
    _retranslate();
}

// Half-way through a run from 0 to 1000, t is 0.5, eased is 1 - 0.125 = 0.875 and the result is
// 875. Both ends are converted to double before the subtraction, so distant values can't overflow
// the integer type.
std::int64_t LiveTokenCounter::interpolate(std::int64_t from, std::int64_t to, double fraction) {
    const double t = std::clamp(fraction, 0.0, 1.0);
    const double eased = 1.0 - std::pow(1.0 - t, 3.0);
    const double value = static_cast<double>(from) + (static_cast<double>(to) - static_cast<double>(from)) * eased;
    return static_cast<std::int64_t>(std::llround(value));
}

void LiveTokenCounter::setTokens(std::int64_t tokens) {
    // _target starts at 0, so _hasValue is what lets a first total of 0 through.
    if (_hasValue && tokens == _target) {
        return;
    }
    const bool first = !_hasValue;
    _hasValue = true;
    _target = tokens;
    if (first || !motionEnabled()) {
        _timer.reset();
        _show(tokens);
        return;
    }
    // A total that arrives mid-run starts a fresh 500 ms from the number on screen, so the display
    // doesn't jump back; the running timer is kept.
    _from = _shown;
    _startedMs = _clock->monotonicMs();
    if (!_timer) {
        _timer = ClockTimer::periodic(_clock, std::chrono::milliseconds(kFrameMs), [this] { _tick(); },
                                      QStringLiteral("token counter"));
    }
}

void LiveTokenCounter::_tick() {
    const qint64 elapsed = _clock->monotonicMs() - _startedMs;
    const double fraction = static_cast<double>(elapsed) / kAnimationMs;
    // A late tick, say at 620 ms, gives 1.24 and ends the run. The target itself is shown, not an
    // interpolated value that passed through double.
    if (fraction >= 1.0) {
        _show(_target);
        _timer.reset();
        return;
    }
    _show(interpolate(_from, _target, fraction));
}

void LiveTokenCounter::_show(std::int64_t value) {
    _shown = value;
    _number->setText(formatEstimatedTokens(value));
}

void LiveTokenCounter::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.cardBorder, 1));
    painter.setBrush(theme.surfaceContainerHigh);
    // The half-pixel inset keeps the 1 px outline within the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

QString LiveTokenCounter::shownText() const { return _number->text(); }

void LiveTokenCounter::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QFrame::changeEvent(event);
}

void LiveTokenCounter::_retranslate() {
    _caption->setText(localizedText(this, QStringLiteral("totalEstimatedTokens")));
    setPlainToolTip(this, localizedText(this, QStringLiteral("estimatedTokensDetail")));
}

} // namespace vendrel
