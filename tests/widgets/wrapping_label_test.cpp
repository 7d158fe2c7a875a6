#include "widgets/wrapping_label.h"

#include "ui_foundation/app_localizations.h"
#include "ui_foundation/app_theme.h"
#include "ui_foundation/script_fonts.h"
#include "widgets/kept_line_breaks.h"
#include "widgets/safe_text.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QSet>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace vendrel {
namespace {

bool opensAWord(QChar c) {
    return c.category() == QChar::Punctuation_InitialQuote || c.category() == QChar::Punctuation_Open;
}

QString withoutTrailingBlanks(QString line) {
    while (!line.isEmpty() && (line.back().isSpace() || line.back().category() == QChar::Other_Format)) {
        line.chop(1);
    }
    return line;
}

QString textIn(AppLanguage language, const char *key) {
    return AppLocalizations::tableText(language, QString::fromLatin1(key)).value_or(QString());
}

QString thaiText(const char *key) { return textIn(AppLanguage::thai, key); }

// The face the window draws a language in, at the body size.
QFont bodyFontFor(AppLanguage language) {
    return ScriptFonts::fontFor(language, AppTheme::font(TextStyle::body)).value_or(QFont());
}

// A label as the dialogs make one, word-wrapped, in the face given.
std::unique_ptr<QLabel> wrappedLabel(const QString &text, const QFont &font) {
    std::unique_ptr<QLabel> label(plainLabel(text));
    label->setWordWrap(true);
    label->setFont(font);
    return label;
}

// A QLabel of Qt's own with the same text and face, to compare with.
std::unique_ptr<QLabel> stockLabel(const QString &text, const QFont &font) {
    auto label = std::make_unique<QLabel>();
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(font);
    return label;
}

// The label at a width, as tall as it asks to be there.
void resizeToWidth(QLabel &label, int width) {
    const int height = label.heightForWidth(width);
    label.resize(width, height >= 0 ? height : label.sizeHint().height());
}

// The ways a label's text sits inside it: margins, indents and a frame.
struct LabelSetting {
    const char *name;
    std::function<void(QLabel &)> apply;
    // QLabel measures a framed text without an indent of its own in a
    // narrower room than it paints it in (a whole "x" in from the frame
    // against half of one), so the lines measured are not the lines shown.
    bool measuredAsShown = true;
};

QList<LabelSetting> labelSettings() {
    return {
        {"plain", [](QLabel &) {}},
        {"margin", [](QLabel &l) { l.setMargin(7); }},
        {"indent", [](QLabel &l) { l.setIndent(13); }},
        {"contents margins", [](QLabel &l) { l.setContentsMargins(3, 5, 11, 2); }},
        {"frame", [](QLabel &l) { l.setFrameStyle(QFrame::Box | QFrame::Plain); l.setLineWidth(2); }, false},
        {"frame and margin",
         [](QLabel &l) {
             l.setFrameStyle(QFrame::Panel | QFrame::Sunken);
             l.setMargin(3);
         },
         false},
        {"frame and indent",
         [](QLabel &l) {
             l.setFrameStyle(QFrame::Box | QFrame::Plain);
             l.setIndent(4);
         }},
        {"centred", [](QLabel &l) { l.setAlignment(Qt::AlignHCenter | Qt::AlignTop); }},
        {"right and indented", [](QLabel &l) {
             l.setAlignment(Qt::AlignRight | Qt::AlignBottom);
             l.setIndent(9);
         }},
        {"disabled", [](QLabel &l) { l.setEnabled(false); }},
    };
}

// What a reader reads as one, as the native read of the Thai and Chinese
// texts found it cut at a line's end: the Thai words รี|สตาร์ท, รัน|ไทม์,
// การตั้ง|ค่า, ตัว|อักษร (and the loanwords โท|เค็น, ปลั๊ก|อิน), the path
// ~/.serena/logs cut after a "/", and a number cut from the word that counts
// it (33 | 个, 32 | ตัว).
struct Whole {
    qsizetype start;
    qsizetype end;
};

QList<Whole> wholesIn(const QString &text) {
    static const QRegularExpression words(QStringLiteral(
        "รีสตาร์ท|รันไทม์|การตั้งค่า|ตั้งค่า|ตัวอักษร|โทเค็น|ปลั๊กอิน|ความถูกต้อง|ข้อมูลลับ|ข้อมูลรับรอง|ตรวจหา|ตอบกลับ|ชื่อแทน"));
    static const QRegularExpression paths(QStringLiteral("[A-Za-z0-9_.~:-]*(?:/+[A-Za-z0-9_.~-]+)+"));
    static const QRegularExpression counted(QStringLiteral(
        "[0-9]+ ?(?:个|条|项|步|行|秒|ตัว|รายการ|วินาที|นาที|บรรทัด|ขั้นตอน|โปรเจกต์|โปรไฟล์|ครั้ง)"));
    QList<Whole> wholes;
    for (const QRegularExpression *pattern : {&words, &paths, &counted}) {
        for (auto match = pattern->globalMatch(text); match.hasNext();) {
            const QRegularExpressionMatch one = match.next();
            wholes.append({one.capturedStart(), one.capturedEnd()});
        }
    }
    return wholes;
}

// The placeholders of the tables filled as the window fills them.
QString filledText(AppLanguage language, const QString &key) {
    return AppLocalizations(language).t(
        key, {{QStringLiteral("count"), 33},
              {QStringLiteral("total"), 50},
              {QStringLiteral("shown"), 12},
              {QStringLiteral("visible"), 3},
              {QStringLiteral("queued"), 12},
              {QStringLiteral("pid"), 30300},
              {QStringLiteral("time"), QStringLiteral("18:09:23")},
              {QStringLiteral("date"), QStringLiteral("2026-12-15")},
              {QStringLiteral("version"), QStringLiteral("2.0.0")},
              {QStringLiteral("name"), QStringLiteral("Production")},
              {QStringLiteral("platform"), QStringLiteral("OpenAI")},
              {QStringLiteral("profile"), QStringLiteral("alpha-mcp")},
              {QStringLiteral("profiles"), QStringLiteral("alpha-mcp, beta-mcp")},
              {QStringLiteral("project"), QStringLiteral("alpha")},
              {QStringLiteral("preview"), QStringLiteral("sk-…abcd")},
              {QStringLiteral("client"), QStringLiteral("ChatGPT")},
              {QStringLiteral("tool"), QStringLiteral("uv")},
              {QStringLiteral("reason"), QStringLiteral("exit code 1")},
              {QStringLiteral("url"), QStringLiteral("https://updates.example.com/vendrel")},
              {QStringLiteral("query"), QStringLiteral("alpha")},
              {QStringLiteral("id"), QStringLiteral("tunnel_0123456789abcdef0123456789abcdef")},
              {QStringLiteral("autoStart"), QStringLiteral("on")},
              {QStringLiteral("autoRestart"), QStringLiteral("off")}});
}

// The texts of a table that hold something a line must not end inside. A
// text the Thai table gives in English, as the English table does ("Feed:
// {url}"), is English text: it keeps the lines English keeps.
QList<std::pair<QString, QString>> textsToKeepWhole(AppLanguage language) {
    QList<std::pair<QString, QString>> texts;
    for (const QString &key : AppLocalizations::keys(language)) {
        const QString text = filledText(language, key);
        if (language != AppLanguage::english && text == filledText(AppLanguage::english, key)) {
            continue;
        }
        if (!wholesIn(text).isEmpty() || text.contains(QChar(0x201C))) {
            texts.append({key, text});
        }
    }
    return texts;
}

// How wide a whole is on its line: up to where a line may end after it
// ("project.yml。" is not cut before its 。).
qreal wholeWidth(const QString &text, const Whole &whole, const QFontMetricsF &metrics) {
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    breaks.setPosition(int(whole.end));
    qsizetype end = breaks.isAtBoundary() ? whole.end : breaks.toNextBoundary();
    while (end > whole.end && text.at(end - 1).isSpace()) {
        --end;
    }
    return metrics.horizontalAdvance(text.mid(whole.start, end - whole.start));
}

// What is wrong with lines shown one after another for text, at width in the
// font: a line that ends inside something read as one (unless that starts
// the line and is wider than it), or with an opening quote whose word
// starts the next line. Empty when nothing is.
QStringList cutsIn(const QString &text, const QStringList &lines, const QFont &font, int width) {
    QStringList cuts;
    const QFontMetricsF metrics(font);
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const qsizetype end = lineStart + lines.at(i).size();
        for (const Whole &whole : wholesIn(text)) {
            if (whole.start < end && end < whole.end &&
                !(whole.start <= lineStart && wholeWidth(text, whole, metrics) > width)) {
                cuts << text.mid(whole.start, end - whole.start) + QStringLiteral(" ⏎ ") +
                            text.mid(end, whole.end - end);
            }
        }
        const QString shown = withoutTrailingBlanks(lines.at(i));
        if (!shown.isEmpty() && opensAWord(shown.back()) && shown.size() > 1) {
            cuts << shown.right(6) + QStringLiteral(" ⏎ ") + lines.at(i + 1).left(6);
        }
        lineStart = end;
    }
    return cuts;
}

