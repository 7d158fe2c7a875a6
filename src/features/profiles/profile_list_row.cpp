/*
 * Shows one profile as a row with a badge, name, presence, last activity and sparkles, on a
 * rounded background that it paints itself. The constructor builds the child widgets and
 * setProfile() updates them in place. A click only reports the profile's name through the
 * callback; the row does not select itself but waits for setProfile() to tell it.
 */
#include "features/profiles/profile_list_row.h"

#include "ui_foundation/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vendrel {

ProfileListRow::ProfileListRow(const TunnelProfile &profile, const ProfileShownPresence &shown, bool selected,
                               std::shared_ptr<Clock> clock, std::function<void(const QString &)> onTap,
                               QWidget *parent)
    : QWidget(parent), _profile(profile), _shown(shown), _selected(selected), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("profileRow"));
    const TunnelPresenceState presence = shown.state;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    _badge = IconBadge::presence(presence, 34, 18, this);
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    auto *lines = new QVBoxLayout();
    lines->setSpacing(3);
    _name = new ElidedLabel(profile.name(), TextStyle::body, theme_color::text(), this);
    _name->setWeight(selected ? QFont::Bold : QFont::DemiBold);
    lines->addWidget(_name);
    // The colour is a function of the theme, with the presence captured by value. A new presence
    // therefore needs a new function, which setProfile() supplies.
    _presence = new ElidedLabel(shown.label, TextStyle::caption,
                                [presence](const AppTheme &t) { return presenceStatusColor(t, presence); }, this);
    _presence->setWeight(QFont::DemiBold);
    lines->addWidget(_presence);
    auto *chipRow = new QHBoxLayout();
    chipRow->setContentsMargins(0, 2, 0, 0);
    _chip = new ProfileLastActivityChip(profile.lastAiActivityAt(), true, std::move(clock), this);
    chipRow->addWidget(_chip);
    chipRow->addStretch(1);
    lines->addLayout(chipRow);
    row->addLayout(lines, 1);
    _sparkles = new IconLabel(icons::sparkles, 18,
                              [presence](const AppTheme &t) { return presenceStatusColor(t, presence); }, this);
    row->addWidget(_sparkles, 0, Qt::AlignVCenter);
    // The sparkles are shown only for a positive presence.
    _sparkles->setVisible(shown.positive);
}

QString ProfileListRow::presenceText() const { return _presence->text(); }

void ProfileListRow::setProfile(const TunnelProfile &profile, const ProfileShownPresence &shown, bool selected) {
    // The old values are read before they are overwritten, since the tests below compare against
    // them.
    const TunnelPresenceState before = _shown.state;
    const bool wasSelected = _selected;
    _profile = profile;
    _shown = shown;
    _selected = selected;
    const TunnelPresenceState presence = shown.state;
    _name->setText(profile.name());
    if (selected != wasSelected) {
        _name->setWeight(selected ? QFont::Bold : QFont::DemiBold);
    }
    _presence->setText(shown.label);
    // Texts are set on each call, but colours and the badge only when the state differs, as they
    // depend on nothing else in the profile.
    if (presence != before) {
        const ThemeColor color = [presence](const AppTheme &t) { return presenceStatusColor(t, presence); };
        _badge->setPresence(presence);
        _presence->setColor(color);
        _sparkles->setColor(color);
    }
    _chip->setLastActivityAt(profile.lastAiActivityAt());
    _sparkles->setVisible(shown.positive);
    // Background and border are painted from the state and the selection, which Qt knows nothing
    // about, so a repaint must be asked for. Changes of text are left to the child widgets.
    if (presence != before || selected != wasSelected) {
        update();
    }
}

void ProfileListRow::paintEvent(QPaintEvent *) {
    const QColor presence = presenceStatusColor(AppTheme::current(), _shown.state);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half pixels put the one pixel border on pixel centres, where it is drawn sharp. A row of
    // 200 by 60 gets a shape of 191 by 53.
    path.addRoundedRect(QRectF(rect()).adjusted(4.5, 3.5, -4.5, -3.5), 10, 10);
    // Selection changes only strength, not hue: the fill goes from 0.035 to 0.12 and the border
    // from 0.18 to 0.72.
    painter.fillPath(path, withAlpha(presence, _selected ? 0.12 : 0.035));
    painter.setPen(QPen(withAlpha(presence, _selected ? 0.72 : 0.18), _selected ? 1.4 : 1.0));
    painter.drawPath(path);
}

void ProfileListRow::mouseReleaseEvent(QMouseEvent *event) {
    // The release must fall inside the row, so a press can be called off by dragging away. An
    // empty callback is allowed.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
        _onTap(_profile.name());
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace vendrel
