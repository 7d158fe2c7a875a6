/*
 * Pins down how Serena's log text becomes console records, a tool activity state and a last
 * activity time. Tests of the static helpers pass in lines or records directly. The others write
 * log files into the tree of a `ReaderRig`, run the reader's asynchronous calls to their end with
 * `runTask`, and compare the records or times that come back. Several also compare counts of file
 * reads before and after a change on disk, so there the order of writing, setting the file's time
 * and asking again is part of the test.
 */
#include "services/serena/serena_log_record_reader.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::SerenaLogTree;

namespace {

const QDateTime kReaderNow = test::SerenaLogIndexRig::start();

// The cache is held here as well as by the reader, so a test can ask it how often the file was
// read. `slices` has to stay declared before `reader`, because members are initialized in
// declaration order and the reader is built from it.
struct ReaderRig : test::SerenaLogIndexRig {
    std::shared_ptr<SerenaLogSliceCache> slices = std::make_shared<SerenaLogSliceCache>();
    SerenaLogRecordReader reader{index, slices};

    QList<ConsoleRecord> read() { return test::runTask(reader.readSerenaNativeRecords(project)); }
    // Runs a complete read on each call, so two calls in a test are two requests to the reader,
    // which is what the tests that count file reads rely on.
    QStringList texts() {
        QStringList list;
        for (const ConsoleRecord &record : read()) {
            list.append(record.text);
        }
        return list;
    }
};

// The last line gets its line break too, so bytes appended to such a log later begin a line of
// their own instead of lengthening the last one.
QByteArray logLines(const QStringList &list) { return (list.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(); }

// Gives a timed line without any sign of a tool call. Both the time and the step number come from
// `i`, so a line found in the result can be traced to one position in the log.
QString plain(int i) { return test::serenaLogLine(kReaderNow.addSecs(i), QStringLiteral("serena.agent:work:1"), QStringLiteral("step %1").arg(i)); }

} // namespace

// In a run of backslashes before n, r or t, each pair becomes one backslash, and an odd one left
// over turns the letter into its control character. Three backslashes and an n thus give one
// backslash and a line break, four give two backslashes and an n. Runs before other characters or
// at the end of the line stay as they are, which keeps `C:\\Users` unchanged.
TEST(SerenaRawLayoutTest, BackslashRunsBeforeNRAndT) {
    // Either of these two beginnings makes a line one whose layout is restored: the source name
    // `_log_tool_application` here, the `Result: ` text in the next one. The case with neither
    // keeps its backslash and n.
    const QString tool = QStringLiteral("INFO x serena.tools.tools_base:_log_tool_application:1 - ");
    const QString result = QStringLiteral("INFO x y - Result: ");
    const std::pair<QString, QString> cases[] = {
        {result + QStringLiteral("a\\nb"), result + QStringLiteral("a\nb")},
        {result + QStringLiteral("a\\\\nb"), result + QStringLiteral("a\\nb")},
        {result + QStringLiteral("a\\\\\\nb"), result + QStringLiteral("a\\\nb")},
        {result + QStringLiteral("a\\\\\\\\nb"), result + QStringLiteral("a\\\\nb")},
        {tool + QStringLiteral("col1\\tcol2\\r\\n"), tool + QStringLiteral("col1\tcol2\r\n")},
        {tool + QStringLiteral("C:\\\\Users\\\\x"), tool + QStringLiteral("C:\\\\Users\\\\x")},
        {tool + QStringLiteral("ends with \\\\"), tool + QStringLiteral("ends with \\\\")},
        {tool + QStringLiteral("odd \\q and \\"), tool + QStringLiteral("odd \\q and \\")},
        {QStringLiteral("INFO plain line a\\nb"), QStringLiteral("INFO plain line a\\nb")},
        {result + QStringLiteral("no escapes"), result + QStringLiteral("no escapes")},
    };
    for (const auto &[line, restored] : cases) {
        EXPECT_EQ(SerenaLogRecordReader::restoreSerenaRawLayout(line), restored) << line.toStdString();
    }
}

// Matching and parsing are separate answers. A line can look like the start of a record and still
// give no time: month 13, a tab or two blanks between date and time all match but leave the time
// empty. A fraction is read as part of a second, so `.5` means 500 ms. A blank before the level is
// enough to prevent the match.
TEST(SerenaTimestampTest, LevelTimeAndItsParse) {
    struct Case {
        const char *line;
        bool matches;
        std::optional<QDateTime> time;
    };
    const Case cases[] = {
        {"INFO  2025-03-01 10:15:30,250 [MainThread] x", true, QDateTime(QDate(2025, 3, 1), QTime(10, 15, 30, 250))},
        {"WARNING 2025-03-01 10:15:30.5 [t] x", true, QDateTime(QDate(2025, 3, 1), QTime(10, 15, 30, 500))},
        {"ERROR 2025-03-01 10:15:30 [t] x", true, QDateTime(QDate(2025, 3, 1), QTime(10, 15, 30))},
        {"DEBUG 2025-03-01\t10:15:30 [t] x", true, std::nullopt},
        {"DEBUG 2025-03-01  10:15:30 [t] x", true, std::nullopt},
        {"INFO  2025-13-01 10:15:30 [t] x", true, std::nullopt},
        {" INFO 2025-03-01 10:15:30 [t] x", false, std::nullopt},
        {"Traceback (most recent call last):", false, std::nullopt},
    };
    for (const Case &c : cases) {
        // Declared anew for each line, so a time parsed from an earlier case cannot stand in for
        // one that should be empty.
        std::optional<QDateTime> time;
        EXPECT_EQ(SerenaLogRecordReader::startsWithTimestamp(QString::fromUtf8(c.line), &time), c.matches) << c.line;
        EXPECT_EQ(time, c.time) << c.line;
    }
}

// Records are passed oldest first. Those that say nothing about a tool are passed over, so an
// unrelated record at the end does not hide the tool line before it.
TEST(SerenaToolStateTest, NewestToolLineDecides) {
    const QDateTime t1 = kReaderNow.toUTC();
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    const auto state = [](QList<ConsoleRecord> records) { return SerenaLogRecordReader::latestSerenaToolState(records); };
    // The start at t1 is overruled by the completion two seconds later, and the unrelated record
    // at three seconds is skipped: the expected state is not in progress, with the time t1 + 2 s.
    const auto finished = state({{t1, QStringLiteral("INFO Starting execution of task-12:ReadFileTool"), 1},
                                 {t1.addSecs(2), QStringLiteral("INFO task-12:ReadFileTool completed in 0.4s"), 2},
                                 {t1.addSecs(3), QStringLiteral("INFO unrelated"), 3}});
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->inProgress);
    EXPECT_EQ(finished->time, t1.addSecs(2));

