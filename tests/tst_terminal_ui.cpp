#include "cli/terminal_ui.h"

#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

// Everything a TerminalUi wrote to its stream.
class Captured
{
public:
    Captured() : m_file(std::tmpfile()) {}
    ~Captured()
    {
        if (m_file)
            std::fclose(m_file);
    }
    std::FILE *file() const { return m_file; }
    QByteArray text() const
    {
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

class TestTerminalUi : public QObject
{
    Q_OBJECT

private slots:
    void messagesGoOutAsTitleAndText_data();
    void messagesGoOutAsTitleAndText();
    void plainProgressPrintsLabelsAndTenths();
    void terminalProgressRedrawsOneLine();
    void interruptCancels();
};

void TestTerminalUi::messagesGoOutAsTitleAndText_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("with title") << "Load hex file error" << "File format error."
                                << QByteArray("Load hex file error: File format error.\n");
    QTest::newRow("without title") << "" << "Firmware of Remote IO has beed updated."
                                   << QByteArray("Firmware of Remote IO has beed updated.\n");
}

void TestTerminalUi::messagesGoOutAsTitleAndText()
{
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QByteArray, line);
    for (bool interactive : {false, true}) {
        Captured out;
        {
            TerminalUi ui(interactive, out.file());
            ui.showMessage(UpdateUi::Icon::Warning, title, text);
        }
        QCOMPARE(out.text(), line);
    }
}

void TestTerminalUi::plainProgressPrintsLabelsAndTenths()
{
    Captured out;
    {
        TerminalUi ui(false, out.file());
        ui.progressStart(QStringLiteral("Writing"), QStringLiteral("Abort"), 0, 1000, 0);
        for (int value = 0; value <= 1000; value += 25)
            ui.progressValue(value);
        ui.progressLabel(QStringLiteral("Reading"));
        ui.progressRange(0, 200);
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
    QCOMPARE(text.count('\n'), 2); // the bar stays on one line until it closes
}

void TestTerminalUi::interruptCancels()
{
    Captured out;
    TerminalUi ui(false, out.file());
    QVERIFY(!ui.cancelled());
    std::raise(SIGINT);
    QVERIFY(ui.cancelled());
}

QTEST_GUILESS_MAIN(TestTerminalUi)
#include "tst_terminal_ui.moc"
