/*
 * Drives a ConsoleRenderBuffer and a ConsoleLogView side by side and checks that the view's
 * document stays equal to the buffer. Text enters through the buffer, whose appendSegments or
 * clear returns a change; applyChange then carries it over to the view, which was given the buffer
 * with showBuffer beforehand. The tests hand over each change before making the next. The later
 * ones watch what a reader would notice: selection, scroll position, font and scroll bar repaints.
 */
#include "utils/console_log_formatter.h"
#include "widgets/console_log_view.h"
#include "support/monospace_check.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace vendrel;
using Tone = ConsoleLogTone;

namespace {

ConsoleLogSegment seg(const QString &text, Tone tone = Tone::normal, bool bold = false) {
    return ConsoleLogSegment{text, tone, bold};
}

// A view on screen at a readable size, showing its buffer.
struct ShownConsole {
    ConsoleLogView view;
    ConsoleRenderBuffer buffer;

    ShownConsole() {
        view.resize(400, 300);
        view.show();
        view.showBuffer(buffer);
    }
    // The append is an argument, so the buffer has already taken the text and trimmed itself when
    // applyChange starts.
    void append(const QList<ConsoleLogSegment> &segments) { view.applyChange(buffer, buffer.appendSegments(segments)); }
};

// "row 0\n" to "row <count - 1>\n".
QString numberedRows(int count) {
    // The closing newline leaves an empty line after the last row, so 4990 rows make 4991 lines,
    // and row n sits in block n until lines are dropped.
    QString rows;
    for (int i = 0; i < count; ++i) {
        rows += QStringLiteral("row %1\n").arg(i);
    }
    return rows;
}

// Every fragment of the document with its colour and weight, as the view drew
// it.
struct DrawnPiece {
    QString text;
    QColor color;
    bool bold;
};
QList<DrawnPiece> drawn(const ConsoleLogView &view) {
    QList<DrawnPiece> out;
    for (QTextBlock block = view.document()->firstBlock(); block.isValid(); block = block.next()) {
        // Qt joins neighbouring characters of equal format into one fragment, so a piece ends
        // where the colour or weight changes; an empty line yields no piece.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            out.append({fragment.text(), fragment.charFormat().foreground().color(),
                        fragment.charFormat().fontWeight() >= QFont::Bold});
        }
    }
    return out;
}

} // namespace

TEST(ConsoleLogViewTest, DrawsEachToneInItsColourAsPlainText) {
    ConsoleLogView view;
    const ConsoleTonePalette palette = ConsoleTonePalette::dark();
    view.setTonePalette(palette);
    ConsoleRenderBuffer buffer;
    view.showBuffer(buffer);
    view.applyChange(buffer, buffer.appendSegments(formatConsoleLog(
                                 QStringLiteral("ERROR 2024-05-01 10:00:00 <b>not bold</b> &amp; failed\n[12:00] ready"))));
    EXPECT_EQ(view.toPlainText(), buffer.plainText());
    // Inserted as rich text, the tags would vanish and the entity would turn into a bare
    // ampersand.
    EXPECT_TRUE(view.toPlainText().contains(QStringLiteral("<b>not bold</b> &amp;")));

    const QList<DrawnPiece> pieces = drawn(view);
    ASSERT_GE(pieces.size(), 4);
    EXPECT_EQ(pieces[0].text, QStringLiteral("ERROR"));
    EXPECT_EQ(pieces[0].color, palette.color(Tone::error));
    EXPECT_TRUE(pieces[0].bold);
    EXPECT_EQ(pieces[2].text, QStringLiteral("2024-05-01 10:00:00"));
    EXPECT_EQ(pieces[2].color, palette.color(Tone::timestamp));
    EXPECT_EQ(pieces[3].color, palette.color(Tone::error));
    EXPECT_FALSE(pieces[3].bold);
    // Muted text is the secondary text colour at 76 % opacity.
    EXPECT_NEAR(palette.color(Tone::muted).alphaF(), 0.76, 0.01);

    // A new palette redraws what is shown.
    const ConsoleTonePalette light = ConsoleTonePalette::light();
    view.setTonePalette(light);
    EXPECT_EQ(drawn(view)[0].color, light.color(Tone::error));
    EXPECT_EQ(view.toPlainText(), buffer.plainText());
}

