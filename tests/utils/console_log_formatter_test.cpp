/*
 * Tests how raw console text becomes toned segments, how it is bounded and split into words for
 * streaming, and how the new part of a rolling log is found. Text is first bounded as a whole,
 * then line by line, and its line breaks become LF; the styled result comes back as segments whose
 * equal-styled neighbours are joined. Most tests flatten these segments with describe, to check
 * text, tone and weight, or with joined, to check the text alone. The rolling delta is also
 * compared with a reference implementation, first on fixed answers and then on random and
 * repetitive inputs.
 */
#include "utils/console_log_formatter.h"

#include "support/rolling_delta_reference.h"

#include <gtest/gtest.h>

#include <random>

using namespace vendrel;
using vendrel::test::referenceRollingDelta;
using Tone = ConsoleLogTone;

namespace {

// "tone|b|text" per segment: readable in a failure message.
QStringList describe(const QList<ConsoleLogSegment> &segments) {
    // mid(15) cuts off the prefix "ConsoleLogTone.", which is 15 characters long, so
    // "ConsoleLogTone.info" becomes "info". A change to that prefix breaks every expectation
    // written in this form.
    QStringList out;
    for (const ConsoleLogSegment &segment : segments) {
        out << consoleLogToneText(segment.tone).mid(15) + (segment.bold ? QStringLiteral("|b|") : QStringLiteral("|-|")) +
                   segment.text;
    }
    return out;
}

// Drops the styles, so that the length tests compare only which characters are kept.
QString joined(const QList<ConsoleLogSegment> &segments) {
    QString text;
    for (const ConsoleLogSegment &segment : segments) {
        text += segment.text;
    }
    return text;
}

} // namespace

// Pins the prefix that describe cuts off by its length.
TEST(ConsoleLogFormatterTest, ToneTextNamesTheValue) {
    EXPECT_EQ(consoleLogToneText(Tone::normal), QStringLiteral("ConsoleLogTone.normal"));
    EXPECT_EQ(consoleLogToneText(Tone::timestamp), QStringLiteral("ConsoleLogTone.timestamp"));
    EXPECT_EQ(consoleLogToneText(Tone::accent), QStringLiteral("ConsoleLogTone.accent"));
}

