/*
 * Builds and paints the shared pieces of the project dialogs. addDialogTitle, addDialogBody and
 * addDialogActions each append to the dialog's one content layout, so a dialog has to call them in
 * the order it wants them shown. The body alone is added with a stretch factor and takes up the
 * spare height. How tall it asks to be comes from DialogScrollArea::sizeHint, which measures the
 * content at the width it is about to get.
 */
#include "features/projects/project_dialog_parts.h"

#include "ui_foundation/app_theme.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"
#include "widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace vendrel {

// The body is resized with the viewport, so wrapped texts reflow to its width and no horizontal
// bar is needed.
DialogScrollArea::DialogScrollArea(QWidget *parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own: Tab goes to its fields, which it scrolls into
    // view as they take the keyboard.
    setFocusPolicy(Qt::NoFocus);
}

// Works out the width first, because wrapped texts need more height the narrower they are. Before
// the dialog is shown, a preferred width of 680 in a wide host with content margins of 24 at each
// side gives 632, unless the content's own hint is wider. Without a content widget the base class
// answers.
QSize DialogScrollArea::sizeHint() const {
    QWidget *content = widget();
    if (content == nullptr) {
        return QScrollArea::sizeHint();
    }
    const QSize hint = content->sizeHint();
    // The content's height at the width it will have: its own once laid out,
    // before that the width the dialog host gives the dialog.
    int width = hint.width();
    if (isVisible() && viewport()->width() > 0) {
        width = viewport()->width();
    } else if (auto *dialog = qobject_cast<OverlayDialog *>(parentWidget())) {
        const QMargins margins = dialog->contentLayout()->contentsMargins();
        int available = dialog->preferredWidth();
        // A narrow host limits the width, but never below 200, so the subtraction cannot turn it
        // negative.
        if (QWidget *host = dialog->parentWidget(); host != nullptr && host->width() > 0) {
            available = std::min(available, std::max(200, host->width() - 2 * OverlayHost::kDialogMargin));
        }
        width = std::max(hint.width(), available - margins.left() - margins.right());
    }
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : hint.height();
    const int frame = 2 * frameWidth();
    // The width asked for stays the content's own hint; the width worked out above serves only to
    // find the height.
    return {hint.width() + frame, std::max(height + frame, _wantedHeight)};
}

void DialogScrollArea::setWantedHeight(int height) {
    // The layout keeps the old size hint until it is told that it changed.
    _wantedHeight = height;
    updateGeometry();
}

namespace {
// sizeHint() and paintEvent() both add up these three: the text starts at 4 + 18 + 10 = 32, and a
// change here moves both together.
constexpr int kBoxSize = 18;
constexpr int kBoxGap = 10;
// Leaves room at the left for the focus ring: 3 outside the box plus half of its 2 wide pen.
constexpr int kBoxInset = 4;
} // namespace

DialogCheckBox::DialogCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
    setFont(AppTheme::font(TextStyle::body));
    setCursor(Qt::PointingHandCursor);
}

QSize DialogCheckBox::sizeHint() const {
    const QFontMetrics metrics(font());
    return {kBoxInset + kBoxSize + kBoxGap + textAdvance(font(), text()) + 2, std::max(kBoxSize + 6, metrics.height() + 4)};
}

// The base class paints nothing here, so a state shows only if it is drawn below: focus, ticked
// and disabled.
void DialogCheckBox::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal fade = isEnabled() ? 1.0 : 0.38;
    const QRectF box(kBoxInset, (height() - kBoxSize) / 2.0, kBoxSize, kBoxSize);
    if (hasFocus()) {
        painter.setPen(QPen(theme.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(-3, -3, 3, 3), 5, 5);
    }
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(isEnabled() ? theme.primary : theme.onSurface, fade));
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(isEnabled() ? theme.onPrimary : theme.surface);
        painter.setFont(materialIconFont(kBoxSize - 2));
        painter.drawText(box, Qt::AlignCenter, glyphText(icons::check));
    } else {
        painter.setPen(QPen(withAlpha(theme.onSurfaceVariant, fade), 2));
        painter.setBrush(Qt::NoBrush);
        // Drawn 1 inside the box, so that the 2 wide pen ends at the same 18 square the ticked box
        // fills.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
    }
    painter.setPen(withAlpha(theme.onSurface, fade));
    painter.setFont(font());
    const int left = kBoxInset + kBoxSize + kBoxGap;
    const QRect textRect(left, 0, width() - left, height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
}

QLabel *addDialogTitle(OverlayDialog *dialog, const QString &title) {
    QLabel *label = plainLabel(title, dialog);
    label->setFont(AppTheme::font(TextStyle::title));
    dialog->contentLayout()->addWidget(label);
    return label;
}

DialogBody addDialogBody(OverlayDialog *dialog, int spacing, int wantedHeight) {
    auto *scroll = new DialogScrollArea(dialog);
    auto *body = new QWidget(scroll);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 10, 0);
    column->setSpacing(spacing);
    // QScrollArea wants the layout in place before it is given the widget, which it then owns.
    scroll->setWidget(body);
    scroll->setWantedHeight(wantedHeight);
    dialog->contentLayout()->addWidget(scroll, 1);
    return {scroll, body, column};
}

// The row comes back without a parent: the caller adds it to a layout, which then owns it. The
// labels belong to the given parent from the start.
QHBoxLayout *switchRow(const QString &label, const QString &detail, ToggleSwitch *toggle, QWidget *parent) {
    auto *row = new QHBoxLayout();
    auto *text = new QVBoxLayout();
    text->setSpacing(2);
    QLabel *title = plainLabel(label, parent);
    title->setWordWrap(true);
    text->addWidget(title);
    if (!detail.isEmpty()) {
        QLabel *second = plainLabel(detail, parent);
        second->setWordWrap(true);
        second->setProperty("vendrelMuted", true);
        second->setFont(AppTheme::font(TextStyle::bodySmall));
        text->addWidget(second);
    }
    row->addLayout(text, 1);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    // The switch shows no text of its own: it is read by its row's.
    toggle->setAccessibleName(label);
    toggle->setAccessibleDescription(detail);
    return row;
}

AppActionButton *addDialogActions(OverlayDialog *dialog, const QString &cancelLabel, AppActionButton *main) {
    auto *actions = new QHBoxLayout();
    // The stretch pushes both buttons to the right, with the main one last.
    actions->addStretch(1);
    auto *cancel = makeCancelButton(dialog, cancelLabel);
    actions->addWidget(cancel);
    actions->addWidget(main);
    dialog->contentLayout()->addLayout(actions);
    return cancel;
}

} // namespace vendrel
