/*
 * Drives a TerminalUi and checks the bytes it writes, and checks that file names survive the trip
 * from bytes to text and back. The output tests hand the ui a temporary stream, make the calls a
 * run would make, let the ui go out of scope and then compare the whole stream. Details given
 * through deviceSaid() or outcomeDetail() wait for the next showMessage(), so the order of those
 * calls decides what is printed. The interrupt test sends a real SIGINT to the thread that is
 * pausing.
 */
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

// Lets the enum travel in a QVariant, which addColumn and QFETCH need. It has to stand outside the
// unnamed namespace and before the first use.
Q_DECLARE_METATYPE(UpdateUi::Icon)

namespace {

// Everything a TerminalUi wrote to its stream.
class Captured
{
public:
    Captured() : m_file(std::tmpfile()) {}
    ~Captured()
    {
        // Closing a stream from tmpfile() also deletes its file, so the tests leave nothing on
        // disk.
        if (m_file)
            std::fclose(m_file);
    }
    std::FILE *file() const { return m_file; }
    QByteArray text() const
    {
        // The stream is open for both writing and reading, and C wants a flush or a seek between
        // the two. The rewind then makes the loop below read from the first byte, not from where
        // the ui stopped writing.
        std::fflush(m_file);
        std::rewind(m_file);
        QByteArray all;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0)
            all.append(chunk, int(n));
        return all;
    }

private:
    std::FILE *m_file;
};

} // namespace

// QtTest finds the private slots through the meta object: a slot named x_data fills the table and
// x then runs once per row. A test that isn't declared here never runs.
class TestTerminalUi : public QObject
{
    Q_OBJECT

private slots:
    void messagesGoOutAsTitleAndText_data();
    void messagesGoOutAsTitleAndText();
    void deviceDetailFollowsAFailure_data();
    void deviceDetailFollowsAFailure();
    void detailOfSeveralLinesAndOfAnOutcome();
    void pathTextKeepsEveryByte_data();
    void pathTextKeepsEveryByte();
    void plainProgressPrintsLabelsAndTenths();
    void terminalProgressRedrawsOneLine();
    void interruptCancels();
};

// An empty title drops the ": " as well. The row of control bytes passes its length because the
// text holds NULs, at which a plain C string would end: 5 characters of "data:" and 8 groups of 5,
// such as "[0]=" and its byte, make 45.
void TestTerminalUi::messagesGoOutAsTitleAndText_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("with title") << "Load hex file error" << "File format error."
                                << QByteArray("Load hex file error: File format error.\n");
    QTest::newRow("without title") << "" << "Firmware of Remote IO has beed updated."
                                   << QByteArray("Firmware of Remote IO has beed updated.\n");
    // Device bytes as the coupler's format error carries them, one character each.
    QTest::newRow("control bytes escaped, all of them")
        << "Format error exception"
        << QString::fromLatin1("data:[0]=\0[1]=\x01[2]=\n[3]=\x1b[4]=\x7f[5]=\x9c[6]=A[7]=\0", 45)
        << QByteArray("Format error exception: data:[0]=\\x00[1]=\\x01[2]=\\x0A[3]=\\x1B[4]=\\x7F[5]=\\x9C[6]=A"
                      "[7]=\\x00\n");
    // Byte 0xE9 is not valid UTF-8 here, so the name carries it as the lone surrogate 0xDC00 +
    // 0xE9 = 0xDCE9. The output shows it as an escaped byte again.
    QTest::newRow("a byte kept from a file name") << "Load hex file error"
                                                  << QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".hex")
                                                  << QByteArray("Load hex file error: caf\\xE9.hex\n");
    // A backslash already in the text is not doubled, so a literal "\x41" looks the same as an
    // escape would.
    QTest::newRow("printable text stays") << "" << QString::fromUtf8("caf\xc3\xa9 \xe2\x80\x94 \\x41")
                                          << QByteArray("caf\xc3\xa9 \xe2\x80\x94 \\x41\n");
}

