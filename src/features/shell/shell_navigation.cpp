/*
 * Builds the navigation rail in two forms, extended with labels and compact with icons, and paints
 * its entries. A click on an entry is passed to the onSelect callback and doesn't move the
 * highlight by itself; the owner answers by calling setSelected, which does. setExtended switches
 * form by showing and hiding widgets that already exist, so both brand blocks stay alive.
 * _retranslate fills the texts, from the constructor and again on a language change.
 */
#include "features/shell/shell_navigation.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "features/shell/brand_mark.h"
#include "features/shell/platform_badge.h"
#include "features/shell/platform_badge_text.h"
#include "widgets/app_action_button.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/status_badge.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vendrel {

namespace {
constexpr int kDestinationHeight = 44;
constexpr int kIconSize = 22;
} // namespace

ShellDestination::ShellDestination(const ShellSectionInfo &info, QWidget *parent)
    : QAbstractButton(parent), _info(info), _font(AppTheme::font(TextStyle::body)) {
    setObjectName(QStringLiteral("destination-") + info.name);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A compact entry shows no label, so the tooltip carries it; an extended one clears the tooltip.
// The size hint depends on the form too, hence updateGeometry.
void ShellDestination::setExtended(bool extended) {
    _extended = extended;
    setPlainToolTip(this, _extended ? QString() : _label);
    updateGeometry();
    update();
}

void ShellDestination::setSelected(bool selected) {
    _selected = selected;
    QFont font = AppTheme::font(TextStyle::body);
    // sizeHint and paintEvent measure with this same font, so the heavier weight of a selected
    // label is counted in.
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    _font = font;
    update();
}

void ShellDestination::setLabel(const QString &label) {
    _label = label;
    // The label is painted by hand and not set as the button's text, so assistive tools get it
    // from here.
    setAccessibleName(label);
    setPlainToolTip(this, _extended ? QString() : _label);
    updateGeometry();
    update();
}

QSize ShellDestination::sizeHint() const {
    if (!_extended) {
        return {56, kDestinationHeight};
    }
    // Left margin, icon, gap, label, right margin: a label 100 px wide asks for 16 + 22 + 14 + 100
    // + 16 = 168.
    return {16 + kIconSize + 14 + textAdvance(_font, _label) + 16, kDestinationHeight};
}

// Enter (either key) chooses the focused destination, as Space does.
void ShellDestination::keyPressEvent(QKeyEvent *event) {
    // Keys that clickOnEnterKey doesn't take go to the base class, which handles Space.
    if (!clickOnEnterKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void ShellDestination::enterEvent(QEnterEvent *event) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ShellDestination::leaveEvent(QEvent *event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ShellDestination::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Leaves 2.5 px free above and below, so at the full 44 px the pill is 39 px high and
    // neighbours don't touch.
    const QRectF pill = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);
    // Selection wins over hover, and keyboard focus looks the same as hover.
    if (_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.secondaryContainer);
        painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    } else if (_hovered || hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(theme.onSurface, 0.06));
        painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    }
    const QColor color = _selected ? theme.onSecondaryContainer : theme.onSurfaceVariant;
    painter.setPen(color);
    painter.setFont(materialIconFont(kIconSize));
    const int iconLeft = _extended ? 16 : (width() - kIconSize) / 2;
    const QRect iconRect(iconLeft, (height() - kIconSize) / 2, kIconSize, kIconSize);
    painter.drawText(iconRect, Qt::AlignCenter, glyphText(displayedIcon()));
    if (_extended) {
        painter.setFont(_font);
        painter.setPen(_selected ? theme.onSecondaryContainer : theme.onSurface);
        // QRect::right() is the last pixel inside, not the edge: the icon covers 16 to 37, so
        // adding 15 starts the text at 52, 14 px after the icon. Another 12 px stay free at the
        // right.
        const QRect textRect(iconRect.right() + 15, 0, width() - iconRect.right() - 15 - 12, height());
        const QString text = QFontMetrics(_font).elidedText(_label, Qt::ElideRight, textRect.width());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, text);
    }
}

