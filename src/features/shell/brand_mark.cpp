#include "features/shell/brand_mark.h"

#include "ui_foundation/app_theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

namespace vendrel {

namespace {

// assets/app_icon.png beside the program, or beside one of its two parent
// folders (the test and screenshot programs live below the build folder).
QString appIconPath() {
    QDir dir(QCoreApplication::applicationDirPath());
    for (int up = 0; up < 3; ++up) {
        const QString path = dir.filePath(QStringLiteral("assets/app_icon.png"));
        if (QFileInfo::exists(path)) {
            return path;
        }
        if (!dir.cdUp()) {
            break;
        }
    }
    return {};
}

} // namespace

BrandMark::BrandMark(QWidget *parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    static const QPixmap icon = [] {
        const QString path = appIconPath();
        return path.isEmpty() ? QPixmap() : QPixmap(path);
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