TEST(ConsoleLogViewTest, MirrorsTheBufferThroughAppendsAndDrops) {
    ShownConsole console;
    ConsoleLogView &view = console.view;
    ConsoleRenderBuffer &buffer = console.buffer;
    std::mt19937 random(7);
    // About one piece in six is 3000 characters long, so roughly 3900 pieces bring close to two
    // million characters, far over the limit, and old text has to fall out.
    const QStringList pieces{"word ", "\n", "x\r\ny", QString(3000, QLatin1Char('l')), "\n\n", "tail"};
    for (int round = 0; round < 600; ++round) {
        QList<ConsoleLogSegment> batch;
        const int count = std::uniform_int_distribution<int>(1, 12)(random);
        for (int i = 0; i < count; ++i) {
            batch << seg(pieces[std::uniform_int_distribution<int>(0, pieces.size() - 1)(random)],
                         Tone(std::uniform_int_distribution<int>(0, 7)(random)), random() % 2 == 0);
        }
        view.applyChange(buffer, buffer.appendSegments(batch));
        ASSERT_EQ(view.document()->blockCount(), buffer.lineCount()) << round;
    }
    EXPECT_EQ(view.toPlainText(), buffer.plainText());
    EXPECT_LE(buffer.totalChars(), ConsoleRenderBuffer::maxChars);
    view.applyChange(buffer, buffer.clear());
    EXPECT_EQ(view.toPlainText(), QString());
}

TEST(ConsoleLogViewTest, MirrorsAFrontCutOfASingleOverlongLine) {
    ConsoleLogView view;
    ConsoleRenderBuffer buffer;
    view.showBuffer(buffer);
    view.applyChange(buffer, buffer.appendSegments({seg(QStringLiteral("first\nsecond "), Tone::info)}));
    // Dropped lines and a front cut in one change.
    const ConsoleRenderChange change = buffer.appendSegments({seg(QString(399995, QLatin1Char('z')))});
    // 13 characters are there and 399,995 arrive, 400,008 in all. Dropping the first line with its
    // newline takes 6, leaving 400,002, and cutting 2 from the front of the remaining line brings
    // it to 400,000.
    ASSERT_EQ(change.droppedLines, 1);
    ASSERT_EQ(change.frontCut, 2);
    view.applyChange(buffer, change);
    EXPECT_EQ(view.document()->blockCount(), 1);
    EXPECT_EQ(view.toPlainText(), buffer.plainText());
}

TEST(ConsoleLogViewTest, SelectionSurvivesStreamingAndFrontTrimming) {
    ShownConsole console;
    ConsoleLogView &view = console.view;
    console.append({seg(numberedRows(4990))});

    // Select across two lines in the middle.
    QTextCursor cursor(view.document());
    // Block 3000 holds "row 3000", so offset 4 starts at its digits; offset 3 in the next block
    // ends after "row". Qt's selectedText gives the line break between them as U+2029.
    cursor.setPosition(view.document()->findBlockByNumber(3000).position() + 4);
    cursor.setPosition(view.document()->findBlockByNumber(3001).position() + 3, QTextCursor::KeepAnchor);
    view.setTextCursor(cursor);
    const QString selected = view.textCursor().selectedText();
    ASSERT_EQ(selected, QStringLiteral(u"3000\u2029row"));

    // Stream in more lines than fit: old lines fall out at the front.
    for (int i = 0; i < 40; ++i) {
        console.append({seg(QStringLiteral("new %1 ").arg(i), Tone::info), seg(QStringLiteral("\n"), Tone::muted)});
    }
    // Makes sure the limit was reached: without trimming, 4991 lines plus 40 would be 5031, and
    // the selection check would prove nothing about dropped lines.
    ASSERT_EQ(console.buffer.lineCount(), ConsoleRenderBuffer::maxLines);
    EXPECT_EQ(view.textCursor().selectedText(), selected);

    // A selection that reaches the end does not grow with new text.
    QTextCursor toEnd(view.document());
    // The last block is empty because the text ends in a newline, so the selection starts one
    // block earlier. Its moving end lies at the document's end, where Qt would by default carry a
    // cursor along with inserted text.
    toEnd.setPosition(view.document()->lastBlock().previous().position());
    toEnd.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    view.setTextCursor(toEnd);
    const QString tail = view.textCursor().selectedText();
    console.append({seg(QStringLiteral("more"))});
    EXPECT_EQ(view.textCursor().selectedText(), tail);
}

