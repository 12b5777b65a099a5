// The firmware folder beside the program: which files a tab offers, in which
// order, the README under them, and how a stored name selects an entry again.

#include "core/path_bytes.h"
#include "ui/firmware_folder.h"

#include <QApplication>
#include <QComboBox>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(FirmwareFolder::Order)

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Made by its bytes, so that a name which is no valid UTF-8 is what the folder holds.
bool makeEntry(const QByteArray &path, bool folder)
{
    if (folder)
        return ::mkdir(path.constData(), 0700) == 0;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0;
}

const QStringList kHex{QStringLiteral("*.hex"), QStringLiteral("*.HEX")};
const QStringList kBin{QStringLiteral("*.bin"), QStringLiteral("*.BIN")};

} // namespace

class TestFirmwareFolder : public QObject
{
    Q_OBJECT

private slots:
    void listing_data();
    void listing();
    void missingFolder();
    void folderBesideTheProgram();
    void storedName_data();
    void storedName();
};

void TestFirmwareFolder::listing_data()
{
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<FirmwareFolder::Order>("order");
    QTest::addColumn<QList<QByteArray>>("files"); // names as bytes; a trailing "/" makes a folder
    QTest::addColumn<QByteArray>("readme");   // empty: no README.txt
    QTest::addColumn<QStringList>("entries"); // in order; sorted when the order is the directory's
    QTest::addColumn<QString>("readmeText");

    const auto asListed = FirmwareFolder::Order::AsListed;
    const auto byName = FirmwareFolder::Order::ByNameIgnoringCase;
    QTest::newRow("hex, by name ignoring case")
        << kHex << byName << QList<QByteArray>{"B.hex", "a.HEX", "c.txt", "d.hex/"} << QByteArray("Put packages here.")
        << QStringList{"a", "B"} << QStringLiteral("Put packages here.");
    QTest::newRow("hex, as listed") << kHex << asListed
                                    << QList<QByteArray>{"A.hex", "B.HEX", "C.bin", "x.tar.hex", "y.Hex"} << QByteArray()
                                    << QStringList{"A", "B", "x.tar", "y"} << QString();
    QTest::newRow("bin, every letter case once")
        << kBin << asListed << QList<QByteArray>{"A.bin", "b.BIN", "c.Bin", "x.tar.bin", "y.hex", "z.bin/"}
        << QByteArray("line 1\r\nline 2\r\n") << QStringList{"A", "b", "c", "x.tar"} << QStringLiteral("line 1\nline 2\n");
    QTest::newRow("no files, README only") << kHex << byName << QList<QByteArray>{} << QByteArray("<b>Note</b>")
                                           << QStringList{} << QStringLiteral("<b>Note</b>");
    // Byte 0xE9 alone is no UTF-8: the entry's path must still name this file.
    QTest::newRow("name that is not UTF-8") << kHex << asListed << QList<QByteArray>{"caf\xE9.hex", "plain.hex"}
                                            << QByteArray() << QStringList{path_bytes::decode("caf\xE9"), "plain"}
                                            << QString();
}

