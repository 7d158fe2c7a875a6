#pragma once

#include "widgets/status_badge.h"

#include <QStringList>

namespace vendrel {

// The rail's operating-system badge: a positive status badge that, when its
// text is wider than the rail allows, breaks it over more lines instead of
// cutting it (a distribution name and release can be long, and so can the
// Thai words before it).
class PlatformBadge : public StatusBadge {
    Q_OBJECT
public:
    PlatformBadge(const QString &text, int maximumWidth, QWidget *parent = nullptr);

    // The text as it is painted, one entry per line.
    QStringList lines() const { return _lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The text broken into lines no wider than the given width: after the
    // " · " when both halves fit, else at blanks; a word that fits nowhere
    // is cut with an ellipsis.
    static QStringList breakLines(const QFont &font, const QString &text, int width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont _font;
    int _maximumWidth;
    QStringList _lines;
};

} // namespace vendrel
