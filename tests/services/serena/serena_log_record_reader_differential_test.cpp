// The record reader on bytes against the reader as it was written on
// decoded text (the reference in the test support): on generated logs
// appended piece by piece, both give the same records and the same last
// tool activity after every piece.

#include "services/serena/serena_log_record_reader.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/serena_log_generator.h"
#include "support/serena_log_text_reference.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

const QDateTime kReaderDifferentialNow = test::SerenaLogIndexRig::start();

// A record in one line of text, every field shown.
QStringList described(const QList<ConsoleRecord> &records) {
    QStringList out;
    for (const ConsoleRecord &record : records) {
        out.append(QStringLiteral("%1 | %2 | %3 | %4")
                       .arg(record.order)
                       .arg(record.time.toMSecsSinceEpoch())
                       .arg(record.continuationAt)
                       .arg(record.text));
    }
    return out;
}

struct ReaderDifferentialRig : test::SerenaLogIndexRig {
    SerenaLogRecordReader reader{index};
    test::reference::RecordReader expected{index};

    void compare(const char *when) {
        const QList<ConsoleRecord> records = test::runTask(reader.readSerenaNativeRecords(project));
        const QList<ConsoleRecord> expectedRecords = test::runTask(expected.readSerenaNativeRecords(project));
        ASSERT_EQ(described(records), described(expectedRecords)) << when;
        for (qsizetype i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records.at(i).time, expectedRecords.at(i).time) << when << ", record " << i;
        }
        ASSERT_EQ(SerenaLogRecordReader::latestSerenaToolState(records).has_value(),
                  SerenaLogRecordReader::latestSerenaToolState(expectedRecords).has_value())
            << when;
        ASSERT_EQ(test::runTask(reader.recoverHistoricalLastActivity(project)),
                  test::runTask(expected.recoverHistoricalLastActivity(project)))
            << when;
    }
};

struct ReaderScenario {
    const char *name;
    unsigned seed;
    qsizetype headBytes;
    qsizetype appendedBytes;
    qsizetype largestPiece;
    bool activations;  // false: the log names its project by a marker only
};

} // namespace

TEST(SerenaLogRecordReaderDifferentialTest, GivesTheRecordsOfTheTextReaderOnGeneratedLogs) {
    const ReaderScenario scenarios[] = {
        {"small pieces from the start", 21, 0, 60000, 900, true},
        {"a long log read from its last 220,000 bytes", 22, 700000, 250000, 40000, true},
        {"a tail without any activation", 23, 400000, 120000, 20000, false},
        {"a few lines, byte by byte", 24, 0, 1200, 3, true},
    };
    for (const ReaderScenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        ReaderDifferentialRig rig;
        test::SerenaLogGenerator generator(scenario.seed, kReaderDifferentialNow, rig.project,
                                           rig.tree.projectFolder(QStringLiteral("other")));
        const auto generated = [&](qsizetype bytes) {
            QByteArray lines = generator.lines(bytes);
            if (!scenario.activations) {
                lines.replace("_activate_project:", "_activate_nothing:");
            }
            return lines;
        };
        const QByteArray head = scenario.activations
                                    ? test::serenaActivationLine(kReaderDifferentialNow, rig.project).toUtf8() + "\n"
                                    : QStringLiteral("config project_root=%1, x\n").arg(rig.project).toUtf8();
        const QString log = rig.writeLog(QByteArray("\xEF\xBB\xBF") + head + generated(scenario.headBytes));
        rig.compare("first read");
        int step = 0;
        for (const QByteArray &piece : generator.pieces(generated(scenario.appendedBytes), scenario.largestPiece)) {
            test::SerenaLogTree::append(log, piece);
            rig.compare(qPrintable(QStringLiteral("after piece %1 of %2 bytes").arg(step).arg(piece.size())));
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            ++step;
        }
        // A log replaced by a shorter one is read from its start by both.
        rig.writeLog(head + generated(3000));
        rig.compare("after the log was replaced");
    }
}

TEST(SerenaLogRecordReaderDifferentialTest, GivesTheRecordsOfTheTextReaderOnAwkwardLines) {
    // Each log is read whole, then once more after an unfinished line with
    // a character cut short is added.
    const QByteArray result = test::serenaResultLine(kReaderDifferentialNow, QStringLiteral("a\\nb")).toUtf8();
    const QByteArray record = test::serenaLogLine(kReaderDifferentialNow.addSecs(1), QStringLiteral("serena.agent:x:1"), QStringLiteral("x")).toUtf8();
    const QByteArray logs[] = {
        // Blanks beyond ASCII: a line of no-break or ideographic spaces is
        // blank inside a record and dropped at its end.
        result + "\n\xC2\xA0\n" + record + "\n\xE3\x80\x80 \t\ntext\n\xC2\xA0\n",
        // Line ends of every kind, a byte-order mark inside, invalid bytes.
        result + "\r\n\xEF\xBB\xBF" "continued\r" + record + "\rbad \xFF\x80 \xC0\xAF\n\n\r\n",
        // Text before the first record line, a record line that carries no
        // time, a tool result line without a time.
        "orphan \xE0\xB8\xAA\nmore\nINFO 2026-01-15  12:00:00 [t] x - Result: a\\tb\nafter\n",
        // An activation inside a continuation line: no line before the
        // first activation is the project's.
        record + "\n  " + test::serenaActivationLine(kReaderDifferentialNow, QStringLiteral("/elsewhere")).toUtf8() + "\nline\n",
        // No activation at all: every line is the project's.
        record + "\n" + result + "\n",
    };
    for (const QByteArray &log : logs) {
        SCOPED_TRACE(log.toHex().toStdString());
        ReaderDifferentialRig rig;
        const QString path = rig.writeLog(QStringLiteral("config project_root=%1, x\n").arg(rig.project).toUtf8() + log);
        rig.compare("read whole");
        test::SerenaLogTree::append(path, result + " unfinished \xE0\xB8");
        rig.compare("with an unfinished line");
        test::SerenaLogTree::append(path, "\xAA \\");
        rig.compare("with an unfinished line that ends in a backslash");
    }
}
