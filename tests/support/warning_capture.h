#pragma once

// Collects the warnings the program logs in one logging category while it
// lives, in place of printing them (every other message is printed as
// before); the handler before it comes back at its end. One at a time.

#include <QMessageLogContext>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace vendrel::test {

class WarningCapture {
public:
    explicit WarningCapture(const char *category) : _category(QString::fromLatin1(category)) {
        std::lock_guard lock(mutex());
        active() = this;
        _previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture() {
        qInstallMessageHandler(_previous);
        std::lock_guard lock(mutex());
        active() = nullptr;
    }
    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;

    // The warnings so far, in the order logged.
    QStringList warnings() const {
        std::lock_guard lock(mutex());
        return _warnings;
    }

private:
    static std::mutex &mutex() {
        static std::mutex instance;
        return instance;
    }
    static WarningCapture *&active() {
        static WarningCapture *instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        QtMessageHandler previous = nullptr;
        {
            std::lock_guard lock(mutex());
            WarningCapture *capture = active();
            if (capture == nullptr) {
                return;
            }
            if (type == QtWarningMsg && context.category != nullptr &&
                capture->_category == QLatin1String(context.category)) {
                capture->_warnings.append(message);
                return;
            }
            previous = capture->_previous;
        }
        if (previous != nullptr) {
            previous(type, context, message);
        }
    }

    QString _category;
    QStringList _warnings;
    QtMessageHandler _previous = nullptr;
};

} // namespace vendrel::test
