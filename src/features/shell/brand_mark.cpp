/*
 * Paints the rounded brand tile from a pixmap shared between instances, falling back to a drawn
 * letter when the pixmap is null.
 */
#include "features/shell/brand_mark.h"

#include "core/embedded_assets.h"
#include "ui_foundation/app_theme.h"

#include <QPainter>
#include <QPainterPath>

namespace vendrel {

BrandMark::BrandMark(QWidget *parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    // Loaded on first construction rather than at program start, since a QPixmap needs the GUI
    // application to exist. A null result is kept too, so a failed load is not tried again.
    static const QPixmap icon = [] {
        return QPixmap(embedded_assets::applicationIcon());
    }();
    _icon = icon;
}

void BrandMark::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.setClipPath(clip);
    if (!_icon.isNull()) {
        painter.drawPixmap(rect(), _icon);
        return;
    }
    const AppTheme &theme = AppTheme::current();
    painter.fillRect(rect(), theme.primary);
    QFont font = AppTheme::font(TextStyle::title);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(theme.onPrimary);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("V"));
}

} // namespace vendrel