// Every Thai and Chinese text of the tables that holds a word of the review's
// list, a path, a counted number or an opening quote, in the window's faces
// at the sizes its labels use and at the widths of its dialogs, cards and
// panels: the label's own lines never cut one of them, and still show every
// character in order.
TEST(WrappingLabelTest, NoLineEndsInsideAWordAPathOrACountedNumberOfTheTables) {
    for (const AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        const QList<std::pair<QString, QString>> texts = textsToKeepWhole(language);
        ASSERT_GT(texts.size(), 10);
        for (const TextStyle style : {TextStyle::body, TextStyle::bodySmall}) {
            const QFont font = ScriptFonts::fontFor(language, AppTheme::font(style)).value_or(QFont());
            for (const auto &[key, text] : texts) {
                SCOPED_TRACE(key.toStdString());
                std::unique_ptr<QLabel> label = wrappedLabel(text, font);
                auto *wrapping = qobject_cast<WrappingLabel *>(label.get());
                ASSERT_NE(wrapping, nullptr);
                for (int width = 96; width <= 720; width += 8) {
                    resizeToWidth(*label, width);
                    const QStringList lines = wrapping->shownLines();
                    EXPECT_EQ(lines.join(QString()), text) << width;
                    const QStringList cuts = cutsIn(text, lines, font, width);
                    EXPECT_TRUE(cuts.isEmpty()) << width << " px: " << cuts.join(QStringLiteral(" · ")).toStdString();
                }
            }
        }
    }
}

