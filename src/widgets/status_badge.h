#pragma once

#include <QFont>

#include "ui_foundation/app_theme.h"

#include <QWidget>

#include <optional>

class QPainter;

namespace vendrel {

// A pill with fully rounded ends holding a small icon and a short bold label.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    struct Colors {
        QColor foreground;              // icon and label
        QColor background;
        std::optional<QColor> border;   // 1 px, none without a colour of its own
    };

    StatusBadge(const QString &label, char16_t icon, bool positive = false,
                std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);

    // The badge's colours on a theme: a given colour tints the pill (18 %
    // fill when positive, 12 % otherwise) and draws its border at 42 %;
    // without one, a positive badge is tertiary-container and a neutral one
    // surface-container-highest, both borderless.
    static Colors colors(const AppTheme &theme, bool positive, const std::optional<QColor> &color);

    // Another label, icon or colour; repaints and resizes only for a change.
    void setStatus(const QString &label, char16_t icon, bool positive, std::optional<QColor> color);

    QString label() const { return _label; }
    char16_t icon() const { return _icon; }
    bool positive() const { return _positive; }
    const std::optional<QColor> &color() const { return _color; }
    Colors currentColors() const { return colors(AppTheme::current(), _positive, _color); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Polished without the style sheet's caches (self_painted_view.h).
    bool event(QEvent *event) override;
    // The measures of a one-line badge.
    static constexpr int kHeight = 26;
    static constexpr int kIconSize = 15;
    static constexpr int kPadding = 10;
    static constexpr int kGap = 6;

    void paintEvent(QPaintEvent *event) override;
    // Paints the pill with the given corner radius and the icon at its start,
    // centred on the height; gives the rectangle left for the text.
    QRect paintPillAndIcon(QPainter &painter, qreal radius) const;

private:
    // The font the view measures and paints with; a style sheet never changes it.
    QFont _font;
    QString _label;
    char16_t _icon;
    bool _positive;
    std::optional<QColor> _color;
};

} // namespace vendrel
