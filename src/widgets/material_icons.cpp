/*
 * Loads the embedded icon font once and turns its glyphs into fonts and icons. Both the font and
 * the icon builder go through the one cached family name.
 */
#include "widgets/material_icons.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

namespace vendrel {

QString materialIconFamily() {
    // The static runs this once, so a failed load is remembered as an empty name and not tried
    // again.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/vendrel/fonts/MaterialIcons-Regular.ttf"));
        if (id < 0) {
            return QString();
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.constFirst();
    }();
    return family;
}

QFont materialIconFont(int pixelSize) {
    QFont font(materialIconFamily());
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QIcon glyphIcon(char16_t glyph, const QColor &color, int size) {
    const qreal ratio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is sized in device pixels: size 18 at ratio 1.5 gives 27 by 27, while painting
    // still uses 0 to 18.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(materialIconFont(size));
    painter.setPen(color);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, glyphText(glyph));
    painter.end();
    return QIcon(pixmap);
}

} // namespace vendrel