    // The same kinds of line the other way round: a completion followed by the start of another
    // task means that a tool is running since t1 + 5 s.
    const auto running = state({{t1, QStringLiteral("INFO task-12:ReadFileTool completed in 0.4s"), 1},
                                {t1.addSecs(5), QStringLiteral("INFO Starting execution of task-13:FindSymbolTool"), 2}});
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->inProgress);
    EXPECT_EQ(running->time, t1.addSecs(5));

    // A cancelled task has ended just as a completed one has, so it yields a state that is not in
    // progress, not the absence of a state.
    const auto cancelled = state({{t1, QStringLiteral("WARNING Task-7:FindSymbolTool Cancelled by the client"), 1}});
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->inProgress);

    // The epoch is what a record carries when its line gave no time. A tool line with that time
    // yields no state, since the activity could not be dated.
    EXPECT_FALSE(state({{epoch, QStringLiteral("INFO Starting execution of task-13:FindSymbolTool"), 1}}).has_value());
    EXPECT_FALSE(state({{t1, QStringLiteral("INFO nothing about tools"), 1}}).has_value());
    EXPECT_FALSE(state({}).has_value());

    // The words are matched in the record line whatever their case and
    // whatever else the line holds, never in its continuation lines; a
    // character that reads as a Latin letter in lower case (the Kelvin sign
    // as "k") counts as that letter.
    const auto inProgress = state({{t1, QStringLiteral("INFO Starting execution of TASK-3:ReadFileTool « 読み込み »"), 1}});
    ASSERT_TRUE(inProgress.has_value());
    EXPECT_TRUE(inProgress->inProgress);
    const auto kelvin = state({{t1, QStringLiteral("INFO tas\u212A-12:ReadFileTool completed in 0.4s"), 1}});
    ASSERT_TRUE(kelvin.has_value());
    EXPECT_FALSE(kelvin->inProgress);
    ConsoleRecord continued{t1, QStringLiteral("INFO read_file result:\nStarting execution of task-4:ReadFileTool"), 1};
    // `continuationAt` is the index of the line break that ends the record line. It has to be set
    // by hand here because the record was not built by the reader; left unset, it would not tell
    // the second line apart from the first.
    continued.continuationAt = continued.text.indexOf(QLatin1Char('\n'));
    EXPECT_FALSE(state({continued}).has_value());
}