// A loanword after the prefix รี that no list holds (รี|เซ็ต, รี|โหลด,
// รี|บูต, as the native read found them cut) is kept whole all the same, in
// a sentence of the kind the tables hold, at every width.
TEST(WrappingLabelTest, NoLineEndsAfterTheLoanwordPrefixRe) {
    const struct {
        QString text;
        QString word;
    } cases[] = {
        {QStringLiteral("หากยังไม่ทำงาน ให้กดรีเซ็ตโปรไฟล์นี้แล้วลองเชื่อมต่ออีกครั้งจากหน้าโปรไฟล์"), QStringLiteral("รีเซ็ต")},
        {QStringLiteral("หน้าต่างนี้จะรีโหลดรายการโปรไฟล์ทั้งหมดเมื่อการตั้งค่าเปลี่ยน"), QStringLiteral("รีโหลด")},
        {QStringLiteral("หลังจากรีบูตเครื่องแล้ว Vendrel จะเริ่ม tunnel ของโปรเจกต์ให้เอง"), QStringLiteral("รีบูต")},
    };
    for (const TextStyle style : {TextStyle::body, TextStyle::bodySmall}) {
        const QFont font = ScriptFonts::fontFor(AppLanguage::thai, AppTheme::font(style)).value_or(QFont());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.word.toStdString());
            const qsizetype start = c.text.indexOf(c.word);
            ASSERT_GE(start, 0);
            const qsizetype end = start + c.word.size();
            std::unique_ptr<QLabel> label = wrappedLabel(c.text, font);
            auto *wrapping = qobject_cast<WrappingLabel *>(label.get());
            ASSERT_NE(wrapping, nullptr);
            for (int width = 96; width <= 720; width += 4) {
                resizeToWidth(*label, width);
                const QStringList lines = wrapping->shownLines();
                EXPECT_EQ(lines.join(QString()), c.text) << width;
                qsizetype lineEnd = 0;
                for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
                    lineEnd += lines.at(i).size();
                    EXPECT_FALSE(start < lineEnd && lineEnd < end)
                        << width << " px: " << lines.at(i).toStdString() << " ⏎ " << lines.at(i + 1).toStdString();
                }
            }
        }
    }
}

