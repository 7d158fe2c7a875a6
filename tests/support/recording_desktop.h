/*
 * Replaces the desktop window, tray and notification server with in-memory doubles that a test can
 * read and steer. Calls from the code under test land in public fields, such as the ordered list
 * of the window's calls or counters. Events go the other way: the test calls a gesture such as
 * userCloses or press, which runs the matching callback of the stored listener if one is set. The
 * fail flags make the tray icon or the notifier throw, for testing the fallback paths.
 */
#pragma once

#include "platform/notification_backend.h"
#include "platform/desktop_window.h"
#include "platform/system_tray.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vendrel::test {

// A window that records what it is told and lets the test raise its events.
class RecordingDesktopWindow final : public DesktopWindow {
public:
    void setListener(Listener listener) override { listener_ = std::move(listener); }
    QCoro::Task<void> prepare() override {
        calls.push_back(QStringLiteral("prepare"));
        co_return;
    }
    void showWindow() override {
        calls.push_back(QStringLiteral("show"));
        visible = true;
    }
    void hideWindow() override {
        calls.push_back(QStringLiteral("hide"));
        visible = false;
    }
    // Minimizing a hidden window makes it count as visible too, so hide followed by minimize
    // leaves both flags true. Unlike userMinimizes, it does not tell the listener.
    void minimize() override {
        calls.push_back(QStringLiteral("minimize"));
        visible = true;
        minimized = true;
    }
    bool isMinimized() const override { return minimized; }
    void restore() override {
        calls.push_back(QStringLiteral("restore"));
        minimized = false;
    }
    void focus() override { calls.push_back(QStringLiteral("focus")); }
    void setCloseGuard(bool on) override {
        calls.push_back(on ? QStringLiteral("guard on") : QStringLiteral("guard off"));
        closeGuard = on;
    }
    void closeWindow() override {
        calls.push_back(QStringLiteral("close"));
        // A close with the guard on is only a request, as the real window has it.
        if (closeGuard) {
            // With the guard on, the window stays open until the listener's owner lifts the guard
            // and closes again. The calls then read "close", "guard off", "close", and only the
            // second close sets closed.
            userCloses();
        } else {
            visible = false;
            closed = true;
        }
    }

    // The user's own gestures.
    void userCloses() {
        // The guard alone decides. With it on and no callback set, the gesture changes nothing.
        // Nothing is added to calls here, so that list holds only what the code under test asked
        // for.
        if (closeGuard) {
            if (listener_.closeRequested) {
                listener_.closeRequested();
            }
        } else {
            visible = false;
            closed = true;
        }
    }
    void userMinimizes() {
        // The state changes before the callback runs, so a listener that asks isMinimized() gets
        // the new answer.
        minimized = true;
        if (listener_.minimized) {
            listener_.minimized();
        }
    }
    void userRestores() {
        minimized = false;
        if (listener_.restored) {
            listener_.restored();
        }
    }
    void userFocuses() {
        if (listener_.focused) {
            listener_.focused();
        }
    }
    // Judged by closeRequested alone; a listener that sets just the other callbacks counts as not
    // listening.
    bool listening() const { return static_cast<bool>(listener_.closeRequested); }

    QStringList calls;
    bool visible = false;
    bool minimized = false;
    bool closeGuard = false;
    bool closed = false;

private:
    Listener listener_;
};

// A tray that records its set-up, menu builds and item changes.
class RecordingSystemTray final : public SystemTray {
public:
    void setListener(Listener listener) override { listener_ = std::move(listener); }
    void setIcon(const QString &imagePath) override {
        // Counted before the throw, so failed attempts show up as well, while iconPath keeps its
        // last good value.
        ++iconAttempts;
        if (failIcon) {
            throw std::runtime_error("no tray here");
        }
        iconPath = imagePath;
    }
    void setMenu(const std::vector<TrayMenuItem> &menuItems) override {
        ++menuBuilds;
        items = menuItems;
        // The tray counts as shown from its menu on; setting an icon does not change this flag.
        shown = true;
    }
    void setItemEnabled(const QString &key, bool enabled) override {
        // Counts calls, not effects: an unknown key or an unchanged state adds one too.
        ++itemChanges;
        for (TrayMenuItem &item : items) {
            if (item.key == key) {
                item.enabled = enabled;
            }
        }
    }
    void setToolTip(const QString &text) override { toolTip = text; }
    void popUpMenu() override { ++popUps; }
    void remove() override {
        // This flag stays set for good, so a later setMenu makes shown and removed both true. The
        // items are kept for the test to read.
        removed = true;
        shown = false;
    }

    void press() {
        if (listener_.iconPressed) {
            listener_.iconPressed();
        }
    }
    // Passes the key on without looking at the items, so a test can also choose a disabled or
    // absent entry.
    void choose(const QString &key) {
        if (listener_.itemChosen) {
            listener_.itemChosen(key);
        }
    }
    bool enabled(const QString &key) const {
        for (const TrayMenuItem &item : items) {
            if (item.key == key) {
                return item.enabled;
            }
        }
        // An absent key reads the same as a disabled item.
        return false;
    }

    bool failIcon = false;
    int iconAttempts = 0;
    QString iconPath;
    QString toolTip;
    std::vector<TrayMenuItem> items;
    int menuBuilds = 0;
    int itemChanges = 0;
    int popUps = 0;
    bool shown = false;
    bool removed = false;

private:
    Listener listener_;
};

// A notifier that records the notices shown and closed.
class RecordingNotificationBackend final : public NotificationBackend {
public:
    struct Notice {
        quint32 id;
        QString title;
        QString body;
        std::chrono::milliseconds expireAfter;
        // Holds the id the caller asked to replace, even when the notice got a new id instead.
        quint32 replacesId = 0;
    };

    QCoro::Task<void> initialize() override {
        ++initializations;
        // The throw happens inside a coroutine, so the caller meets it on awaiting the task.
        if (failInitialize) {
            throw std::runtime_error("no notification server");
        }
        co_return;
    }
    QCoro::Task<quint32> show(QString title, QString body, std::chrono::milliseconds expireAfter,
                              quint32 replacesId) override {
        // A refused notice is not recorded and uses up no id.
        if (failShow) {
            throw std::runtime_error("the notice was refused");
        }
        // A server replaces a notice it still shows and keeps its id.
        const bool replaces = replacesId != 0 && std::find(closed.cbegin(), closed.cend(), replacesId) == closed.cend();
        // Starting from 1, the first notice gets id 1. Showing another with replacesId 1 gives 1
        // again, but after close(1) the same call gives 2. Each of them adds its own entry to
        // shown.
        const quint32 id = replaces ? replacesId : nextId++;
        shown.push_back(Notice{id, title, body, expireAfter, replacesId});
        co_return id;
    }
    QCoro::Task<void> close(quint32 id) override {
        closed.push_back(id);
        co_return;
    }

    bool failInitialize = false;
    bool failShow = false;
    int initializations = 0;
    quint32 nextId = 1;
    std::vector<Notice> shown;
    std::vector<quint32> closed;
};

} // namespace vendrel::test