// What Serena writes while it starts and whenever a client opens an MCP
// session names tools and runs tasks of its own; none of it is a tool call.
TEST(SerenaToolStateTest, OnlyRecordsOfAToolBeingExecutedCount) {
    // The second serves as time offset and as order, so the `at` of a case names the one record
    // its state must come from.
    const auto line = [](int second, const char *source, const QString &message) {
        return ConsoleRecord{kReaderNow.addSecs(second).toUTC(),
                             test::serenaLogLine(kReaderNow.addSecs(second), QString::fromLatin1(source), message), second};
    };
    // Holds real tool names in quotes, and is used both during start-up and as the newest record
    // after a finished call. Names of tools alone must not make a state in either place.
    const QString toolList = QStringLiteral(
        "Starting MCP server with 29 tools: ['activate_project', 'check_onboarding_performed', 'create_text_file', "
        "'execute_shell_command', 'find_symbol', 'read_file', 'replace_content', 'search_for_pattern']");
    // Contains the near misses: lists with names such as `ReadFileTool`, and a task that is
    // scheduled and completed but whose name is not that of a tool. `Scheduling
    // Task-2:ReplaceContentTool`, in the cases below, does count, so the word before the task is
    // not what decides.
    const QList<ConsoleRecord> startUp = {
        line(1, "serena.agent:__init__:215", QStringLiteral("Loaded tools (35): read_file, create_text_file, "
                                                             "list_dir, find_file, replace_content, find_symbol")),
        line(2, "serena.agent:_update_active_tools:370",
             QStringLiteral("Active tools (29): activate_project, create_text_file, execute_shell_command, "
                            "ReadFileTool, ReplaceContentTool, SearchForPatternTool, FindSymbolTool")),
        line(3, "serena.task_executor:issue_task:192", QStringLiteral("Scheduling Task-1:init_language_server_manager")),
        line(4, "serena.task_executor:_process_task_queue:160",
             QStringLiteral("Task-1:init_language_server_manager completed in 1.204 seconds")),
        line(5, "mcp.server.lowlevel.server:_handle_request:720", QStringLiteral("Processing request of type "
                                                                                 "ListToolsRequest")),
        line(6, "serena.mcp:server_lifespan:160", toolList),
    };
    const struct {
        const char *name;
        QList<ConsoleRecord> records;
        std::optional<bool> inProgress;  // none: no state
        // Seconds after `kReaderNow` of the deciding record. It is not looked at where no state is
        // expected, hence the 0 in the first case. In the last case it is 10 although a record of
        // second 11 follows, because that one is just a tool list.
        int at;
    } cases[] = {
        {"start-up, tool lists and an MCP session opened", startUp, std::nullopt, 0},
        {"a tool call under way after them",
         startUp + QList<ConsoleRecord>{line(7, "mcp.server.lowlevel.server:_handle_request:720",
                                             QStringLiteral("Processing request of type CallToolRequest")),
                                        line(8, "serena.task_executor:issue_task:192",
                                             QStringLiteral("Scheduling Task-2:ReplaceContentTool"))},
         true, 8},
        {"its application record",
         {line(9, "serena.tools.tools_base:_log_tool_application:155", QStringLiteral("read_file: relative_path='a'"))},
         true, 9},
        {"the call done, then a new session's tool list",
         startUp.mid(0, 2) +
             QList<ConsoleRecord>{line(10, "serena.task_executor:_process_task_queue:160",
                                       QStringLiteral("Task-2:ReplaceContentTool completed in 0.006 seconds")),
                                  line(11, "serena.mcp:server_lifespan:160", toolList)},
         false, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SerenaActivityState> state = SerenaLogRecordReader::latestSerenaToolState(c.records);
        // Compares presence first and stops the test on a difference, so the optional values below
        // are read only when both sides hold one.
        ASSERT_EQ(state.has_value(), c.inProgress.has_value());
        if (state) {
            EXPECT_EQ(state->inProgress, *c.inProgress);
            EXPECT_EQ(state->time, kReaderNow.addSecs(c.at).toUTC());
        }
    }
}

TEST(SerenaRecordReaderTest, ReadsTheLast220000BytesAndDropsTheCutLine) {
    // Record lines of 1,000 bytes: "line NNN " and padding.
    const auto longLines = [](const QString &first, int count) {
        QByteArray content = (first + QLatin1Char('\n')).toUtf8();
        for (int i = 1; i < count; ++i) {
            content += plain(0).toUtf8() + QStringLiteral(" line %1 ").arg(i, 3, 10, QLatin1Char('0')).toUtf8();
            // Pads up to an absolute offset, not by a fixed amount, so line i ends at 1000 * i +
            // `first.size()` whatever the length of the first line. That makes it possible to work
            // out which line the start of the read cuts.
            content = content.leftJustified(1000 * i + first.size(), 'x') + '\n';
        }
        return content;
    };
    ReaderRig rig;
    // This line ties the log to the project but is no activation line. It lies in the part of the
    // large log that the read leaves out, so the project is recognized from the head of the file
    // while the records come from its tail.
    const QString marker = QStringLiteral("config project_root=%1, x").arg(rig.project);
    QByteArray big = longLines(marker, 400);
    big.truncate(300000);
    big += '\n';
    rig.writeLog(big);
    const QList<ConsoleRecord> records = rig.read();
    // The read starts at byte 80,000, inside line 080: that cut line is
    // dropped and line 081 comes first.
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.first().text.startsWith(plain(0) + QStringLiteral(" line 081 ")))
        << records.first().text.left(80).toStdString();
    // Numbering starts at 1,000,000 with the first record that is kept; the dropped line does not
    // use up a number.
    EXPECT_EQ(records.first().order, 1000000);

    ReaderRig small;
    // 199 padded lines and the first one make a little over 199,000 bytes, less than the limit.
    // The read then starts at the beginning of the file, where no line is cut, so the first line
    // must not be dropped.
    small.writeLog(longLines(QStringLiteral("config project_root=%1, x").arg(small.project), 200));
    const QList<ConsoleRecord> whole = small.read();
    ASSERT_EQ(whole.size(), 200);
    EXPECT_TRUE(whole.first().text.startsWith(QStringLiteral("config project_root=")));
}

