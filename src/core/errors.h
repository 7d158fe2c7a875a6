#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace vendrel {

// A refused operation. Its text form is "Bad state: " followed by the
// one-sentence message meant for the user.
class StateError : public std::runtime_error {
public:
    explicit StateError(const QString &message);
    const QString &message() const { return _message; }
    QString text() const;

private:
    QString _message;
};

// Missing or malformed input handed to a service.
class ArgumentError : public std::invalid_argument {
public:
    explicit ArgumentError(const QString &message);
    const QString &message() const { return _message; }
    QString text() const;

private:
    QString _message;
};

// A wait that gave up. The operation it guarded may still be running.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const QString &message);
    QString text() const { return QString::fromUtf8(what()); }
};

// A child process that could not be started at all.
class ProcessStartError : public std::runtime_error {
public:
    explicit ProcessStartError(const QString &message);
    QString text() const { return QString::fromUtf8(what()); }
};

// A child process that printed more than its caller keeps of it: its output
// was not read.
class OutputLimitError : public std::runtime_error {
public:
    explicit OutputLimitError(const QString &message);
    QString text() const { return QString::fromUtf8(what()); }
};

// The text form of an error, as it is shown to the user or written to a log.
QString errorText(const std::exception &error);
QString errorText(const std::exception_ptr &error);

// The operating system's English description of an errno value ("No such
// file or directory"), whatever the locale: error messages are English in
// every language of the window.
QString systemErrorText(int error);

// Removes the first "Bad state: " of an error text, so an embedded inner
// error keeps its own prefix.
QString stripBadStatePrefix(const QString &text);

} // namespace vendrel