ShellNavigation::ShellNavigation(std::function<void(ShellSection)> onSelect, QWidget *parent)
    : QWidget(parent), _onSelect(std::move(onSelect)) {
    setObjectName(QStringLiteral("shellNavigation"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 18, 12, 16);
    column->setSpacing(4);

    _brandExtended = new QWidget(this);
    auto *brandRow = new QHBoxLayout(_brandExtended);
    brandRow->setContentsMargins(4, 0, 0, 0);
    brandRow->setSpacing(12);
    brandRow->addWidget(new BrandMark(_brandExtended));
    auto *brandText = new QVBoxLayout();
    brandText->setSpacing(0);
    QLabel *name = plainLabel(QStringLiteral("Vendrel"), _brandExtended);
    QFont nameFont = AppTheme::font(TextStyle::title);
    nameFont.setBold(true);
    name->setFont(nameFont);
    _brandSubtitle = plainLabel(QString(), _brandExtended);
    _brandSubtitle->setFont(AppTheme::font(TextStyle::caption));
    _brandSubtitle->setProperty("vendrelMuted", true);
    _brandSubtitle->setWordWrap(true);
    brandText->addWidget(name);
    brandText->addWidget(_brandSubtitle);
    brandRow->addLayout(brandText, 1);
    column->addWidget(_brandExtended);

    _brandCompact = new QWidget(this);
    auto *compactRow = new QHBoxLayout(_brandCompact);
    compactRow->setContentsMargins(0, 0, 0, 0);
    compactRow->addWidget(new BrandMark(_brandCompact), 0, Qt::AlignHCenter);
    column->addWidget(_brandCompact);
    column->addSpacing(22);

    for (const ShellSectionInfo &info : shellSections()) {
        auto *destination = new ShellDestination(info, this);
        // Copied, so that the click handler doesn't refer to the loop's entry.
        const ShellSection section = info.section;
        connect(destination, &QAbstractButton::clicked, this, [this, section] {
            if (_onSelect) {
                _onSelect(section);
            }
        });
        _destinations.append(destination);
        column->addWidget(destination);
    }
    column->addStretch(1);

    _badgeHolder = new QWidget(this);
    auto *badgeRow = new QHBoxLayout(_badgeHolder);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    _badgeIcon = new IconLabel(icons::devices, 22, theme_color::muted(), _badgeHolder);
    badgeRow->addWidget(_badgeIcon, 0, Qt::AlignHCenter);
    column->addWidget(_badgeHolder);

    setSelected(ShellSection::overview);
    _retranslate();
    // Called directly, because setExtended returns early when the form is unchanged and the
    // widgets built above would keep their initial visibility.
    _applyExtended();
}

ShellDestination *ShellNavigation::destination(ShellSection section) const {
    for (ShellDestination *destination : _destinations) {
        if (destination->section() == section) {
            return destination;
        }
    }
    // Callers get null for a section missing from shellSections().
    return nullptr;
}

void ShellNavigation::setExtended(bool extended) {
    // The shell calls this on every resize; without the test each one would lay the rail out
    // again.
    if (extended == _extended) {
        return;
    }
    _extended = extended;
    _applyExtended();
}

void ShellNavigation::_applyExtended() {
    setFixedWidth(_extended ? kExtendedWidth : kCompactWidth);
    // The narrower side margins leave more of the compact rail to the icons; the values here
    // replace those set in the constructor.
    layout()->setContentsMargins(_extended ? 12 : 8, 18, _extended ? 12 : 8, 16);
    _brandExtended->setVisible(_extended);
    _brandCompact->setVisible(!_extended);
    for (ShellDestination *destination : std::as_const(_destinations)) {
        destination->setExtended(_extended);
    }
    if (_badge != nullptr) {
        _badge->setVisible(_extended);
    }
    // The badge and this icon share the holder, and just one of them shows at a time.
    _badgeIcon->setVisible(!_extended);
}

void ShellNavigation::setSelected(ShellSection section) {
    _selected = section;
    for (ShellDestination *destination : std::as_const(_destinations)) {
        destination->setSelected(destination->section() == section);
    }
}

void ShellNavigation::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::current().railBackground);
}

void ShellNavigation::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void ShellNavigation::_retranslate() {
    _brandSubtitle->setText(localizedText(this, QStringLiteral("mcpRuntimeConsole")));
    for (ShellDestination *destination : std::as_const(_destinations)) {
        destination->setLabel(localizedText(this, shellSectionInfo(destination->section()).labelKey));
    }
    const QString badgeText = platformBadgeText(this);
    // The badge paints a fixed label: a new language needs a new badge.
    delete _badge;
    // As wide as the extended rail's content; a longer text takes more lines.
    _badge = new PlatformBadge(badgeText, kExtendedWidth - 24, _badgeHolder);
    _badge->setObjectName(QStringLiteral("platformBadge"));
    setPlainToolTip(_badge, badgeText);
    // Index 0 puts the new badge back in front of the icon. The cast holds because the constructor
    // gives the holder a QHBoxLayout.
    static_cast<QHBoxLayout *>(_badgeHolder->layout())->insertWidget(0, _badge, 0, Qt::AlignLeft);
    // The new badge has to take on the current form, as the language can change while the rail is
    // compact.
    _badge->setVisible(_extended);
    // In the compact rail this tooltip is where the system's name can be read.
    setPlainToolTip(_badgeIcon, badgeText);
}

} // namespace vendrel