TEST(SerenaRecordReaderTest, AllLinesAreTheProjectsWhenTheTailHoldsNoActivation) {
    ReaderRig rig;
    // Names the project without being an activation line. With no activation in what was read
    // there is nothing to divide the lines by, and all of them are kept.
    rig.writeLog(logLines({QStringLiteral("config project_root=%1").arg(rig.project), plain(1), plain(2)}));
    EXPECT_EQ(rig.texts(), (QStringList{QStringLiteral("config project_root=%1").arg(rig.project), plain(1), plain(2)}));
}

// Once the tail holds an activation, lines count only from an activation of this project up to the
// next one of another project. Of the numbered lines, 1 comes before any activation and 2 and 4
// follow the other project's, so 3 and 5 remain.
TEST(SerenaRecordReaderTest, LinesBeforeThisProjectsActivationBelongToNoProject) {
    ReaderRig rig;
    const QString other = rig.tree.projectFolder(QStringLiteral("other"));
    // The head makes the log this project's; the tail read holds another
    // project's activation before this project's.
    QByteArray content = logLines({test::serenaActivationLine(kReaderNow, rig.project)});
    // Fills the log beyond the 220,000 bytes of a tail read, so the activation at its head is no
    // longer among the lines read and cannot claim `plain(1)` for the project.
    while (content.size() < 250000) {
        content += logLines({plain(0)});
    }
    content += logLines({plain(1), test::serenaActivationLine(kReaderNow, other), plain(2),
                      test::serenaActivationLine(kReaderNow, rig.project + QStringLiteral("/sub")), plain(3), QStringLiteral("   "),
                      test::serenaActivationLine(kReaderNow, other), plain(4), test::serenaActivationLine(kReaderNow, rig.project),
                      plain(5)});
    rig.writeLog(content);
    // An activation of the folder `/sub` inside the project counts as the project's own. The line
    // of blanks after `plain(3)` leaves no trace, since blanks at the end of a record are dropped.
    EXPECT_EQ(rig.texts(), (QStringList{test::serenaActivationLine(kReaderNow, rig.project + QStringLiteral("/sub")), plain(3),
                                        test::serenaActivationLine(kReaderNow, rig.project), plain(5)}));
}

