#pragma once

#include <QWidget>

namespace vendrel {

// The bare main window shown until the full interface is in place.
class PlaceholderWindow : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderWindow(QWidget *parent = nullptr);

    static constexpr int kDefaultWidth = 1320;
    static constexpr int kDefaultHeight = 820;
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 620;

    // Centres the window on the screen it will appear on.
    void centreOnScreen();
};

// True when any argument equals "--background", ignoring case.
bool startsInBackground(const QStringList &arguments);

} // namespace vendrel
