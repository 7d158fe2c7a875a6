#include "widgets/safe_text.h"

#include "widgets/kept_line_breaks.h"
#include "widgets/wrapping_label.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace vendrel {

namespace {

// The tooltip of text (whose escaped paragraph is given) in the font, with
// its lines decided here where the tooltip's own would end inside what is
// kept whole.
QString toolTipKeepingLinesWhole(const QString &text, const QString &paragraph, const QFont &font) {
    // A tooltip is a label that lays its rich text out at the width its
    // document adjusts itself to, painted up to two pixels wider. Where a
    // line there would end inside what is kept whole, or a kept run is wider
    // than that, the lines are decided here, at a width that holds the
    // widest run (up to 80 average characters), and shown as they are: one
    // line of a paragraph the tooltip does not wrap again, each.
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(font);
    document.setHtml(paragraph);
    document.adjustSize();
    const int adjusted = int(std::ceil(document.idealWidth()));
    const int widest = int(std::ceil(widestRunKeptWhole(text, font)));
    if (widest <= adjusted) {
        const QStringList lines = laidOutLines(text, font, nullptr, adjusted);
        if (withLinesKeptWhole(text, font, nullptr, adjusted) == text &&
            withLinesKeptWhole(text, font, nullptr, adjusted + 2) == text &&
            laidOutLines(text, font, nullptr, adjusted + 2) == lines) {
            return paragraph;
        }
    }
    const int width = std::max(adjusted, std::min(widest, QFontMetrics(font).averageCharWidth() * 80));
    const QStringList lines = laidOutLines(withLinesKeptWhole(text, font, nullptr, width), font, nullptr, width);
    QStringList escaped;
    escaped.reserve(lines.size());
    for (QString line : lines) {
        while (!line.isEmpty() && line.back().isSpace()) {
            line.chop(1);
        }
        escaped << line.toHtmlEscaped();
    }
    return QStringLiteral("<p style=\"white-space:nowrap\">") + escaped.join(QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

} // namespace

QString plainToolTip(const QString &text) {
    if (text.isEmpty()) {
        return QString();
    }
    // convertFromPlainText escapes the text and wraps it in a paragraph, so the
    // tooltip is rich text made only of the escaped characters.
    const QString paragraph = Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
    if (!hasLinesToKeep(text) || qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        return paragraph;
    }
    // The same few tooltips are set on every card and row of a page at each
    // refresh: each is laid out once for its font.
    thread_local QHash<QString, QString> made;
    const QFont font = QToolTip::font();
    const QString key = font.key() + QChar(0) + text;
    if (const auto found = made.constFind(key); found != made.cend()) {
        return *found;
    }
    if (made.size() >= 256) {
        made.clear();
    }
    const QString tip = toolTipKeepingLinesWhole(text, paragraph, font);
    made.insert(key, tip);
    return tip;
}

void setPlainToolTip(QWidget *widget, const QString &text) {
    if (widget != nullptr) {
        widget->setToolTip(plainToolTip(text));
    }
}

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new WrappingLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString withDrawableSymbols(const QString &text) {
    struct Symbol {
        char32_t pictograph;
        char16_t plain;
    };
    static constexpr Symbol symbols[] = {
        {U'\u2705', u'\u2713'},     // white heavy check mark -> check mark
        {U'\u2714', u'\u2713'},     // heavy check mark
        {U'\u2611', u'\u2713'},     // ballot box with check
        {U'\u274C', u'\u2717'},     // cross mark -> ballot x
        {U'\u274E', u'\u2717'},     // negative squared cross mark
        {U'\u2716', u'\u2717'},     // heavy multiplication x
        {U'\U0001F6AB', u'\u2717'}, // no entry sign
        {U'\U0001F534', u'\u25CF'}, // red circle -> black circle
        {U'\U0001F7E2', u'\u25CF'}, // green circle
        {U'\U0001F7E1', u'\u25CF'}, // yellow circle
    };
    bool plain = true;
    for (const QChar c : text) {
        if (c.unicode() >= 0x2600) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    const QList<uint> codes = text.toUcs4();
    for (const uint code : codes) {
        if (code == 0xFE0F) {
            continue; // the emoji presentation selector: the plain form is wanted
        }
        bool replaced = false;
        for (const Symbol &symbol : symbols) {
            if (code == symbol.pictograph) {
                out.append(QChar(symbol.plain));
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            const char32_t one = code;
            out.append(QString::fromUcs4(&one, 1));
        }
    }
    return out;
}

} // namespace vendrel