TEST(SerenaRecordReaderTest, ContinuationLinesTakeTheTimeOfTheirRecord) {
    ReaderRig rig;
    const QString error = test::serenaLogLine(kReaderNow.addSecs(5), QStringLiteral("serena.agent:run:9"), QStringLiteral("boom"),
                                              QStringLiteral("ERROR"));
    // The first line has no time and stands before any record, so it becomes a record itself. The
    // line with the tab looks like a timestamp and therefore ends the stack trace, although its
    // time cannot be parsed.
    rig.writeLog(logLines({QStringLiteral("before any time project_root=%1").arg(rig.project), error, QStringLiteral("Traceback (most recent call last):"),
                        QStringLiteral("  File \"x.py\", line 1"), QStringLiteral("DEBUG 2026-01-15\t12:00:09 [t] tab"),
                        QStringLiteral("after the tab")}));
    // A stack trace is one record with its ERROR line; a line whose time
    // does not parse starts a record without a time.
    const QList<ConsoleRecord> records = rig.read();
    ASSERT_EQ(records.size(), 3);
    const qint64 epoch = 0;
    EXPECT_EQ(records[0].text, QStringLiteral("before any time project_root=%1").arg(rig.project));
    // A record without a time carries the epoch, not an invalid date, and a `continuationAt` of 0
    // says that it has no further lines.
    EXPECT_EQ(records[0].time.toMSecsSinceEpoch(), epoch);
    EXPECT_EQ(records[0].continuationAt, 0);
    EXPECT_EQ(records[1].text, error + QStringLiteral("\nTraceback (most recent call last):\n  File \"x.py\", line 1"));
    EXPECT_EQ(records[1].head(), error);
    EXPECT_EQ(records[1].time, kReaderNow.addSecs(5).toUTC());
    // Order counts records, not lines: the error takes up three lines of the log, and the record
    // after it still has the next number, 1,000,002.
    EXPECT_EQ(records[1].order, 1000001);
    EXPECT_EQ(records[2].text, QStringLiteral("DEBUG 2026-01-15\t12:00:09 [t] tab\nafter the tab"));
    EXPECT_EQ(records[2].time.toMSecsSinceEpoch(), epoch);
    EXPECT_EQ(records[2].order, 1000002);
}

