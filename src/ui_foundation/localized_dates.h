#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

class QObject;

namespace vendrel {

// Dates as the reader of the window's language writes them, taken from that
// language's locale: the order of day, month and year and their separators
// are the locale's own (Chinese 3/4 is the 4th of March, Thai 4/3). Only
// fields are left out of the locale's formats, never reordered; the clock
// stays on 24 hours everywhere. Full dates that must read the same to
// everyone (tooltips) are ISO: 2026-03-04.
class LocalizedDates {
public:
    explicit LocalizedDates(QLocale locale) : _locale(std::move(locale)) {}
    // The dates of the language of the context's localisation scope.
    static LocalizedDates of(const QObject *context);

    const QLocale &locale() const { return _locale; }

    // Day and month without the year: 3/4 (en_US, zh_CN), 4/3 (th_TH).
    QString dayMonth(QDate date) const;
    // The month's short name, as a column of months is headed: Mar, มี.ค., 3月.
    QString shortMonth(QDate date) const;
    // Month and year with the month's name: March 2026, มีนาคม 2026, 2026年3月.
    QString monthYearLong(QDate date) const;
    // The locale's short date with the year in full: 3/4/2026, 4/3/2026,
    // 2026/3/4 (two digits would leave a Thai reader guessing the era).
    QString shortDate(QDate date) const;

    // 2026-03-04, for every language.
    static QString isoDate(QDate date);
    // 2026-03-04 09:05:07 in the moment's local time.
    static QString isoDateTime(const QDateTime &moment);

    // A date format with the fields of the given letters ('d', 'M', 'y')
    // left out, each with the separator that belongs to it: the one after it,
    // or for the last field the punctuation before it (a letter such as 日
    // or ที่ belongs to the field it follows).
    static QString withoutFields(const QString &format, const QString &letters);

private:
    QLocale _locale;
};

} // namespace vendrel
