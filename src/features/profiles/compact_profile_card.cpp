/*
 * Shows one profile as a clickable tile above a body that is visible only while expanded. Clicks
 * on the tile reach the card through an event filter and go through setExpanded(), the same path
 * callers use, which shows or hides the body and reports the change under the profile's name.
 * setProfile() refills the existing child widgets and leaves the expanded state and the actions as
 * they are.
 */
#include "features/profiles/compact_profile_card.h"

#include "ui_foundation/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/safe_text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace vendrel {

CompactProfileCard::CompactProfileCard(const TunnelProfile &profile, const ProfileShownPresence &presence,
                                       std::shared_ptr<Clock> clock, bool expanded,
                                       std::function<void(const QString &, bool)> onExpandedChanged, QWidget *parent)
    : QFrame(parent), _profileName(profile.name()), _expanded(expanded),
      _onExpandedChanged(std::move(onExpandedChanged)) {
    setProperty("vendrelCard", true);
    setAttribute(Qt::WA_StyledBackground);
    setObjectName(QStringLiteral("compactProfileCard"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(10);

    _tile = new QWidget(this);
    _tile->setCursor(Qt::PointingHandCursor);
    _tile->installEventFilter(this);
    auto *row = new QHBoxLayout(_tile);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    _badge = IconBadge::presence(presence.state, 36, 19, _tile);
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    auto *lines = new QVBoxLayout();
    lines->setSpacing(3);
    _name = new ElidedLabel(profile.name(), TextStyle::titleSmall, theme_color::text(), _tile);
    _name->setWeight(QFont::Bold);
    lines->addWidget(_name);
    // A long reason (an attention's error) wraps to a few lines; the
    // tooltip holds it whole.
    _detail = new ElidedLabel(presence.detail, TextStyle::caption, theme_color::muted(), _tile);
    _detail->setObjectName(QStringLiteral("presenceDetail"));
    _detail->setMaximumLines(3);
    setPlainToolTip(_detail, _detail->text());
    lines->addWidget(_detail);
    auto *chipRow = new QHBoxLayout();
    _chip = new ProfileLastActivityChip(profile.lastAiActivityAt(), false, std::move(clock), _tile);
    chipRow->addWidget(_chip);
    chipRow->addStretch(1);
    lines->addLayout(chipRow);
    row->addLayout(lines, 1);
    _chevron = new IconLabel(icons::expandMore, 22, theme_color::muted(), _tile);
    row->addWidget(_chevron, 0, Qt::AlignVCenter);
    column->addWidget(_tile);

    _body = new QWidget(this);
    auto *bodyLayout = new QVBoxLayout(_body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_body);
    // The starting state is applied directly, so building a card does not call the callback.
    _body->setVisible(expanded);
}

QString CompactProfileCard::detailText() const { return _detail->text(); }

void CompactProfileCard::setProfile(const TunnelProfile &profile, const ProfileShownPresence &presence) {
    // setExpanded() reports under this name, so it has to follow the profile.
    _profileName = profile.name();
    _badge->setPresence(presence.state);
    _name->setText(profile.name());
    _detail->setText(presence.detail);
    setPlainToolTip(_detail, _detail->text());
    _chip->setLastActivityAt(profile.lastAiActivityAt());
}

void CompactProfileCard::setActions(QWidget *actions) {
    // The layout makes the body the parent of the actions, so they show, hide and are destroyed
    // with it. A second call adds below the first widget and does not replace it.
    _body->layout()->addWidget(actions);
}

void CompactProfileCard::setExpanded(bool expanded) {
    // Setting the current state again does not reach the callback. On a real change the flag and
    // the body are updated first, so a callback that asks isExpanded() gets the new state.
    if (expanded == _expanded) {
        return;
    }
    _expanded = expanded;
    _body->setVisible(expanded);
    if (_onExpandedChanged) {
        _onExpandedChanged(_profileName, expanded);
    }
}

bool CompactProfileCard::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _tile && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Qt sends the release to the widget that was pressed even when the pointer has left it,
        // so the position check lets the user cancel by dragging off the tile.
        if (mouse->button() == Qt::LeftButton && _tile->rect().contains(mouse->position().toPoint())) {
            setExpanded(!_expanded);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace vendrel