// Lines without a timestamp belong to the record above them. Those after the other project's
// result are therefore dropped together with it, although they say nothing about their project
// themselves.
TEST(SerenaRecordReaderTest, AMultiLineToolResultIsOneRecordAsWritten) {
    ReaderRig rig;
    const QString other = rig.tree.projectFolder(QStringLiteral("other"));
    const QString call = test::serenaToolLine(kReaderNow.addSecs(1), QStringLiteral("read_file: relative_path='a.c'"));
    const QString result = test::serenaResultLine(kReaderNow.addSecs(2), QStringLiteral("#include <stdio.h>"));
    const QString otherResult = test::serenaResultLine(kReaderNow.addSecs(4), QStringLiteral("other's text"));
    rig.writeLog(logLines({test::serenaActivationLine(kReaderNow, rig.project), call, result,
                        // The file's own text: escapes, a blank line, a line
                        // that looks like a tool line, blanks at the end.
                        QStringLiteral("int main() { printf(\"a\\n\"); }"), QString(), QStringLiteral("   "),
                        QStringLiteral("x - Result: task-1:ReadFileTool completed in 1s"), QString(), QStringLiteral("  "),
                        plain(3), test::serenaActivationLine(kReaderNow.addSecs(4), other), otherResult,
                        QStringLiteral("text of the other project"), test::serenaActivationLine(kReaderNow.addSecs(5), rig.project),
                        plain(6)}));
    const QList<ConsoleRecord> records = rig.read();
    QStringList texts;
    for (const ConsoleRecord &record : records) {
        texts << record.text;
    }
    // Blank lines between lines of text are kept, those at the end are cut off. The backslash and
    // n inside `printf` stay two characters: the layout is restored in the record line, not in the
    // lines that follow it.
    EXPECT_EQ(texts, (QStringList{test::serenaActivationLine(kReaderNow, rig.project), call,
                                  result + QStringLiteral("\nint main() { printf(\"a\\n\"); }\n\n   \n"
                                                          "x - Result: task-1:ReadFileTool completed in 1s"),
                                  plain(3), test::serenaActivationLine(kReaderNow.addSecs(5), rig.project), plain(6)}));
    EXPECT_EQ(records[2].time, kReaderNow.addSecs(2).toUTC());
    EXPECT_EQ(records[2].head(), result);
    // The state comes from the record lines, not from the text read.
    const auto state = SerenaLogRecordReader::latestSerenaToolState(records.mid(0, 3));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->inProgress);
    EXPECT_EQ(state->time, kReaderNow.addSecs(2).toUTC());
}

// The log has 902 records: the activation, 900 plain lines and the result. Keeping 520 leaves the
// result and the last 519 plain lines, so the first one is number 900 - 519 = 381. The activation
// is cut off too, yet the lines after it still count as the project's.
TEST(SerenaRecordReaderTest, RestoresToolLinesAndKeepsTheNewest520) {
    ReaderRig rig;
    QStringList content = {test::serenaActivationLine(kReaderNow, rig.project)};
    for (int i = 0; i < 900; ++i) {
        content.append(plain(i));
    }
    // Written as a backslash and an n. The last record must come back with a line break in that
    // place.
    content.append(test::serenaResultLine(kReaderNow.addSecs(901), QStringLiteral("a\\nb")));
    rig.writeLog(logLines(content));
    const QList<ConsoleRecord> records = rig.read();
    ASSERT_EQ(records.size(), 520);
    EXPECT_EQ(records.first().text, plain(381));
    EXPECT_TRUE(records.last().text.endsWith(QStringLiteral("Result: a\nb")));
}

TEST(SerenaRecordReaderTest, AnUnchangedLogIsNotReadAgainAndAVanishedLogEmptiesTheCache) {
    ReaderRig rig;
    // The time is set explicitly to one minute back, so that the later change to 30 seconds back
    // is certain to be a different time, however fast the test runs.
    const QString log = rig.writeLog(logLines({test::serenaActivationLine(kReaderNow, rig.project), plain(1111)}), QStringLiteral("mcp_a.txt"),
                                     kReaderNow.addSecs(-60));
    EXPECT_EQ(rig.texts().last(), plain(1111));
    EXPECT_EQ(rig.slices->fileReads(), 1);
    // Neither its length nor its time changed: nothing is read.
    EXPECT_EQ(rig.texts().last(), plain(1111));
    EXPECT_EQ(rig.slices->fileReads(), 1);
    // Written over with text of the same length: its time tells.
    test::writeAll(log, logLines({test::serenaActivationLine(kReaderNow, rig.project), plain(2222)}));
    SerenaLogTree::setModified(log, kReaderNow.addSecs(-30));
    EXPECT_EQ(rig.texts().last(), plain(2222));
    EXPECT_EQ(rig.slices->fileReads(), 2);
    SerenaLogTree::append(log, "cc\n");
    // The added text has no timestamp, so it has to join the last record even though that record
    // was already read before the file grew.
    EXPECT_EQ(rig.texts().last(), plain(2222) + QStringLiteral("\ncc"));
    QFile::remove(log);
    // A log that is gone gives an empty list to the caller, not an exception, and so does a
    // project path made of blanks below.
    EXPECT_TRUE(rig.read().isEmpty());
    ReaderRig none;
    EXPECT_TRUE(test::runTask(none.reader.readSerenaNativeRecords(QStringLiteral("  "))).isEmpty());
}