void TestFirmwareFolder::listing()
{
    QFETCH(QStringList, filters);
    QFETCH(FirmwareFolder::Order, order);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QByteArray, readme);
    QFETCH(QStringList, entries);
    QFETCH(QString, readmeText);

    QTemporaryDir programDir;
    QVERIFY(programDir.isValid());
    const QDir folder(programDir.filePath(QStringLiteral("Some Firmware")));
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    const QByteArray folderBytes = QFile::encodeName(folder.absolutePath()) + '/';
    for (const QByteArray &file : files) {
        const bool isFolder = file.endsWith('/');
        QVERIFY2(makeEntry(folderBytes + (isFolder ? file.chopped(1) : file), isFolder), file.constData());
    }
    if (!readme.isEmpty())
        QVERIFY(writeFile(folder.filePath(QStringLiteral("README.txt")), readme));

    const FirmwareFolder rule(QStringLiteral("Some Firmware"), filters, order, Qt::CaseSensitive);
    const FirmwareFolder::Contents contents = rule.read(programDir.path());
    QStringList texts;
    for (const FirmwareFolder::Entry &entry : contents.entries) {
        texts << entry.text;
        // The path is where the file is, whatever the text dropped.
        QVERIFY2(QFileInfo(entry.path).isAbsolute(), qPrintable(entry.path));
        const int fd = ::open(path_bytes::encode(entry.path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY2(fd >= 0, qPrintable(entry.path));
        char content[2] = {};
        const ssize_t n = ::read(fd, content, sizeof content);
        ::close(fd);
        QVERIFY2(n == 1 && content[0] == 'x', qPrintable(entry.path));
        QCOMPARE(QFileInfo(entry.path).completeBaseName(), entry.text);
        QCOMPARE(QFileInfo(entry.path).absolutePath(), folder.absolutePath());
    }
    if (order == FirmwareFolder::Order::AsListed)
        texts.sort(Qt::CaseInsensitive); // the directory's own order is not ours to check
    QCOMPARE(texts, entries);
    QCOMPARE(contents.readme, readmeText);
}

void TestFirmwareFolder::missingFolder()
{
    QTemporaryDir programDir;
    QVERIFY(programDir.isValid());
    const FirmwareFolder rule(QStringLiteral("COP Firmware"), kHex, FirmwareFolder::Order::ByNameIgnoringCase,
                              Qt::CaseSensitive);
    const FirmwareFolder::Contents contents = rule.read(programDir.path());
    QVERIFY(contents.entries.isEmpty());
    QVERIFY(contents.readme.isEmpty());
}

// Without a directory given, the folder is the one beside the program.
void TestFirmwareFolder::folderBesideTheProgram()
{
    const FirmwareFolder rule(QStringLiteral("ECAT Firmware"), kBin, FirmwareFolder::Order::AsListed,
                              Qt::CaseSensitive);
    QCOMPARE(rule.path(QString()), QCoreApplication::applicationDirPath() + QStringLiteral("/ECAT Firmware"));
    QCOMPARE(rule.path(QStringLiteral("/opt/x")), QStringLiteral("/opt/x/ECAT Firmware"));
}

void TestFirmwareFolder::storedName_data()
{
    QTest::addColumn<int>("sensitivity"); // Qt::CaseSensitivity
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("index");

    // The list holds coupler_v1, Coupler_V2, COUPLER_V2.
    QTest::newRow("exact") << int(Qt::CaseSensitive) << "Coupler_V2" << 1;
    QTest::newRow("other case, case counts") << int(Qt::CaseSensitive) << "Coupler_V1" << -1;
    QTest::newRow("other case, case ignored") << int(Qt::CaseInsensitive) << "Coupler_V1" << 0;
    QTest::newRow("case ignored, first of two") << int(Qt::CaseInsensitive) << "COUPLER_V2" << 1;
    QTest::newRow("prefix only") << int(Qt::CaseInsensitive) << "coupler" << -1;
    QTest::newRow("gone") << int(Qt::CaseSensitive) << "coupler_v3" << -1;
}

void TestFirmwareFolder::storedName()
{
    QFETCH(int, sensitivity);
    QFETCH(QString, stored);
    QFETCH(int, index);
    const FirmwareFolder rule(QStringLiteral("Module Firmware"), kHex, FirmwareFolder::Order::AsListed,
                              Qt::CaseSensitivity(sensitivity));
    QComboBox list;
    list.addItems({QStringLiteral("coupler_v1"), QStringLiteral("Coupler_V2"), QStringLiteral("COUPLER_V2")});
    QCOMPARE(rule.findStoredName(list, stored), index);
}

QTEST_MAIN(TestFirmwareFolder)
#include "tst_firmware_folder.moc"
