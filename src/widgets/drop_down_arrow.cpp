/*
 * Lays a small painted child widget over the right end of a combo box. The child watches its box
 * through an event filter, moving when the box is resized or shown and repainting when it is
 * enabled or disabled.
 */
#include "widgets/drop_down_arrow.h"

#include "ui_foundation/app_theme.h"
#include "widgets/drop_down_accessible.h"
#include "widgets/material_icons.h"

#include <QComboBox>
#include <QEvent>
#include <QPainter>

namespace vendrel {

namespace {

constexpr int kGlyphSize = 20;
// The style sheet's drop-down area, and the gap to the box's border.
constexpr int kAreaWidth = 24;
constexpr int kRightGap = 6;

class DropDownArrow : public QWidget {
public:
    explicit DropDownArrow(QComboBox *box) : QWidget(box), _box(box) {
        setObjectName(QStringLiteral("dropDownArrow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        box->installEventFilter(this);
        _place();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == _box && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
            _place();
        } else if (watched == _box && event->type() == QEvent::EnabledChange) {
            update();
        }
        // Returning false passes the event on, so the box still handles it.
        return false;
    }

    void paintEvent(QPaintEvent *) override {
        const AppTheme &theme = AppTheme::current();
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(_box->isEnabled() ? theme.onSurfaceVariant : withAlpha(theme.onSurface, 0.38));
        painter.setFont(materialIconFont(kGlyphSize));
        painter.drawText(rect(), Qt::AlignCenter, glyphText(icons::expandMore));
    }

private:
    void _place() {
        // Centres the glyph in the drop-down area: in a box 200 wide and 36 high, left is 200 - 6
        // - 24 + 2 = 172 and top is 8.
        const int left = _box->width() - kRightGap - kAreaWidth + (kAreaWidth - kGlyphSize) / 2;
        setGeometry(left, (_box->height() - kGlyphSize) / 2, kGlyphSize, kGlyphSize);
        raise();
    }

    QComboBox *_box;
};

} // namespace

void addDropDownArrow(QComboBox *box) {
    DropDownAccessible::install();
    // The object name marks a box that already has its arrow, so a repeated call adds no second
    // one. The box owns the new arrow as its parent.
    if (box->findChild<QWidget *>(QStringLiteral("dropDownArrow"), Qt::FindDirectChildrenOnly) == nullptr) {
        new DropDownArrow(box);
    }
}

} // namespace vendrel