// The pieces of a Thai text between the places where a line may end inside
// its Thai letters, once the runs kept whole are kept whole: what a reader
// may find at the end of a line.
QStringList thaiLinePieces(const QString &text) {
    const QList<KeptRun> kept = runsKeptWhole(text);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    QList<qsizetype> ends;
    for (qsizetype at = breaks.toNextBoundary(); at >= 0; at = breaks.toNextBoundary()) {
        const bool inside = std::any_of(kept.cbegin(), kept.cend(), [at](const KeptRun &run) {
            return run.start < at && at < run.end;
        });
        if (!inside) {
            ends << at;
        }
    }
    const auto thai = [&text](qsizetype at) { return text.at(at).script() == QChar::Script_Thai; };
    QStringList pieces;
    for (qsizetype start = 0; start < text.size();) {
        if (!thai(start)) {
            ++start;
            continue;
        }
        qsizetype end = start;
        while (end < text.size() && thai(end)) {
            ++end;
        }
        qsizetype from = start;
        for (const qsizetype at : std::as_const(ends)) {
            if (at > from && at < end) {
                pieces << text.mid(from, at - from);
                from = at;
            }
        }
        pieces << text.mid(from, end - from);
        start = end;
    }
    return pieces;
}

// The Thai pieces a line may end between, as a Thai reader has read them:
// each is a word or a whole compound. A new text whose line breaker cuts a
// word (แด|ชบอร์ด, ดี|บัก) gives a piece that is not here; the check below
// names it. A Thai reader then adds it here when it is a word, or adds the
// word it was cut from to kThaiWholeWords in src/widgets/kept_line_breaks.cpp
// (see GLOSSARY.md, Line breaks).
const char16_t *const kThaiPiecesRead[] = {
    u"กด", u"กลับ", u"กล่อง", u"กว่า", u"กัน", u"กับ", u"การ", u"การตั้งค่า", u"การ์ด", u"กำลัง",
    u"กำหนด", u"กิจกรรม", u"กู้คืน", u"ก็", u"ก่อน", u"ขณะ", u"ของ", u"ขัดข้อง", u"ขั้น",
    u"ขั้นตอน", u"ขึ้นต้น", u"ข้อผิดพลาด", u"ข้อมูล", u"ข้อมูลรับรอง", u"ข้อมูลลับ", u"ข้าม", u"คง",
    u"ครบ", u"ครั้ง", u"ควบคุม", u"ความ", u"ความจำ", u"ความถูกต้อง", u"คอนโซล", u"คัดลอก", u"คำ",
    u"คีย์", u"คุณ", u"คู่มือ", u"ค้นพบ", u"ค้นหา", u"ค้าง", u"งาน", u"จน", u"จริง", u"จะ", u"จัด",
    u"จัดการ", u"จาก", u"จำ", u"จำเป็น", u"จึง", u"ชั่วโมง", u"ชื่อ", u"ชื่อแทน", u"ช่วง", u"ช่อง",
    u"ซอฟต์แวร์", u"ซอร์ส", u"ซิงค์", u"ซึ่ง", u"ซ่อมแซม", u"ดาวน์โหลด", u"ดำเนินการ", u"ดิสก์",
    u"ดู", u"ดูแล", u"ด้วย", u"ด้าน", u"ตรง", u"ตรวจ", u"ตรวจสอบ", u"ตรวจหา", u"ตอน", u"ตอบกลับ",
    u"ตัว", u"ตัวอักษร", u"ตัวเลข", u"ตัวเอง", u"ตัวแปร", u"ตั้ง", u"ตั้งค่า", u"ตาม", u"ตำแหน่ง",
    u"ติดตั้ง", u"ติดตาม", u"ต่อ", u"ต่อเนื่อง", u"ต่างหาก", u"ต่างๆ", u"ต้อง", u"ต้องการ", u"ถอน",
    u"ถอนการติดตั้ง", u"ถาด", u"ถาวร", u"ถึง", u"ถือ", u"ถี่", u"ถูก", u"ทราบ", u"ทัน", u"ทั้งหมด", u"ทำ",
    u"ทำงาน", u"ทำไม", u"ทีละ", u"ทีหลัง", u"ที่", u"ทุก", u"ธีม", u"นั้น", u"นาที", u"นามสกุล",
    u"นำ", u"นี่", u"นี้", u"น้อย", u"บน", u"บรรทัด", u"บริการ", u"บังคับ", u"บันทึก",
    u"ปฏิบัติการ", u"ปฏิเสธ", u"ประมาณ", u"ประวัติ", u"ประสิทธิภาพ", u"ปลดล็อก", u"ปลอดภัย",
    u"ปลั๊กอิน", u"ปลายทาง", u"ปัจจุบัน", u"ปัญหา", u"ปิด", u"ปุ่ม", u"ป้อน", u"ผล", u"ผลลัพธ์",
    u"ผู้เดียว", u"ผู้ใช้", u"ผ่าน", u"พบ", u"พร้อม", u"พอดี", u"พอร์ต", u"พัก", u"พาธ", u"พิมพ์",
    u"พื้นที่", u"ภาพ", u"ภายนอก", u"ภายใน", u"ภาษา", u"มา", u"มาก", u"มี", u"มืด", u"มุมมอง",
    u"ยกเลิก", u"ยัง", u"ยืนยัน", u"รวม", u"รอ", u"รองรับ", u"ระดับ", u"ระบบ", u"ระบุ", u"ระยะ",
    u"รัน", u"รันไทม์", u"รับ", u"ราย", u"รายการ", u"รายละเอียด", u"รีสตาร์ท", u"รีเฟรช", u"ลง",
    u"ลงทะเบียน", u"ลงท้าย", u"ลบ", u"ลอง", u"ละทิ้ง", u"ละเอียด", u"ลิงก์", u"ลูก", u"ล็อก",
    u"ล่าสุด", u"ล้าง", u"วัน", u"วาง", u"วินาที", u"วินิจฉัย", u"วิเคราะห์", u"ว่า", u"ว่าง",
    u"สด", u"สตรีม", u"สถานะ", u"สภาพแวดล้อม", u"สมบูรณ์", u"สร้าง", u"สลับ", u"สว่าง", u"สอง",
    u"สักครู่", u"สัปดาห์", u"สั่ง", u"สามารถ", u"สาเหตุ", u"สำหรับ", u"สำเร็จ", u"สิทธิ์", u"สิ่ง",
    u"สุขภาพ", u"สู่", u"สแกน", u"ส่ง", u"ส่วน", u"หนึ่ง", u"หน้า", u"หน้าต่าง", u"หยุด", u"หรือ",
    u"หลัก", u"หลัง", u"หลาย", u"หาก", u"หาย", u"อยู่", u"อย่าง", u"ออก", u"ออกหาก", u"ออฟไลน์",
    u"อังกฤษ", u"อัตโนมัติ", u"อัปเดต", u"อาจ", u"อาร์กิวเมนต์", u"อินสแตนซ์เดียว", u"อีก", u"อื่น",
    u"อื่นๆ", u"อ่าน", u"อ้าง", u"เกตเวย์", u"เกิด", u"เก็บ", u"เขียน", u"เข้า", u"เข้าถึง",
    u"เครือข่าย", u"เครื่อง", u"เครื่องมือ", u"เครื่องหมาย", u"เจ้าของ", u"เฉพาะ", u"เชื่อมต่อ",
    u"เช่น", u"เซิร์ฟเวอร์", u"เดสก์ท็อป", u"เดิม", u"เดียว", u"เดือน", u"เตรียม", u"เติม",
    u"เตือน", u"เท่านั้น", u"เนื่องจาก", u"เบื้องหลัง", u"เปลี่ยน", u"เปลี่ยนแปลง", u"เปิด",
    u"เป็น", u"เป้าหมาย", u"เพราะ", u"เพิ่ม", u"เพียง", u"เพื่อ", u"เมื่อ", u"เริ่ม", u"เรียก",
    u"เรียบร้อย", u"เรียลไทม์", u"เลย", u"เลือก", u"เล็ก", u"เวลา", u"เวอร์ชัน", u"เว็บไซต์",
    u"เว้น", u"เสถียร", u"เสมอ", u"เสร็จ", u"เสร็จสิ้น", u"เหตุการณ์", u"เหมือน", u"เหล่า",
    u"เอกสาร", u"เอง", u"เอาต์พุต", u"แก้ไข", u"แคช", u"แจ้ง", u"แต่", u"แทน", u"แบบ", u"แผนภาพ", u"แพลตฟอร์ม",
    u"แพ็กเกจ", u"แยก", u"และ", u"แล้ว", u"แสดง", u"แอป", u"โค้ด", u"โดย", u"โต้ตอบ", u"โทเค็น",
    u"โทเค็นที่ใช้", u"โปรเจกต์", u"โปรเซส", u"โปรแกรม", u"โปรไฟล์", u"โฟลเดอร์", u"ใช่", u"ใช้",
    u"ใช้งาน", u"ใด", u"ใน", u"ใส่", u"ใหม่", u"ให้", u"ได้", u"ไป", u"ไฟล์", u"ไม่", u"ไว้",
    u"ไหม",
};