TEST(SerenaHistoryTest, TheNewestToolLineOfAMatchingOlderLogGivesTheLastActivity) {
    ReaderRig rig;
    const QDateTime stamp(QDate(2025, 3, 1), QTime(10, 15, 30, 250));
    // The tool line and the result differ by a minute, so the expected time shows that the newer
    // of the two was taken. Its 250 ms must survive as well.
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_old.txt"),
                      logLines({test::serenaActivationLine(stamp, rig.project),
                             test::serenaToolLine(stamp.addSecs(-60), QStringLiteral("read_file: {}")),
                             test::serenaResultLine(stamp, QStringLiteral("done")), plain(3)}),
                      kReaderNow.addSecs(-3600));
    // This log is the newer one but has no tool line. The search must go on to the older log
    // instead of ending here without a result or taking the time of the file.
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_new.txt"),
                      logLines({test::serenaActivationLine(kReaderNow, rig.project), plain(1)}), kReaderNow);
    // Belongs to another project and holds a much later result line. Taking it into account would
    // give `kReaderNow` instead of `stamp`.
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_elsewhere.txt"),
                      logLines({test::serenaActivationLine(kReaderNow, QStringLiteral("/srv/x")),
                             test::serenaResultLine(kReaderNow, QStringLiteral("not ours"))}),
                      kReaderNow.addSecs(-10));
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), stamp.toUTC());
    // Asked again at every refresh of a profile without activity: the logs
    // that did not change are not read again.
    const qint64 reads = rig.reader.historyFileReads();
    // Makes sure the counter works at all; otherwise the comparison after the second call would
    // also hold with 0 on both sides.
    EXPECT_GE(reads, 1);
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), stamp.toUTC());
    EXPECT_EQ(rig.reader.historyFileReads(), reads);
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(QStringLiteral("/srv/none"))), std::nullopt);
}

TEST(SerenaHistoryTest, TheLastToolLineIsFoundBackwardsFromTheEndUpTo8MiBBack) {
    const QDateTime early(QDate(2025, 3, 1), QTime(9, 0, 0));
    const QDateTime toolAt = early.addSecs(60);
    const qint64 lookBack = SerenaLogRecordReader::kHistoryLookBackBytes;
    // Plain lines of about 100 bytes, as many as fill the size.
    const auto filler = [](qint64 size) {
        QByteArray bytes;
        const QByteArray line = QByteArray(99, 'y') + '\n';
        while (bytes.size() + line.size() <= size) {
            bytes += line;
        }
        return bytes + QByteArray(size - bytes.size(), '\n');
    };
    const QByteArray toolLine = logLines({test::serenaToolLine(toolAt, QStringLiteral("read_file: relative_path='a.py'"))});
    // In the last two cases the size of `after` decides where the tool line begins, counted from
    // the end of the file: 500 bytes inside the look-back it is whole and found, 20 bytes outside
    // it has lost its beginning and must not be taken for a tool line.
    const struct {
        const char *name;
        QByteArray before;
        QByteArray after;
        std::optional<QDateTime> found;
    } cases[] = {
        {"a read_file result of 600,000 bytes in lines after it", {}, filler(600000), toolAt.toUTC()},
        {"its result on one line of 700,000 bytes", {},
         logLines({test::serenaResultLine(toolAt.addSecs(5), QString(700000, u'a')), plain(1)}),
         toolAt.addSecs(5).toUTC()},
        {"8 MiB of other lines after it", {}, filler(lookBack + 1000), std::nullopt},
        {"starting 500 bytes inside the look-back", filler(1000), filler(lookBack - 500 - toolLine.size()), toolAt.toUTC()},
        {"cut by the look-back's start", filler(1000), filler(lookBack + 20 - toolLine.size()), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRig rig;
        // The activation stays at the head, so the log is the project's in every case. Its time is
        // a minute before the tool line's and must not be reported as activity when no tool line
        // is found.
        rig.writeLog(logLines({test::serenaActivationLine(early, rig.project)}) + c.before + toolLine + c.after);
        EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), c.found);
    }
}

