#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace vendrel {

// A tooltip that shows its text as it is: escaped and wrapped so that Qt's
// rich-text detection never renders markup (an <img src=file:…> in a profile
// name stays text). Empty for an empty text. Its lines break as a wrapping
// label's do: never inside a Thai word the line breaker splits, a path or a
// number with the word that counts it, nor after an opening quote.
QString plainToolTip(const QString &text);
void setPlainToolTip(QWidget *widget, const QString &text);

// Outside text with the pictographs that command-line tools print ("✅",
// "❌", "⚠️") replaced by the plain symbols every installed font draws
// ("✓", "✗", "⚠"), so none of them shows as an empty box. Nothing else
// changes.
QString withDrawableSymbols(const QString &text);

// A label that never interprets its text as rich text. Word-wrapped, it
// keeps an opening quote or bracket on the line of the word it opens.
QLabel *plainLabel(const QString &text = QString(), QWidget *parent = nullptr);

} // namespace vendrel
