#pragma once

#include <QFont>
#include <QHash>
#include <QLabel>
#include <QString>
#include <QStringList>

namespace vendrel {

// A word-wrapped plain-text label whose lines never end inside what a
// reader reads as one (a Thai word the line breaker splits, a path, a number
// with the word that counts it) nor with an opening quote or bracket ("“",
// "(") while the word it opens starts the next line. Qt's line breaker allows
// all of these in Thai, whatever invisible character stands in the way, and
// the path and the number in Chinese too; this label finds such lines
// itself and ends them earlier with a line break of its own (see
// kept_line_breaks.h). The text shown is the label's text with those breaks;
// it is measured and painted as QLabel measures and paints its own, so a
// text with nothing to move looks exactly as in a QLabel. text() stays the
// label's text.
//
// Without word wrap, with selectable text, rich text or a buddy, it is a
// QLabel.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget *parent = nullptr);

    // The lines as they are shown at the current width (without the line
    // breaks between them).
    QStringList shownLines() const;

    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Whether the label's lines are its own to decide.
    bool _breaksItsOwnLines() const;
    // The alignment the text is laid out with, made visual.
    Qt::Alignment _visualAlignment() const;
    // How far the indent moves the text in from one side when painting.
    int _paintIndent() const;
    // The rectangle the text is painted in.
    QRect _textRect() const;
    // The text with a line break wherever a line of that width would end
    // inside what it keeps whole.
    QString _shownText(int width) const;

    // The shown texts by width, for the text and the font they were made
    // from: layouts ask for the height at a few widths, and every paint for
    // the width it has.
    mutable QString _measuredText;
    mutable QFont _measuredFont;
    mutable QHash<int, QString> _shown;
    // The heights by width, for what they were measured from: QLabel
    // measures its text anew at every call, and a page of wrapped labels
    // is asked again at each layout pass.
    struct HeightKey {
        QString text;
        QFont font;
        Qt::Alignment alignment;
        Qt::TextFormat format = Qt::AutoText;
        bool wordWrap = false;
        int margin = 0;
        int indent = 0;
        QMargins contents;
        int minimumHeight = 0;
        bool operator==(const HeightKey &) const = default;
    };
    int _measureHeight(int width) const;
    mutable HeightKey _heightKey;
    mutable QHash<int, int> _heights;
};

} // namespace vendrel