TEST(WrappingLabelTest, EveryThaiPieceALineMayEndBetweenHasBeenReadAsAWord) {
    QSet<QString> read;
    for (const char16_t *piece : kThaiPiecesRead) {
        read.insert(QString::fromUtf16(piece));
    }
    QMap<QString, QStringList> unread;
    for (const QString &key : AppLocalizations::keys(AppLanguage::thai)) {
        for (const QString &piece : thaiLinePieces(filledText(AppLanguage::thai, key))) {
            if (!read.contains(piece) && !unread.value(piece).contains(key)) {
                unread[piece] << key;
            }
        }
    }
    QStringList named;
    for (auto it = unread.cbegin(); it != unread.cend(); ++it) {
        named << it.key() + QStringLiteral(" (") + it.value().join(QStringLiteral(", ")) + QStringLiteral(")");
    }
    EXPECT_TRUE(named.isEmpty()) << "pieces no Thai reader has read:\n" << named.join(u'\n').toStdString();
}

// The tooltip of such a text, as the tooltip lays it out (its label's
// document at the width the label gives it), keeps the same things whole
// and fits the tooltip without being wrapped again.
TEST(WrappingLabelTest, NoTooltipLineEndsInsideAWordAPathOrACountedNumberOfTheTables) {
    QWidget anchor;
    anchor.resize(200, 100);
    anchor.show();
    for (const AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        for (const auto &[key, text] : textsToKeepWhole(language)) {
            SCOPED_TRACE(key.toStdString());
            QToolTip::showText(anchor.mapToGlobal(QPoint(10, 10)), plainToolTip(text), &anchor);
            QLabel *tip = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (qstrcmp(widget->metaObject()->className(), "QTipLabel") == 0 && widget->isVisible()) {
                    tip = qobject_cast<QLabel *>(widget);
                }
            }
            ASSERT_NE(tip, nullptr);
            const int width = tip->contentsRect().width() - 2 * tip->margin() - std::max(tip->indent(), 0);
            QTextDocument document;
            document.setDocumentMargin(0);
            document.setDefaultFont(tip->font());
            document.setHtml(tip->text());
            document.setTextWidth(width);
            ASSERT_GT(document.size().height(), 0); // lays the document out
            // The lines the tooltip shows, each with the blanks after it.
            QStringList lines;
            qsizetype at = 0;
            for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
                const QTextLayout *layout = block.layout();
                for (int i = 0; i < layout->lineCount(); ++i) {
                    const QTextLine line = layout->lineAt(i);
                    EXPECT_LE(line.naturalTextWidth(), width + 0.5) << "a tooltip line wider than its tooltip";
                    // (A paragraph that is not wrapped holds its blanks as
                    // no-break spaces.)
                    const QString shown = withoutTrailingBlanks(
                        block.text().mid(line.textStart(), line.textLength()).replace(QChar::Nbsp, QLatin1Char(' ')));
                    ASSERT_EQ(text.mid(at, shown.size()), shown) << "the tooltip does not show the text as it is";
                    qsizetype end = at + shown.size();
                    while (end < text.size() && text.at(end).isSpace()) {
                        ++end;
                    }
                    lines << text.mid(at, end - at);
                    at = end;
                }
            }
            ASSERT_EQ(at, text.size()) << "the tooltip shows only part of the text";
            const QStringList cuts = cutsIn(text, lines, tip->font(), width);
            EXPECT_TRUE(cuts.isEmpty()) << width << " px: " << cuts.join(QStringLiteral(" · ")).toStdString();
            QToolTip::hideText();
        }
    }
}

