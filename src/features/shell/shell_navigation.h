#pragma once

#include "features/shell/shell_section.h"

#include <QAbstractButton>
#include <QFont>
#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;

namespace vendrel {

class IconLabel;
class PlatformBadge;

// One destination of the rail: its icon, and its label beside it when the
// rail is extended (a tooltip otherwise).
class ShellDestination : public QAbstractButton {
    Q_OBJECT
public:
    ShellDestination(const ShellSectionInfo &info, QWidget *parent = nullptr);

    ShellSection section() const { return _info.section; }
    void setExtended(bool extended);
    bool isExtended() const { return _extended; }
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    void setLabel(const QString &label);
    QString label() const { return _label; }
    char16_t displayedIcon() const { return _selected ? _info.selectedIcon : _info.icon; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    ShellSectionInfo _info;
    QFont _font;
    QString _label;
    bool _extended = true;
    bool _selected = false;
    bool _hovered = false;
};

// The navigation rail: the brand at the top, the five destinations, and the
// platform badge at the bottom. Extended (labels, 230 px) on a wide shell,
// compact (icons, 72 px) otherwise.
class ShellNavigation : public QWidget {
    Q_OBJECT
public:
    static constexpr int kExtendedWidth = 230;
    static constexpr int kCompactWidth = 72;

    ShellNavigation(std::function<void(ShellSection)> onSelect, QWidget *parent = nullptr);

    void setExtended(bool extended);
    bool isExtended() const { return _extended; }
    void setSelected(ShellSection section);
    ShellSection selected() const { return _selected; }
    ShellDestination *destination(ShellSection section) const;
    // The badge with the platform text (extended) and the icon that carries
    // it as a tooltip (compact).
    PlatformBadge *platformBadge() const { return _badge; }
    IconLabel *platformIcon() const { return _badgeIcon; }
    QWidget *extendedBrand() const { return _brandExtended; }
    QWidget *compactBrand() const { return _brandCompact; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _retranslate();
    void _applyExtended();

    std::function<void(ShellSection)> _onSelect;
    bool _extended = true;
    ShellSection _selected = ShellSection::overview;
    QWidget *_brandExtended;
    QWidget *_brandCompact;
    QLabel *_brandSubtitle;
    QList<ShellDestination *> _destinations;
    QWidget *_badgeHolder;
    PlatformBadge *_badge = nullptr;
    IconLabel *_badgeIcon;
};

} // namespace vendrel