TEST(ConsoleLogFormatterTest, LinesAreClassifiedIntoTonedSegments) {
    // A level colours the rest of its line only when no logger follows the stamp: "something odd
    // happened" is error, but "nothing to see" after "mod:f:1 - " is normal. In the warning row
    // the message has the accent tone by itself, the same as the logger before it, so the two come
    // out as one segment. In the JSON rows the text between the fields takes the tone of the line,
    // while keys and quotes are muted. In ",12ab" the letters after the digits rule out the
    // fraction, so the stamp ends at the seconds.
    const struct {
        const char *name;
        QString text;
        QStringList expected;
    } cases[] = {
        {"serena raw line with thread, logger and message",
         QStringLiteral("INFO  2024-05-01 10:00:00,123 [MainThread] serena.agent:run:12 - Tool completed"),
         {"info|b|INFO", "muted|-|  ", "timestamp|b|2024-05-01 10:00:00,123", "muted|-| [MainThread]",
          "accent|-| serena.agent:run:12 - ", "success|-|Tool completed"}},
        {"error level, plain message",
         QStringLiteral("ERROR 2024-05-01T10:00:00 something odd happened"),
         {"error|b|ERROR", "muted|-| ", "timestamp|b|2024-05-01T10:00:00", "error|-| something odd happened"}},
        {"error level, message without keywords after the logger",
         QStringLiteral("ERROR 2024-05-01 10:00:00 mod:f:1 - nothing to see"),
         {"error|b|ERROR", "muted|-| ", "timestamp|b|2024-05-01 10:00:00", "accent|-| mod:f:1 - ",
          "normal|-|nothing to see"}},
        {"warning level, message tone from the message alone",
         QStringLiteral("WARNING 2024-05-01 10:00:00.5 x:y:2 - request sent"),
         {"warning|b|WARNING", "muted|-| ", "timestamp|b|2024-05-01 10:00:00.5", "accent|-| x:y:2 - request sent"}},
        {"json fields in any case, braces in the line tone",
         QStringLiteral(R"({"TIME": "2024-05-01T10:00:00Z", "level":"warning", "msg": "upload failed"})"),
         {R"(error|-|{)", R"(muted|-|"TIME": ")", "timestamp|b|2024-05-01T10:00:00Z", R"(muted|-|")",
          R"(error|-|, )", R"(muted|-|"level":")", "warning|b|warning", R"(muted|-|")", R"(error|-|, )",
          R"(muted|-|"msg": ")", "error|-|upload failed", R"(muted|-|")", "error|-|}"}},
        {"json value with escapes",
         QStringLiteral(R"(x "msg":"say \"hi\" ok" y)"),
         {"normal|-|x ", R"(muted|-|"msg":")", R"(normal|-|say \"hi\" ok)", R"(muted|-|")", "normal|-| y"}},
        {"json level error",
         QStringLiteral(R"({"level":"Critical"})"),
         {"error|-|{", R"(muted|-|"level":")", "error|b|Critical", R"(muted|-|")", "error|-|}"}},
        {"bracketed clock time",
         QStringLiteral("[12:00:01] tunnel ready"),
         {"muted|-|[", "timestamp|b|12:00:01", "muted|-|]", "success|-| tunnel ready"}},
        {"bracketed prefix with an inline stamp after it",
         QStringLiteral("[tunnel] started 2024-05-01 10:00:00+02:00 ok"),
         {"muted|-|[", "timestamp|b|tunnel", "muted|-|]", "normal|-| started ",
          "timestamp|b|2024-05-01 10:00:00+02:00", "normal|-| ok"}},
        {"inline stamp needs word boundaries; fraction gives way",
         QStringLiteral("at 2024-05-01 10:00:00,12ab end"),
         {"normal|-|at ", "timestamp|b|2024-05-01 10:00:00", "normal|-|,12ab end"}},
        {"stamp glued to a word is no stamp",
         QStringLiteral("x2024-05-01 10:00:00"),
         {"normal|-|x2024-05-01 10:00:00"}},
        {"generic message tones",
         QStringLiteral("Traceback (most recent call last):"),
         {"error|-|Traceback (most recent call last):"}},
        {"the blank before failed matters",
         QStringLiteral("unfailed-run"),
         {"normal|-|unfailed-run"}},
        {"a non-breaking space separates a raw level",
         QStringLiteral(u"INFO\u00A02024-05-01 10:00:00 hi"),
         {"info|b|INFO", QStringLiteral(u"muted|-|\u00A0"), "timestamp|b|2024-05-01 10:00:00", "normal|-| hi"}},
        {"a line separator inside the rest is no raw line",
         QStringLiteral(u"INFO 2024-05-01 10:00:00 a\u2028b"),
         {"normal|-|INFO ", "timestamp|b|2024-05-01 10:00:00", QStringLiteral(u"normal|-| a\u2028b")}},
        {"long s is not the letter s of msg",
         QStringLiteral(u"\"m\u017Fg\": \"x\""),
         {QStringLiteral(u"normal|-|\"m\u017Fg\": \"x\"")}},
        {"lower-case level is no raw line",
         QStringLiteral("info 2024-05-01 10:00:00 ok"),
         {"normal|-|info ", "timestamp|b|2024-05-01 10:00:00", "normal|-| ok"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(describe(formatConsoleLog(c.text)), c.expected) << c.name;
    }
}

TEST(ConsoleLogFormatterTest, LinesAreSeparatedAndLineBreaksNormalised) {
    EXPECT_TRUE(formatConsoleLog(QString()).isEmpty());
    // CR LF has to count as one break; turning CR and LF into a break each would give an empty
    // line between a and b.
    EXPECT_EQ(describe(formatConsoleLog(QStringLiteral("a\r\nb\rc"))),
              (QStringList{"normal|-|a", "muted|-|\n", "normal|-|b", "muted|-|\n", "normal|-|c"}));
    // Neighbouring separators and empty lines merge into one muted run.
    EXPECT_EQ(describe(formatConsoleLog(QStringLiteral("a\n\n\n"))), (QStringList{"normal|-|a", "muted|-|\n\n\n"}));
    // Same-styled neighbours across lines join.
    EXPECT_EQ(describe(formatConsoleLog(QStringLiteral("[x]\n[y]"))),
              (QStringList{"muted|-|[", "timestamp|b|x", "muted|-|]\n[", "timestamp|b|y", "muted|-|]"}));
}

// count characters of ch with a line break as every hundredth: text that
// the line bound leaves alone.
QString filler(qsizetype count, char ch) {
    // The breaks stand at indexes 99, 199 and so on, so a line has at most 99 characters, far
    // below the line bound. The breaks are part of count: filler(250, 'a') is 250 characters long
    // with two breaks and ends in 50 letters.
    QString text(count, QLatin1Char(ch));
    for (qsizetype i = 99; i < count; i += 100) {
        text[i] = QLatin1Char('\n');
    }
    return text;
}

TEST(ConsoleLogFormatterTest, LongTextsAndLinesAreBounded) {
    // Exactly at the bound: untouched.
    const QString exact = filler(120000, 'a');
    EXPECT_EQ(joined(formatConsoleLog(exact)), exact);

    // 30,000 + 1 + 90,000 is one character over the bound. The first 30,000 and the last 90,000
    // are kept and only the x goes, although the note put in its place is longer than what it
    // replaces.
    const QString over = filler(30000, 'h') + QLatin1Char('x') + filler(90000, 't');
    EXPECT_EQ(joined(formatConsoleLog(over)),
              filler(30000, 'h') + QStringLiteral("\n... [1 characters omitted from UI; raw log is preserved] ...\n") +
                  filler(90000, 't'));

    // 16,000 is the longest line that is left whole.
    const QString line16k(16000, QLatin1Char('b'));
    EXPECT_EQ(joined(formatConsoleLog(line16k)), line16k);
    // 16,001 characters: the first 6,000 and the last 10,000 stay and the x is counted as omitted.
    // The short line before it is not touched.
    const QString line = QString(6000, QLatin1Char('h')) + QLatin1Char('x') + QString(10000, QLatin1Char('t'));
    EXPECT_EQ(joined(formatConsoleLog(QStringLiteral("start\r\n") + line)),
              QStringLiteral("start\n") + QString(6000, QLatin1Char('h')) + QStringLiteral(" ... [1 chars omitted] ... ") +
                  QString(10000, QLatin1Char('t')));

    // Both bounds at once: the text is cut first, then its long lines.
    const QString both = QString(20000, QLatin1Char('l')) + QLatin1Char('\n') + filler(110000, 'r');
    // The text has 20,000 + 1 + 110,000 = 130,001 characters, so 10,001 go from its middle. The
    // head still holds the whole first line, which then loses 20,000 - 16,000 = 4,000. Cutting
    // lines first would shorten the text before it is measured, and the first count would come out
    // smaller.
    const QString bounded = joined(formatConsoleLog(both));
    EXPECT_TRUE(bounded.startsWith(QString(6000, QLatin1Char('l')) + QStringLiteral(" ... [4000 chars omitted] ... ")));
    EXPECT_TRUE(bounded.contains(QStringLiteral("\n... [10001 characters omitted from UI; raw log is preserved] ...\n")));
}

TEST(ConsoleLogFormatterTest, BoundingNeverSplitsASurrogatePair) {
    const QString pair = QStringLiteral(u"\U0001F600");
    // Text bound: a pair across the 30,000 head cut and one across the
    // 90,000 tail cut; both stay out whole, the count says so.
    const QString text = filler(29999, 'h') + pair + QString(500, QLatin1Char('m')) + pair + filler(89999, 't');
    // The text has 120,502 characters, so a plain cut would omit 502 and leave half a pair at each
    // end. Dropping those two halves as well gives 504. The line below works the same way: 16,012
    // - 16,000 = 12, and two halves more make 14.
    EXPECT_EQ(joined(formatConsoleLog(text)),
              filler(29999, 'h') + QStringLiteral("\n... [504 characters omitted from UI; raw log is preserved] ...\n") +
                  filler(89999, 't'));

    // Line bound: same at 6,000 and 10,000.
    const QString line = QString(5999, QLatin1Char('h')) + pair + QString(10, QLatin1Char('m')) + pair +
                         QString(9999, QLatin1Char('t'));
    EXPECT_EQ(joined(formatConsoleLog(line)), QString(5999, QLatin1Char('h')) + QStringLiteral(" ... [14 chars omitted] ... ") +
                                                  QString(9999, QLatin1Char('t')));

    // Pairs that sit clear of the cuts are kept.
    const QString clear = pair + QString(5998, QLatin1Char('h')) + QString(10, QLatin1Char('m')) +
                          QString(9998, QLatin1Char('t')) + pair;
    // The first pair and 5,998 letters fill the 6,000 exactly, as 9,998 letters and the last pair
    // fill the 10,000, so only the ten m are omitted.
    EXPECT_EQ(joined(formatConsoleLog(clear)), pair + QString(5998, QLatin1Char('h')) + QStringLiteral(" ... [10 chars omitted] ... ") +
                                                   QString(9998, QLatin1Char('t')) + pair);
}

// A producer that holds only a long text's ends gives the shortened form
// that bounding the whole text gives, and that form is shown exactly as the
// whole text would be: bounding it again changes nothing.
TEST(ConsoleLogFormatterTest, TheShortenedFormIsBuiltFromTheEndsAndShownAsTheWholeText) {
    const QString pair = QStringLiteral(u"\U0001F600");
    // In order: a text one over the bound, pairs lying across both cuts, a raw log line whose
    // message runs on past the head, and a text that also has an overlong line.
    const QString texts[] = {
        filler(120001, 'a'),
        filler(29999, 'h') + pair + QString(500, QLatin1Char('m')) + pair + filler(89999, 't'),
        QStringLiteral("INFO  2026-01-15 12:00:00,000 [t] x - Result: ") + filler(200000, 'r') + QStringLiteral("\nend\n"),
        QString(20000, QLatin1Char('l')) + QLatin1Char('\n') + filler(110000, 'r'),
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.size());
        const QString shortened = shortenedConsoleText(text);
        // Makes sure that each text really is over the bound; for a text returned unchanged the
        // checks below would prove nothing.
        ASSERT_NE(shortened, text);
        // Each end holds one character more than is kept, so both halves of a pair on the cut are
        // in hand. The full size is passed along because the omitted count cannot be worked out
        // from the ends.
        EXPECT_EQ(shortenedConsoleText(text.left(30001), text.size(), text.right(90001)), shortened);
        // Longer ends must not change the result, even where they overlap: 40,000 + 100,000 is
        // more than the 120,001 characters of the first text.
        EXPECT_EQ(shortenedConsoleText(text.left(40000), text.size(), text.right(100000)), shortened);
        // The form is itself over 120,000 characters, since the note comes on top of the two kept
        // ends. It must be recognised by its note, or each pass would cut it again and put in a
        // new count.
        EXPECT_EQ(shortenedConsoleText(shortened), shortened);
        EXPECT_EQ(formatConsoleLog(shortened), formatConsoleLog(text));
        EXPECT_EQ(tokenizeConsoleLog(shortened), tokenizeConsoleLog(text));
    }
    // A text of the length the form has but without its note is bounded as
    // any other.
    const QString plain = filler(120080, 'p');
    // 80 characters over the bound and without a note, so length alone must not pass it off as
    // already shortened.
    EXPECT_NE(shortenedConsoleText(plain), plain);
    EXPECT_EQ(shortenedConsoleText(filler(120000, 'q')), filler(120000, 'q'));
}

TEST(ConsoleLogFormatterTest, ALoneSurrogateIsReplacedAndTheLineStillStyled) {
    // U+D800 is the first half of a pair with no second half after it. It turns into one U+FFFD,
    // and the bracketed prefix and the message tone are still found.
    const QString line = QStringLiteral("[12") + QChar(0xD800) + QStringLiteral("] tunnel ready");
    EXPECT_EQ(describe(formatConsoleLog(line)),
              (QStringList{"muted|-|[", QStringLiteral(u"timestamp|b|12\uFFFD"), "muted|-|]", "success|-| tunnel ready"}));
    // Whole pairs are left alone.
    const QString pair = QStringLiteral(u"[\U0001F600] x");
    EXPECT_EQ(joined(formatConsoleLog(pair)), pair);
    // A second half with nothing before it is replaced too.
    EXPECT_EQ(joined(formatConsoleLog(QString(QChar(0xDC00)) + QStringLiteral("a"))), QStringLiteral(u"\uFFFDa"));
}

TEST(ConsoleLogFormatterTest, TokensAreStreamWords) {
    // A word carries the white space that follows it, and a word longer than 28 characters is
    // split: 60 letters give 28, 28 and 4. In the last row the pair would take places 28 and 29,
    // so the first word stops at 27. White space with no word to carry it gives no token at all.
    const struct {
        const char *name;
        QString text;
        QStringList expected;
    } cases[] = {
        {"two words and a final line break", QStringLiteral("hello world\n"),
         {"normal|-|hello ", "normal|-|world\n"}},
        {"a run of 60 letters", QString(60, QLatin1Char('x')),
         {"normal|-|" + QString(28, QLatin1Char('x')), "normal|-|" + QString(28, QLatin1Char('x')),
          "normal|-|xxxx"}},
        {"line breaks only", QStringLiteral("\n\n"), {}},
        {"white space only", QStringLiteral(" \t "), {}},
        {"white space before the first word leads it", QStringLiteral("  \nhi"), {"normal|-|  \nhi"}},
        {"line separators join the word before them, blanks and tabs trail",
         QStringLiteral("a \t\nb\n\nc"), {"normal|-|a \t\n", "normal|-|b\n\n", "normal|-|c"}},
        {"tones stay with their words", QStringLiteral("[12:00] ready now"),
         {"muted|-|[", "timestamp|b|12:00", "muted|-|]", "success|-| ready ", "success|-|now"}},
        {"a pair at the 28 cut goes to the next word",
         QString(27, QLatin1Char('x')) + QStringLiteral(u"\U0001F600yz"),
         {"normal|-|" + QString(27, QLatin1Char('x')), QStringLiteral(u"normal|-|\U0001F600yz")}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(describe(tokenizeConsoleLog(c.text)), c.expected) << c.name;
    }

    // Concatenated words give back the formatted text (after its leading
    // white space).
    const QString log = QStringLiteral("INFO  2024-05-01 10:00:00,123 [Main] a:b:1 - Tool completed\n"
                                       "{\"level\":\"error\",\"msg\":\"boom\"}\r\n  [x] y\n");
    // Both sides turn the CR LF into LF, so they can be compared directly.
    EXPECT_EQ(joined(tokenizeConsoleLog(log)), joined(formatConsoleLog(log)));
}

TEST(ConsoleLogFormatterTest, RollingDeltaFindsTheNewPart) {
    // The delta is what follows the longest run of lines that both ends the previous text and
    // starts the current one. From "q\na\nb\na" to "a\nb\na\nx" that run is a, b, a, which leaves
    // "\nx"; stopping at the single a would give back "\nb\na\nx", lines already shown. With no
    // such run, as from x to y, the whole current text is new. The break before the first new line
    // belongs to the delta, and line breaks come out as LF.
    const struct {
        QString previous;
        QString current;
        QString expected;
    } cases[] = {
        {"a\nb\nc", "b\nc\nd", "\nd"},
        {"abc", "abcdef", "def"},
        {"x", "y", "y"},
        {"same", "same", ""},
        {"prev", "", ""},
        {"", "new", "new"},
        {"a\r\nb", "b\r\nc\rd", "\nc\nd"},
        {"a\nb\nc", "b\nc", ""},
        {"a\nb\na\nb", "a\nb\nz", "\nz"},
        {"q\na\nb\na", "a\nb\na\nx", "\nx"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rollingConsoleDelta(c.previous, c.current), c.expected) << c.previous.toStdString() << " -> " << c.current.toStdString();
        // The reference has to meet the same written answers, because the two tests below have
        // nothing else to compare with.
        EXPECT_EQ(referenceRollingDelta(c.previous, c.current), c.expected) << "reference";
    }
}

TEST(ConsoleLogFormatterTest, RollingDeltaEqualsTheDirectRuleOnRandomInputs) {
    // A fixed seed gives the same inputs on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(20261215);
    // Few distinct lines make overlaps, near-overlaps and repeats common.
    const QStringList alphabet{"a", "b", "ab", "", "a\r", "b\r\n", "x"};
    auto randomText = [&](int maxLines) {
        QString text;
        const int count = std::uniform_int_distribution<int>(0, maxLines)(random);
        for (int i = 0; i < count; ++i) {
            text += alphabet[std::uniform_int_distribution<int>(0, alphabet.size() - 1)(random)];
            // No break is added after the last line. An entry ending in CR therefore makes CR LF
            // inside the text but a lone CR at its end, and "b\r\n" followed by the added break
            // leaves an empty line. A count of 0 gives an empty text.
            if (i + 1 < count) {
                text += QLatin1Char('\n');
            }
        }
        return text;
    };
    for (int round = 0; round < 20000; ++round) {
        const QString previous = randomText(12);
        QString current;
        // A third of the rounds takes each way: unrelated texts, a rolled window, and plain
        // growth, where current begins with all of previous.
        switch (round % 3) {
        case 0:
            current = randomText(12);
            break;
        case 1: // a rolling window: drop some front, append some lines
            // The cut may fall inside a line or between CR and LF. The upper limit is
            // previous.size() itself, which leaves nothing of previous.
            current = previous.mid(std::uniform_int_distribution<int>(0, previous.size())(random)) + randomText(4);
            break;
        default:
            current = previous + randomText(3);
            break;
        }
        // Stops at the first difference, so the log shows one failing pair and not thousands.
        ASSERT_EQ(rollingConsoleDelta(previous, current), referenceRollingDelta(previous, current))
            << previous.toStdString() << " -> " << current.toStdString();
    }
}

TEST(ConsoleLogFormatterTest, RollingDeltaEqualsTheDirectRuleOnAdversarialInputs) {
    // Long runs of equal lines, a periodic pattern with one break near the end,
    // long equal-prefix lines and no overlap at all.
    QStringList cases;
    // With 400 equal lines an overlap can be tried at every line and fails only late, if at all;
    // the longest one has to win.
    const QString same = QStringList(400, QStringLiteral("a")).join(QLatin1Char('\n'));
    cases << same << same + QStringLiteral("\nb") << QStringLiteral("b\n") + same;
    QString periodic;
    for (int i = 0; i < 300; ++i) {
        // Six x lines and a y, over and over. 300 is 42 * 7 + 6, so the text ends in six x lines,
        // and the "x\nx\nz" added below makes a run of eight where the pattern has a y.
        periodic += (i % 7 == 6 ? QStringLiteral("y\n") : QStringLiteral("x\n"));
    }
    cases << periodic << periodic + QStringLiteral("x\nx\nz") << QStringLiteral("x\n") + periodic;
    // Lines that agree for 5,000 characters and differ only in a final 1 have to be compared to
    // their end; comparing a beginning would take them for equal.
    const QString longLine(5000, QLatin1Char('L'));
    cases << longLine + QStringLiteral("\n") + longLine + QStringLiteral("1")
          << longLine + QStringLiteral("1\n") + longLine << longLine + QStringLiteral("\n") + longLine;
    for (const QString &previous : cases) {
        for (const QString &current : cases) {
            // "x\n" is glued to the last line when that has no break after it, while "\nnew"
            // starts a line of its own.
            for (const QString &shift : {QString(), QStringLiteral("x\n"), QStringLiteral("\nnew")}) {
                // Dropping the first third by characters often starts the window in the middle of
                // a line.
                const QString rolled = current.mid(current.size() / 3) + shift;
                ASSERT_EQ(rollingConsoleDelta(previous, rolled), referenceRollingDelta(previous, rolled));
                ASSERT_EQ(rollingConsoleDelta(previous, current + shift), referenceRollingDelta(previous, current + shift));
            }
        }
    }
}