// The lines Qt itself gives text at width in the font, on the label's device.
QStringList linesQtGives(QString text, const QFont &font, QPaintDevice *device, int width) {
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font, device);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator);
    }
    layout.endLayout();
    return lines;
}

// English keeps the lines Qt gives it, in labels and tooltips: a path of
// its texts ("~/.serena/logs", "uv/uvx/uvw", "app/user-managed") is not
// moved down whole, which costs a line and, where the path is wider than
// the line, cuts it and the words after it at their hyphens ("user- ⏎
// managed tunnel- ⏎ client") where Qt kept them whole.
TEST(WrappingLabelTest, EnglishTextsOfTheTablesKeepTheLinesQtGivesThem) {
    const QList<std::pair<QString, QString>> texts = textsToKeepWhole(AppLanguage::english);
    ASSERT_GT(texts.size(), 3);
    for (const TextStyle style : {TextStyle::body, TextStyle::bodySmall}) {
        const QFont font = ScriptFonts::fontFor(AppLanguage::english, AppTheme::font(style)).value_or(QFont());
        for (const auto &[key, text] : texts) {
            SCOPED_TRACE(key.toStdString());
            EXPECT_EQ(plainToolTip(text), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
            std::unique_ptr<QLabel> label = wrappedLabel(text, font);
            auto *wrapping = qobject_cast<WrappingLabel *>(label.get());
            ASSERT_NE(wrapping, nullptr);
            for (int width = 96; width <= 720; width += 8) {
                resizeToWidth(*label, width);
                EXPECT_EQ(wrapping->shownLines(), linesQtGives(text, font, label.get(), width)) << width << " px";
            }
        }
    }
}

// The Thai Remove question of a discovered card: at no width does a line
// end with an opening quote while its word starts the next line, and no
// line is wider than the label. Every character is still shown, in order,
// and the label is as tall as its lines.
TEST(WrappingLabelTest, NoThaiLineEndsWithAnOpeningQuoteOrOverflows) {
    const QString text = thaiText("discoveredRemoveDetail");
    ASSERT_TRUE(text.contains(QChar(0x201C)));
    const QFont font = bodyFontFor(AppLanguage::thai);
    std::unique_ptr<QLabel> label = wrappedLabel(text, font);
    auto *wrapping = qobject_cast<WrappingLabel *>(label.get());
    ASSERT_NE(wrapping, nullptr);
    const QFontMetricsF advances(font, label.get());
    // The height of one line of Thai (its face is taller than the first one).
    const int lineHeight =
        QFontMetrics(font, label.get()).boundingRect(QRect(0, 0, 2000, 2000), 0, text.left(8)).height();
    for (int width = 120; width <= 720; width += 2) {
        SCOPED_TRACE(width);
        resizeToWidth(*label, width);
        const QStringList lines = wrapping->shownLines();
        ASSERT_FALSE(lines.isEmpty());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString shown = withoutTrailingBlanks(lines.at(i));
            if (i + 1 < lines.size()) {
                EXPECT_FALSE(!shown.isEmpty() && opensAWord(shown.back()))
                    << "line " << i << " ends with its next line's quote: " << shown.toStdString();
            }
            EXPECT_LE(advances.horizontalAdvance(shown), width + 0.5) << "line " << i << ": " << shown.toStdString();
        }
        EXPECT_EQ(lines.join(QString()), text);
        EXPECT_GE(label->height(), int(lines.size()) * lineHeight);
        EXPECT_LT(label->height(), int(lines.size() + 1) * lineHeight);
        EXPECT_EQ(label->text(), text);
    }
}

