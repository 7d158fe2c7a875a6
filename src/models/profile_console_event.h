#pragma once

#include <QMetaType>
#include <QString>

namespace vendrel {

// One console line about a tunnel profile's detached runtime: what the tunnel
// profile service started, stopped, repaired or restarted, and why.
class ProfileConsoleEvent {
public:
    ProfileConsoleEvent() = default;
    ProfileConsoleEvent(QString profileName, QString text, bool isError = false)
        : _profileName(std::move(profileName)), _text(std::move(text)), _isError(isError) {}

    // The profile's name as tunnel-client lists it.
    const QString &profileName() const { return _profileName; }
    // One line, without a line break.
    const QString &text() const { return _text; }
    // True only for a failed automatic restart.
    bool isError() const { return _isError; }

    bool operator==(const ProfileConsoleEvent &other) const = default;

private:
    QString _profileName;
    QString _text;
    bool _isError = false;
};

} // namespace vendrel

Q_DECLARE_METATYPE(vendrel::ProfileConsoleEvent)
