/*
 * Draws one selectable profile tab: an icon, the name, a status line and a last-activity line
 * inside a rounded box painted by the widget itself. The setters store the profile, the selection
 * and the stream state, then push them into the child labels through _refresh and _refreshStream.
 * The box takes its look from _selectedness, which _animateTo moves between 0 and 1 and paintEvent
 * reads. Stream state is stored for an unselected tab too, but shown only on the selected one. A
 * click merely reports the profile's name through the callback; the look changes when setSelected
 * is called.
 */
#include "features/activity/activity_profile_tab.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "utils/console_stream_pacing.h"
#include "widgets/elided_label.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_inline.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vendrel {

namespace {
// Blends each channel linearly, alpha included: t = 0 gives from, t = 1 gives to, and alpha 0.0 to
// 0.12 at t = 0.5 gives 0.06. Keep t within 0 to 1, so that the channels stay in the range setRgbF
// accepts.
QColor mix(const QColor &from, const QColor &to, double t) {
    const auto lerp = [t](float a, float b) { return a + (b - a) * float(t); };
    QColor result;
    result.setRgbF(lerp(from.redF(), to.redF()), lerp(from.greenF(), to.greenF()), lerp(from.blueF(), to.blueF()),
                   lerp(from.alphaF(), to.alphaF()));
    return result;
}
} // namespace

// The labels start empty and get their text from setProfile. _lines is kept as a member because
// setProfile adds the last-activity widget to it later.
ActivityProfileTab::ActivityProfileTab(std::shared_ptr<Clock> clock, std::function<void(const QString &)> onTap,
                                       QWidget *parent)
    : QWidget(parent), _clock(std::move(clock)), _onTap(std::move(onTap)) {
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(10);
    _icon = new IconLabel(icons::dot, 18, theme_color::muted(), this);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    _lines = new QVBoxLayout();
    _lines->setContentsMargins(0, 0, 0, 0);
    _lines->setSpacing(1);
    _name = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::text(), this);
    _status = new ElidedLabel(QString(), TextStyle::caption, theme_color::muted(), this);
    _status->setWeight(QFont::DemiBold);
    _lines->addWidget(_name);
    _lines->addWidget(_status);
    row->addLayout(_lines, 1);
}

char16_t ActivityProfileTab::iconForPresence(TunnelPresenceState state) {
    switch (state) {
    case TunnelPresenceState::checking: return icons::moreHoriz;
    case TunnelPresenceState::ready: return icons::checkCircle;
    case TunnelPresenceState::connected: return icons::cable;
    case TunnelPresenceState::aiActive: return icons::sparkles;
    case TunnelPresenceState::starting: return icons::playArrow;
    case TunnelPresenceState::reconnecting: return icons::circlingArrows;
    case TunnelPresenceState::attention: return icons::error;
    case TunnelPresenceState::offline: return icons::powerOff;
    }
    // Reached only by a value outside the cases above. Without a default label, a compiler can
    // still warn when a new enumerator has no icon.
    return icons::dot;
}

// Catching up counts only while streaming; a state with catchingUp set but streaming unset leaves
// the bare presence label.
QString ActivityProfileTab::statusLine(const QObject *context, const QString &presenceLabel, StreamState state) {
    QString line = presenceLabel;
    if (state.streaming && state.catchingUp) {
        line += QStringLiteral(" · ") + localizedText(context, QStringLiteral("tabCatchingUp"),
                                                      {{QStringLiteral("count"), compactConsoleBacklog(state.backlog)}});
    } else if (state.streaming) {
        line += QStringLiteral(" · ") + localizedText(context, QStringLiteral("tabStreaming"));
    }
    return line;
}

// The last-activity widget is replaced only on the first call or when its time differs, so other
// profile updates leave it alone. The comparison must come before _profile is overwritten, or it
// would find no change.
void ActivityProfileTab::setProfile(const TunnelProfile &profile, std::optional<ProfileShownPresence> shown) {
    const bool activityChanged = !_lastActivity || profile.lastAiActivityAt() != _profile.lastAiActivityAt();
    _profile = profile;
    _shown = std::move(shown);
    if (activityChanged) {
        delete _lastActivity;
        _lastActivity = new ProfileLastActivityInline(profile.lastAiActivityAt(), _clock, this);
        _lines->addWidget(_lastActivity);
    }
    _refresh();
}