// Where nothing is to be moved (English, whose line breaking never strands
// an opening mark, and Chinese), and for text that is not word-wrapped or
// can be selected (whose lines are QLabel's to decide), the label is
// measured and painted exactly as QLabel does it.
TEST(WrappingLabelTest, ATextWithNothingToMoveIsLaidOutAsInAQLabel) {
    const auto none = [](QLabel &) {};
    const struct {
        const char *name;
        QString text;
        QFont font;
        std::function<void(QLabel &)> apply;
    } texts[] = {
        {"English",
         textIn(AppLanguage::english, "discoveredRemoveDetail") +
             QStringLiteral(" (the \u201CProfiles\u201D page [still] lists it)"),
         bodyFontFor(AppLanguage::english), none},
        {"Chinese", textIn(AppLanguage::chinese, "discoveredRemoveDetail"), bodyFontFor(AppLanguage::chinese), none},
        {"Thai without word wrap", thaiText("discoveredRemoveDetail"), bodyFontFor(AppLanguage::thai),
         [](QLabel &l) { l.setWordWrap(false); }},
        {"selectable Thai", thaiText("discoveredRemoveDetail"), bodyFontFor(AppLanguage::thai),
         [](QLabel &l) { l.setTextInteractionFlags(Qt::TextSelectableByMouse); }},
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t.name);
        ASSERT_FALSE(t.text.isEmpty());
        for (const LabelSetting &setting : labelSettings()) {
            SCOPED_TRACE(setting.name);
            std::unique_ptr<QLabel> label = wrappedLabel(t.text, t.font);
            ASSERT_NE(qobject_cast<WrappingLabel *>(label.get()), nullptr);
            std::unique_ptr<QLabel> reference = stockLabel(t.text, t.font);
            for (QLabel *each : {label.get(), reference.get()}) {
                t.apply(*each);
                setting.apply(*each);
            }
            for (const int width : {90, 150, 213, 300, 377, 460, 640}) {
                SCOPED_TRACE(width);
                EXPECT_EQ(label->heightForWidth(width), reference->heightForWidth(width));
                resizeToWidth(*label, width);
                resizeToWidth(*reference, width);
                EXPECT_EQ(label->grab().toImage(), reference->grab().toImage());
            }
        }
    }
}

