#pragma once

#include <QString>

#include <optional>

namespace vendrel {

enum class UpdatePhase { disabled, idle, checking, upToDate, available, downloading, ready, applying, error };

// The application update state shown to the user.
class UpdateStatus {
public:
    // The initial status: idle, no feed, no version, no message.
    UpdateStatus() = default;
    UpdateStatus(UpdatePhase phase, QString feedUrl, std::optional<QString> version, QString message)
        : _phase(phase), _feedUrl(std::move(feedUrl)), _version(std::move(version)), _message(std::move(message)) {}
    static const UpdateStatus &initial();

    UpdatePhase phase() const { return _phase; }
    const QString &feedUrl() const { return _feedUrl; }
    const std::optional<QString> &version() const { return _version; }
    const QString &message() const { return _message; }

    // A feed address is configured (not blank).
    bool enabled() const { return !_feedUrl.trimmed().isEmpty(); }

    // The new phase and message; the feed address and version stay.
    UpdateStatus copyWith(UpdatePhase phase, const QString &message) const {
        return UpdateStatus(phase, _feedUrl, _version, message);
    }

private:
    UpdatePhase _phase = UpdatePhase::idle;
    QString _feedUrl;
    std::optional<QString> _version;
    QString _message;
};

} // namespace vendrel
