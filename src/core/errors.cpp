/*
 * Builds the messages of the error types and turns exceptions and errno values into display text.
 * StateError and ArgumentError keep the bare message beside the prefixed what(), so a caller can
 * show either. Text passes through std::string as UTF-8 both ways.
 */
#include "core/errors.h"

#include <cstring>

namespace vendrel {

StateError::StateError(const QString &message)
    : std::runtime_error(("Bad state: " + message).toStdString()), _message(message) {}

QString StateError::text() const { return "Bad state: " + _message; }

ArgumentError::ArgumentError(const QString &message)
    : std::invalid_argument(("Invalid argument(s): " + message).toStdString()), _message(message) {}

QString ArgumentError::text() const { return "Invalid argument(s): " + _message; }

TimeoutError::TimeoutError(const QString &message) : std::runtime_error(message.toStdString()) {}

ProcessStartError::ProcessStartError(const QString &message) : std::runtime_error(message.toStdString()) {}

OutputLimitError::OutputLimitError(const QString &message) : std::runtime_error(message.toStdString()) {}

QString errorText(const std::exception &error) { return QString::fromUtf8(error.what()); }

QString errorText(const std::exception_ptr &error) {
    if (!error) {
        return QStringLiteral("Unknown error");
    }
    // Rethrowing brings back the stored type; anything not derived from std::exception has no text
    // to give.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString stripBadStatePrefix(const QString &text) {
    static const QString prefix = QStringLiteral("Bad state: ");
    // The prefix is removed wherever it first stands: "Save failed: Bad state: Bad state: busy"
    // becomes "Save failed: Bad state: busy".
    const int at = text.indexOf(prefix);
    if (at < 0) {
        return text;
    }
    return text.left(at) + text.mid(at + prefix.size());
}

QString systemErrorText(int error) {
    // strerror() speaks the locale's language; the description list does not.
    if (const char *description = ::strerrordesc_np(error)) {
        return QString::fromUtf8(description);
    }
    // A null description means the number is not a known errno value, so the number itself is
    // shown.
    return QStringLiteral("Unknown error %1").arg(error);
}

} // namespace vendrel