void TestTerminalUi::messagesGoOutAsTitleAndText()
{
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QByteArray, line);
    // With no progress line open, the interactive flag must make no difference to a message. Each
    // round gets a stream of its own, since text() returns everything written so far.
    for (bool interactive : {false, true}) {
        Captured out;
        {
            TerminalUi ui(interactive, out.file());
            ui.showMessage(UpdateUi::Icon::Warning, title, text);
        }
        QCOMPARE(out.text(), line);
    }
}

void TestTerminalUi::deviceDetailFollowsAFailure_data()
{
    QTest::addColumn<UpdateUi::Icon>("icon");
    QTest::addColumn<QByteArray>("lines");
    const char detail[] = "SDO 0x5100:06 aborted 0x08000020 Data cannot be transferred or stored to the application";
    QTest::newRow("critical") << UpdateUi::Icon::Critical
                              << QByteArray("Burning Firmware Failed\nDevice: ") + detail + "\n";
    QTest::newRow("warning") << UpdateUi::Icon::Warning << QByteArray("Burning Firmware Failed\nDevice: ") + detail + "\n";
    // A success says nothing of an earlier refusal.
    QTest::newRow("information") << UpdateUi::Icon::Information << QByteArray("Burning Firmware Failed\n");
}

// The device's own words come after the design's message, once, and never
// reach a later message.
void TestTerminalUi::deviceDetailFollowsAFailure()
{
    QFETCH(UpdateUi::Icon, icon);
    QFETCH(QByteArray, lines);
    Captured out;
    {
        TerminalUi ui(false, out.file());
        ui.deviceSaid(QStringLiteral(
            "SDO 0x5100:06 aborted 0x08000020 Data cannot be transferred or stored to the application"));
        // In the information row the detail is neither printed here nor kept: the critical message
        // that follows would show it if it were still waiting.
        ui.showMessage(icon, QString(), QStringLiteral("Burning Firmware Failed"));
        ui.showMessage(UpdateUi::Icon::Critical, QString(), QStringLiteral("Again"));
    }
    QCOMPARE(out.text(), lines + "Again\n");
}

// Each line of a detail is a "Device: " line; an outcome's detail (the modules a
// cancelled run had updated) goes with an information message too.
void TestTerminalUi::detailOfSeveralLinesAndOfAnOutcome()
{
    Captured out;
    {
        TerminalUi ui(false, out.file());
        ui.deviceSaid(QStringLiteral("module 3: E 0 63 returned 9\nUpdated before the failure: modules 1-2"));
        ui.showMessage(UpdateUi::Icon::Critical, QString(), QStringLiteral("Failed"));
        // Unlike deviceSaid(), whose text an information message leaves out, this one is shown
        // there. The "Done" message then proves that it was used up.
        ui.outcomeDetail(QStringLiteral("Updated before the cancel: module 1"));
        ui.showMessage(UpdateUi::Icon::Information, QString(), QStringLiteral("Cancelled"));
        ui.showMessage(UpdateUi::Icon::Information, QString(), QStringLiteral("Done"));
    }
    QCOMPARE(out.text(), QByteArray("Failed\nDevice: module 3: E 0 63 returned 9\n"
                                    "Device: Updated before the failure: modules 1-2\n"
                                    "Cancelled\nDevice: Updated before the cancel: module 1\nDone\n"));
}

// A byte that is no part of valid UTF-8 becomes one character, 0xDC00 plus the byte. Rejected
// sequences are split byte by byte: C0 AF must not turn into a slash, ED A0 80 would be the
// surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
void TestTerminalUi::pathTextKeepsEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ASCII") << QByteArray("/tmp/a b.hex") << QStringLiteral("/tmp/a b.hex");
    QTest::newRow("valid UTF-8") << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80")
                                 << QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80");
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.hex") << QStringLiteral("caf") + QChar(0xDCE9) + ".hex";
    QTest::newRow("cut sequence") << QByteArray("a\xe2\x80") << QStringLiteral("a") + QChar(0xDCE2) + QChar(0xDC80);
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QString(QChar(0xDCC0)) + QChar(0xDCAF);
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80")
                                       << QString(QChar(0xDCED)) + QChar(0xDCA0) + QChar(0xDC80);
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80")
                                    << QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80);
    QTest::newRow("lone continuation, then ASCII") << QByteArray("\x80x") << QString(QChar(0xDC80)) + "x";
}