// Where a quote is moved, the label is measured and painted as a QLabel
// holding the lines it shows, in each way its text can sit in it.
TEST(WrappingLabelTest, MovedQuotesAreMeasuredAndPaintedAsAQLabelShowsTheSameLines) {
    const QString text = thaiText("discoveredRemoveDetail");
    const QFont font = bodyFontFor(AppLanguage::thai);
    for (const LabelSetting &setting : labelSettings()) {
        SCOPED_TRACE(setting.name);
        std::unique_ptr<QLabel> label = wrappedLabel(text, font);
        auto *wrapping = qobject_cast<WrappingLabel *>(label.get());
        ASSERT_NE(wrapping, nullptr);
        std::unique_ptr<QLabel> original = stockLabel(text, font);
        setting.apply(*label);
        setting.apply(*original);
        int moved = 0;
        for (int width = 140; width <= 700; width += 7) {
            SCOPED_TRACE(width);
            resizeToWidth(*label, width);
            std::unique_ptr<QLabel> reference = stockLabel(wrapping->shownLines().join(QChar::LineSeparator), font);
            setting.apply(*reference);
            if (setting.measuredAsShown) {
                EXPECT_EQ(label->heightForWidth(width), reference->heightForWidth(width));
            }
            reference->resize(label->size());
            const QImage shown = label->grab().toImage();
            EXPECT_EQ(shown, reference->grab().toImage());
            original->resize(label->size());
            if (shown != original->grab().toImage()) {
                ++moved;
            }
        }
        EXPECT_GT(moved, 0) << "no width at which QLabel strands a quote";
    }
}

} // namespace
} // namespace vendrel
