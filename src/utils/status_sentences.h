#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// Texts for the one-line status and for messages built of several parts.

// The parts as one line of sentences: each part trimmed, blank ones left
// out, and every part but the last ended with a full stop unless it ends a
// sentence already (".", "!", "?", ":" or "…", also before a closing quote
// or bracket), so that two sentences never run together.
QString joinSentences(const QStringList &parts);

// A text of several lines (a peer's report, a command's output followed by
// what was done next) as one line of sentences.
QString oneLineStatus(const QString &text);

} // namespace vendrel
