/*
 * Writes dates in the order and with the separators of a locale, mostly by editing the locale's
 * own format before formatting with it. A format is split into runs of field letters and the
 * literal text between them, unwanted runs are removed with a neighbouring separator, and the rest
 * is joined again. The ISO forms bypass the locale.
 */
#include "ui_foundation/localized_dates.h"

#include "ui_foundation/app_localizations.h"

#include <QList>

namespace vendrel {

namespace {

struct FormatPiece {
    QString text;
    QChar field; // 'd', 'M' or 'y'; null for literal text
};

bool isField(QChar c) { return c == QLatin1Char('d') || c == QLatin1Char('M') || c == QLatin1Char('y'); }

QList<FormatPiece> split(const QString &format) {
    QList<FormatPiece> pieces;
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        qsizetype end = i + 1;
        if (isField(c)) {
            while (end < format.size() && format.at(end) == c) {
                ++end;
            }
            pieces.append({format.mid(i, end - i), c});
        } else {
            // Letters inside quotes are literal, so the quote state is tracked: "d 'de' MMMM"
            // splits into "d", " 'de' " and "MMMM", and the d of "de" is no field.
            bool quoted = c == QLatin1Char('\'');
            while (end < format.size() && (quoted || !isField(format.at(end)))) {
                if (format.at(end) == QLatin1Char('\'')) {
                    quoted = !quoted;
                }
                ++end;
            }
            pieces.append({format.mid(i, end - i), QChar()});
        }
        i = end;
    }
    return pieces;
}

bool hasLetter(const QString &text) {
    for (const QChar c : text) {
        if (c.isLetter()) {
            return true;
        }
    }
    return false;
}

} // namespace

LocalizedDates LocalizedDates::of(const QObject *context) { return LocalizedDates(AppLocalizations::of(context).locale()); }

// Every run of a given letter goes, weekday names included. Without d, "dddd, MMMM d, yyyy" first
// loses "dddd" and ", ", then "d" and ", ", leaving "MMMM yyyy".
QString LocalizedDates::withoutFields(const QString &format, const QString &letters) {
    QList<FormatPiece> pieces = split(format);
    for (qsizetype i = 0; i < pieces.size();) {
        if (pieces[i].field.isNull() || !letters.contains(pieces[i].field)) {
            ++i;
            continue;
        }
        bool fieldFollows = false;
        for (qsizetype j = i + 1; j < pieces.size(); ++j) {
            fieldFollows = fieldFollows || !pieces[j].field.isNull();
        }
        if (fieldFollows && i + 1 < pieces.size() && pieces[i + 1].field.isNull()) {
            pieces.removeAt(i + 1);
        } else if (!fieldFollows && i > 0 && pieces[i - 1].field.isNull() && !hasLetter(pieces[i - 1].text)) {
            // For a last field the separator in front goes: "M/d/yy" without y becomes "M/d". Text
            // with a letter stays, as it belongs to the field before it. The index steps back
            // because the field has moved down one place.
            pieces.removeAt(i - 1);
            --i;
        }
        pieces.removeAt(i);
    }
    QString result;
    for (const FormatPiece &piece : std::as_const(pieces)) {
        result += piece.text;
    }
    return result.trimmed();
}

QString LocalizedDates::dayMonth(QDate date) const {
    return _locale.toString(date, withoutFields(_locale.dateFormat(QLocale::ShortFormat), QStringLiteral("y")));
}

QString LocalizedDates::shortMonth(QDate date) const {
    return _locale.standaloneMonthName(date.month(), QLocale::ShortFormat);
}

QString LocalizedDates::monthYearLong(QDate date) const {
    return _locale.toString(date, withoutFields(_locale.dateFormat(QLocale::LongFormat), QStringLiteral("d")));
}

QString LocalizedDates::shortDate(QDate date) const {
    QString format = _locale.dateFormat(QLocale::ShortFormat);
    // The check keeps a four-digit year from being doubled, since "yyyy" itself contains "yy"
    // twice. "M/d/yy" becomes "M/d/yyyy".
    if (!format.contains(QStringLiteral("yyyy"))) {
        format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    }
    return _locale.toString(date, format);
}

QString LocalizedDates::isoDate(QDate date) { return date.toString(Qt::ISODate); }

QString LocalizedDates::isoDateTime(const QDateTime &moment) {
    const QDateTime local = moment.toLocalTime();
    return isoDate(local.date()) + QLatin1Char(' ') + local.time().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace vendrel