void ActivityProfileTab::setSelected(bool selected) {
    if (selected == _selected) {
        return;
    }
    _selected = selected;
    _animateTo(selected ? 1.0 : 0.0);
    _refresh();
}

void ActivityProfileTab::setStreamState(StreamState state) {
    // The backlog changes at every tick of a stream; the tab shows it only
    // while catching up, and then only as its short count.
    const auto shown = [](const StreamState &s) {
        // Backlogs are compared by their short text, so two counts that read the same cause no
        // label update.
        return std::make_tuple(s.streaming, s.streaming && s.catchingUp,
                               s.streaming && s.catchingUp ? compactConsoleBacklog(s.backlog) : QString());
    };
    const bool changed = shown(state) != shown(_stream);
    // Stored even when nothing is redrawn, so that a later setSelected(true) shows the latest
    // state.
    _stream = state;
    if (changed && _selected) {
        _refreshStream();
    }
}

QString ActivityProfileTab::statusText() const { return _status->text(); }

char16_t ActivityProfileTab::iconGlyph() const { return _icon->glyph(); }

void ActivityProfileTab::_refresh() {
    _refreshStream();
    _name->setText(_profile.name());
    _name->setWeight(_selected ? QFont::Bold : QFont::Medium);
    update();
}

// A presence given to setProfile wins over the profile's own. Labels and painting both ask here,
// which keeps their colours in agreement.
TunnelPresenceState ActivityProfileTab::_presence() const { return _shown ? _shown->state : _profile.presenceState(); }

void ActivityProfileTab::_refreshStream() {
    const TunnelPresenceState presence = _presence();
    const bool streaming = _selected && _stream.streaming;
    // Captures presence by value, so the colour function holds no reference to a local of this
    // call.
    const ThemeColor presenceColor = [presence](const AppTheme &t) { return presenceStatusColor(t, presence); };
    _icon->setGlyph(streaming ? icons::equalizer : iconForPresence(presence));
    _icon->setColor(streaming ? theme_color::primary() : presenceColor);
    _status->setText(statusLine(this, _shown ? _shown->label : localizedPresenceStatus(this, _profile),
                                _selected ? _stream : StreamState{}));
    _status->setColor(streaming ? theme_color::primary() : presenceColor);
}

// Without motion, or while hidden, the value jumps to its target; a running animation is stopped
// first, as its next step would overwrite that value.
void ActivityProfileTab::_animateTo(double selectedness) {
    if (!motionEnabled() || !isVisible()) {
        if (_animation) {
            _animation->stop();
        }
        _selectedness = selectedness;
        update();
        return;
    }
    if (!_animation) {
        _animation = new QVariantAnimation(this);
        _animation->setDuration(kAnimationMs);
        _animation->setEasingCurve(QEasingCurve::OutCubic);
        connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            _selectedness = value.toDouble();
            update();
        });
    }
    // start() does nothing on a running animation, hence the stop. Starting from the current value
    // avoids a jump: a tab deselected at 0.6 runs from 0.6 to 0.
    _animation->stop();
    _animation->setStartValue(_selectedness);
    _animation->setEndValue(selectedness);
    _animation->start();
}

void ActivityProfileTab::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    const QColor presence = presenceStatusColor(theme, _presence());
    const QColor fill = mix(withAlpha(presence, 0.0), withAlpha(presence, 0.12), _selectedness);
    const QColor outline = mix(withAlpha(theme.outlineVariant, 0.72), withAlpha(presence, 0.72), _selectedness);
    const double width = 1.0 + 0.4 * _selectedness;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half the pen, since a stroke is centred on its path: at full selection the pen is
    // 1.4 wide and the inset 0.7, which keeps the outline inside the widget.
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    painter.fillPath(path, fill);
    painter.setPen(QPen(outline, width));
    painter.drawPath(path);
}

// Acts on release inside the tab, so dragging off before letting go cancels the click. A tab
// already selected reports nothing.
void ActivityProfileTab::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && !_selected && _onTap) {
        _onTap(_profile.name());
    }
    QWidget::mouseReleaseEvent(event);
}

// The box colours are looked up at paint time, so a repaint is enough to bring them up to date.
void ActivityProfileTab::changeEvent(QEvent *event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
    }
    QWidget::changeEvent(event);
}

} // namespace vendrel