TEST(ConsoleLogViewTest, KeepsTheReadersPlaceWhenOldLinesFallOut) {
    ShownConsole console;
    ConsoleLogView &view = console.view;
    console.append({seg(numberedRows(5000))});
    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(2000);
    // The point lies in the line at the top of the viewport. Its text is compared instead of the
    // bar's value, because dropping lines at the front renumbers those that remain.
    const QString topBefore = view.cursorForPosition(QPoint(5, 5)).block().text();
    console.append({seg(QStringLiteral("a\nb\nc\n"))});
    EXPECT_EQ(view.cursorForPosition(QPoint(5, 5)).block().text(), topBefore);
}

TEST(ConsoleLogViewTest, IsAReadOnlySelectableMonospaceList) {
    ConsoleLogView view;
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_TRUE(view.textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(charactersOutOfColumn(view.font()), QString());
    // QFontInfo tells the font really in use, not the one asked for; its pixel size is a whole
    // number, so 12 and 13 pass.
    EXPECT_NEAR(QFontInfo(view.font()).pixelSize(), 12.5, 1.0);
    std::unique_ptr<QMenu> menu(view.createStandardContextMenu());
    bool hasCopy = false;
    for (QAction *action : menu->actions()) {
        hasCopy = hasCopy || action->text().contains(QStringLiteral("Copy"));
    }
    EXPECT_TRUE(hasCopy);
}

namespace {
// Counts the paint events a widget receives.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        count += event->type() == QEvent::Paint ? 1 : 0;
        // False lets the event go on to the widget, which still paints as usual.
        return false;
    }
};

void drawPending() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}
} // namespace

TEST(ConsoleLogViewTest, TheScrollBarRepaintsOnlyWhenItsThumbMoves) {
    ShownConsole console;
    ConsoleLogView &view = console.view;
    // Full to the line limit, at the end: each new line drops the oldest.
    console.append({seg(numberedRows(int(ConsoleRenderBuffer::maxLines)))});
    view.scrollToEnd();
    drawPending();
    QScrollBar *bar = view.verticalScrollBar();
    const int maximum = bar->maximum();
    PaintCount barPaints(bar);
    PaintCount textPaints(view.viewport());
    for (int i = 0; i < 5; ++i) {
        view.applyChange(console.buffer, console.buffer.appendSegments({seg(QStringLiteral("new %1\n").arg(i))}), true);
        // Drawing after each append keeps Qt from merging the five updates into one paint, which
        // would fail the count of 5 below.
        drawPending();
    }
    // One line in and one out leaves the line count, and so the bar's range and position,
    // unchanged; nothing is left for the bar to redraw.
    EXPECT_EQ(bar->maximum(), maximum);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_GE(textPaints.count, 5); // the text did change on screen
    EXPECT_EQ(barPaints.count, 0);
    EXPECT_EQ(view.document()->lastBlock().previous().text(), QStringLiteral("new 4"));

    // Moving the thumb (the reader scrolls to the top) does repaint it.
    bar->setValue(0);
    drawPending();
    // Shows that the filter does see the bar's paints, so the zero above is a real result.
    EXPECT_GE(barPaints.count, 1);
}
