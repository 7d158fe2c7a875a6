/*
 * Builds a bare window holding one centred label and places it mid-screen, and separately scans
 * the argument list for the switch that asks for a background start.
 */
#include "app/placeholder_window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace vendrel {

PlaceholderWindow::PlaceholderWindow(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Vendrel"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kDefaultWidth, kDefaultHeight);
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("Vendrel"), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(font.pointSize() * 2);
    label->setFont(font);
    layout->addWidget(label);
    // Comes after the resize because the centring works from the current size.
    centreOnScreen();
}

void PlaceholderWindow::centreOnScreen() {
    QScreen *screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect available = screen->availableGeometry();
    // The size leaves out the window manager's frame. With 1320 x 820 on a free area of 1920 x
    // 1040 at the origin, the centre is (959, 519) and the window moves to (300, 110).
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(available.center());
    move(frame.topLeft());
}

bool startsInBackground(const QStringList &arguments) {
    for (const QString &argument : arguments) {
        if (argument.compare(QStringLiteral("--background"), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace vendrel