// Any byte string decodes and encodes back to itself; valid UTF-8 decodes as UTF-8.
void TestTerminalUi::pathTextKeepsEveryByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(path_bytes::decode(bytes), text);
    QCOMPARE(path_bytes::encode(text), bytes);
}

void TestTerminalUi::plainProgressPrintsLabelsAndTenths()
{
    Captured out;
    {
        TerminalUi ui(false, out.file());
        ui.progressStart(QStringLiteral("Writing"), QStringLiteral("Abort"), 0, 1000, 0);
        // The 41 values give only 11 lines, one for each tenth: 0 prints 0%, then 25, 50 and 75
        // print nothing, and 100 prints 10%.
        for (int value = 0; value <= 1000; value += 25)
            ui.progressValue(value);
        ui.progressLabel(QStringLiteral("Reading"));
        ui.progressRange(0, 200);
        // 100 of 200 prints 50% at once, without the tenths that were skipped, and 101 lies in the
        // same tenth and adds nothing. The new label starts the count again.
        ui.progressValue(100);
        ui.progressValue(101);
        ui.progressClose();
    }
    QByteArray expected = "Writing\n";
    for (int tenth = 0; tenth <= 10; ++tenth)
        expected += "Writing: " + QByteArray::number(tenth * 10) + "%\n";
    expected += "Reading\nReading: 50%\n";
    QCOMPARE(out.text(), expected);
}

void TestTerminalUi::terminalProgressRedrawsOneLine()
{
    Captured out;
    {
        TerminalUi ui(true, out.file());
        ui.progressStart(QStringLiteral("Writing"), QStringLiteral("Abort"), 0, 200, 0);
        ui.progressRange(0, 200);
        ui.progressValue(50);
        ui.progressValue(200);
        ui.progressClose();
        ui.showMessage(UpdateUi::Icon::Information, QString(), QStringLiteral("done"));
    }
    const QByteArray text = out.text();
    QVERIFY2(text.startsWith("\rWriting ["), text.constData());
    QVERIFY2(text.contains("100%"), text.constData());
    QVERIFY2(text.endsWith("\ndone\n"), text.constData());
    // One newline comes from closing the bar and one from the message, so redrawing must not add
    // any.
    QCOMPARE(text.count('\n'), 2); // the bar stays on one line until it closes
}

// Ctrl-C in the middle of a pause is recorded, and the pause still lasts its time.
void TestTerminalUi::interruptCancels()
{
    Captured out;
    TerminalUi ui(false, out.file());
    QVERIFY(!ui.cancelled());
    const int ms = 400;
    // Taken here because inside the lambda pthread_self() would name the interrupter, and the
    // signal would not break into the pause.
    const pthread_t pausing = pthread_self();
    // SIGINT ends a process by default, so the ui has to exist before this thread starts.
    std::thread interrupter([pausing] {
        // Aimed into the pause; the assertions hold wherever it lands.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(pausing, SIGINT);
    });
    QElapsedTimer clock;
    clock.start();
    ui.pause(ms);
    const qint64 elapsed = clock.elapsed();
    // Joined before the checks: a failing check returns at once, and destroying a thread that is
    // still joinable ends the program.
    interrupter.join();
    QTRY_VERIFY(ui.cancelled());
    QVERIFY2(elapsed >= ms, qPrintable(QString::number(elapsed)));
}

// No window is needed, so the tests run under a plain QCoreApplication.
QTEST_GUILESS_MAIN(TestTerminalUi)
#include "tst_terminal_ui.moc"