TEST(SerenaHistoryTest, OfALogThatOnlyGrewOnlyWhatItGainedIsRead) {
    const QDateTime early(QDate(2025, 3, 1), QTime(9, 0, 0));
    ReaderRig rig;
    // The tool line stands near the start and about a megabyte of plain lines follows, so it is
    // far from anything appended later.
    QByteArray content = logLines({test::serenaActivationLine(early, rig.project),
                                   test::serenaToolLine(early, QStringLiteral("find_symbol: name_path='Shop'"))});
    while (content.size() < 1000000) {
        content += logLines({plain(2)});
    }
    const QString log = rig.writeLog(content);
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), early.toUTC());
    // A line more, without a tool: the one read, the tool line kept.
    qint64 reads = rig.reader.historyFileReads();
    SerenaLogTree::append(log, logLines({plain(3)}));
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), early.toUTC());
    // The appended line holds no tool call, so the time has to come from what was remembered of
    // the earlier read, and exactly one further read is allowed.
    EXPECT_EQ(rig.reader.historyFileReads(), reads + 1);
    // A tool line more: the newer one.
    SerenaLogTree::append(log, logLines({test::serenaResultLine(early.addSecs(30), QStringLiteral("Shop found"))}));
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), early.addSecs(30).toUTC());
    // Written anew, shorter: read again from its end.
    reads = rig.reader.historyFileReads();
    // A file that became shorter did not just grow, so the tool line remembered from its former
    // content must be forgotten: the result is empty, not the old time.
    test::writeAll(log, logLines({test::serenaActivationLine(early, rig.project), plain(4)}));
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(rig.project)), std::nullopt);
    EXPECT_GT(rig.reader.historyFileReads(), reads);
}

// As many logs as the reader keeps what it read of, none with a tool line
// (four projects never used yet): a live log that grows is read again on
// its own, and the other projects' logs are not read again at all.
TEST(SerenaHistoryTest, AGrowingLogAmongAFullCacheIsReadAgainAlone) {
    ReaderRig rig;
    const QStringList projects{rig.project, QStringLiteral("/srv/one"), QStringLiteral("/srv/two"),
                               QStringLiteral("/srv/three")};
    // One project gets as many logs as a search reads for it, and four projects together fill what
    // the reader keeps.
    const int perProject = SerenaLogRecordReader::kHistoryFilesRead;
    QString live;
    for (int p = 0; p < projects.size(); ++p) {
        for (int i = 0; i < perProject; ++i) {
            // Each log is one second older than the one written before it, which gives a definite
            // order from newest to oldest. The first, kept as `live`, is the newest log of the
            // first project.
            const QString log = rig.tree.writeLog(
                QStringLiteral("day"), QStringLiteral("mcp_%1_%2.txt").arg(p).arg(i),
                logLines({test::serenaActivationLine(kReaderNow, projects[p]), plain(i)}),
                kReaderNow.addSecs(-(p * perProject + i)));
            if (live.isEmpty()) {
                live = log;
            }
        }
    }
    // This first round over all projects fills the cache. With no tool line anywhere, no search
    // can end early at a newer log.
    for (const QString &project : projects) {
        EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(project)), std::nullopt);
    }
    qint64 reads = rig.reader.historyFileReads();
    SerenaLogTree::append(live, logLines({plain(99)}));
    EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(projects[0])), std::nullopt);
    EXPECT_EQ(rig.reader.historyFileReads(), reads + 1);
    reads = rig.reader.historyFileReads();
    // If reading the live log again had pushed another log out of the cache, it would show here as
    // an additional read.
    for (const QString &project : projects.mid(1)) {
        EXPECT_EQ(test::runTask(rig.reader.recoverHistoricalLastActivity(project)), std::nullopt);
    }
    EXPECT_EQ(rig.reader.historyFileReads(), reads);
}
