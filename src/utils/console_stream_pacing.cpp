/*
 * Maps the number of waiting words to a tick and a batch size through rising thresholds, where the
 * first match wins, and shortens such counts for display.
 */
#include "utils/console_stream_pacing.h"

namespace vendrel {

ConsoleStreamPacing pacingForBacklog(qsizetype backlog) {
    if (backlog <= 24) {
        return {107, 1, false};
    }
    if (backlog <= 80) {
        return {80, 3, false};
    }
    if (backlog <= 240) {
        return {67, 8, true};
    }
    if (backlog <= 800) {
        return {60, 24, true};
    }
    if (backlog <= 2000) {
        return {54, 64, true};
    }
    if (backlog <= 8000) {
        return {54, 192, true};
    }
    return {67, 512, true};
}

QString compactConsoleBacklog(qsizetype count) {
    if (count < 1000) {
        return QString::number(count);
    }
    // Rounded to the nearest in whole numbers, ties upwards.
    if (count < 10000) {
        // 1,250 gives 13 tenths and so "1.3k"; 1,249 gives 12 and so "1.2k".
        const qsizetype tenths = (count + 50) / 100;
        return QStringLiteral("%1.%2k").arg(tenths / 10).arg(tenths % 10);
    }
    return QString::number((count + 500) / 1000) + QLatin1Char('k');
}

} // namespace vendrel
