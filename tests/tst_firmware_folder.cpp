// A tab's firmware folders: which folders are listed (beside the program, else
// the user's own and the system ones), which files a tab offers, in which
// order, the README under them, and how a stored name selects an entry again.

#include "core/path_bytes.h"
#include "ui/firmware_folder.h"

#include <QApplication>
#include <QComboBox>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The order column of listing_data() travels inside a QVariant, which can hold this enum only once
// it is declared as a meta type. The macro has to stand at global scope, so it comes before the
// unnamed namespace.
Q_DECLARE_METATYPE(FirmwareFolder::Order)

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // A short write counts as a failure too. The QFile destructor closes the file on return, so
    // the bytes are on disk before the caller reads the folder. The folder itself must exist
    // already.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Made by its bytes, so that a name which is no valid UTF-8 is what the folder holds.
bool makeEntry(const QByteArray &path, bool folder)
{
    if (folder)
        return ::mkdir(path.constData(), 0700) == 0;
    // O_EXCL makes a name that is already there an error, so a row that lists the same file twice
    // fails at setup instead of testing one file fewer than it claims.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The single byte x is the mark that listing() reads back through the path of each entry.
    return fd >= 0 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0;
}

// Two spellings are given, yet a row below also expects y.Hex to be offered, so the match has to
// ignore letter case rather than compare with these two patterns literally.
const QStringList kHex{QStringLiteral("*.hex"), QStringLiteral("*.HEX")};
const QStringList kBin{QStringLiteral("*.bin"), QStringLiteral("*.BIN")};

} // namespace

// QtTest runs the private slots in the order declared here and calls the one ending in _data first
// to fill the table for its partner. The cases share no members; those that need files on disk
// build them in a temporary directory of their own.
class TestFirmwareFolder : public QObject
{
    Q_OBJECT

private slots:
    void listing_data();
    void listing();
    void searchOrder_data();
    void searchOrder();
    void folderBesideTheProgram();
    void storedName_data();
    void storedName();
    void listFollowsTheFolder();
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
    // c.txt fails the filter and d.hex is a folder, which leaves B and a. Ignoring case puts a
    // first; a plain comparison by character code would put B first.
    QTest::newRow("hex, by name ignoring case")
        << kHex << byName << QList<QByteArray>{"B.hex", "a.HEX", "c.txt", "d.hex/"} << QByteArray("Put packages here.")
        << QStringList{"a", "B"} << QStringLiteral("Put packages here.");
    // Only the last suffix is dropped from the text, so x.tar.hex is shown as x.tar.
    QTest::newRow("hex, as listed") << kHex << asListed
                                    << QList<QByteArray>{"A.hex", "B.HEX", "C.bin", "x.tar.hex", "y.Hex"} << QByteArray()
                                    << QStringList{"A", "B", "x.tar", "y"} << QString();
    // With case ignored, A.bin fits both patterns of kBin, but it may appear only once. The README
    // also shows that CR LF line ends come back as plain LF.
    QTest::newRow("bin, every letter case once")
        << kBin << asListed << QList<QByteArray>{"A.bin", "b.BIN", "c.Bin", "x.tar.bin", "y.hex", "z.bin/"}
        << QByteArray("line 1\r\nline 2\r\n") << QStringList{"A", "b", "c", "x.tar"} << QStringLiteral("line 1\nline 2\n");
    // An empty list must not suppress the README, and its markup characters have to come back
    // unchanged.
    QTest::newRow("no files, README only") << kHex << byName << QList<QByteArray>{} << QByteArray("<b>Note</b>")
                                           << QStringList{} << QStringLiteral("<b>Note</b>");
    // Byte 0xE9 alone is no UTF-8: the entry's path must still name this file.
    QTest::newRow("name that is not UTF-8") << kHex << asListed << QList<QByteArray>{"caf\xE9.hex", "plain.hex"}
                                            << QByteArray() << QStringList{path_bytes::decode("caf\xE9"), "plain"}
                                            << QString();
}

// Builds the row's folder on disk, reads it through the rule, and then follows each entry back to
// its file, so that a text that looks right with a wrong path still fails.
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
    // Paths are joined as bytes from here on. Going through QString for the file names could
    // change the lone byte 0xE9 before the file is even made.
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
        // Opening with the encoded bytes proves that the path survives the trip from bytes to
        // QString and back, which is what a caller needs to open caf\xE9.hex.
        const int fd = ::open(path_bytes::encode(entry.path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY2(fd >= 0, qPrintable(entry.path));
        // Two bytes of room for a file of one: a count of exactly 1 shows that the file ends after
        // its mark.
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

void TestFirmwareFolder::searchOrder_data()
{
    // Places: "beside" (the program's folder), "user" ($XDG_DATA_HOME/Orvanta/Fenlowe),
    // "sys1" and "sys2" (the two $XDG_DATA_DIRS, each with fenlowe/ below).
    QTest::addColumn<QStringList>("files");   // "place/name", or "place/README.txt=text"
    QTest::addColumn<QStringList>("entries"); // "place/text", in order
    QTest::addColumn<QString>("readme");      // "builtin": the README compiled in
    QTest::addColumn<QStringList>("folders"); // places listed, in order
    QTest::addColumn<QString>("userReadme");  // the user's README.txt afterwards; "-": none; "builtin"

    // A folder beside the program ends the search. B and C are not offered, and no README is
    // written for the user, which the "-" stands for.
    QTest::newRow("beside the program: that folder alone")
        << QStringList{"beside/A.hex", "beside/README.txt=beside", "user/B.hex", "sys1/C.hex"}
        << QStringList{"beside/A"} << "beside" << QStringList{"beside"} << "-";
    // user/b.hex hides sys1/b.hex because the names are equal, but sys2/B.hex differs in case and
    // stays. Sorted ignoring case this gives A, b, B, c, with the user's b ahead of the system's
    // B. The user's own README wins and is left as it was.
    QTest::newRow("user folder first; its copy hides the system one")
        << QStringList{"user/b.hex", "user/README.txt=mine", "sys1/b.hex", "sys1/A.HEX", "sys1/README.txt=plant",
                       "sys2/c.hex", "sys2/B.hex"}
        << QStringList{"sys1/A", "user/b", "sys2/B", "sys2/c"} << "mine" << QStringList{"user", "sys1", "sys2"}
        << "mine";
    // The user folder does not exist beforehand, yet it is listed first, because reading creates
    // it and puts a copy of the README from sys2 into it. sys1 has no such folder and is left out.
    QTest::newRow("system folder only: user folder made with the system README")
        << QStringList{"sys2/x.hex", "sys2/README.txt=from the plant"} << QStringList{"sys2/x"} << "from the plant"
        << QStringList{"user", "sys2"} << "from the plant";
    QTest::newRow("none: user folder made with the built-in README")
        << QStringList{} << QStringList{} << "builtin" << QStringList{"user"} << "builtin";
}

// Lays out the places of the row under one temporary root, points the XDG variables there for a
// single read, and turns the resulting paths back into place names to compare them with the row.
void TestFirmwareFolder::searchOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);
    QFETCH(QString, readme);
    QFETCH(QStringList, folders);
    QFETCH(QString, userReadme);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString name = QStringLiteral("COP Firmware");
    // Used in both directions: value() gives the folder for a place, and key() finds the place for
    // a folder that came out of the rule.
    const QMap<QString, QString> place{
        {"beside", root.filePath("program/" + name)},
        {"user", root.filePath("home/Orvanta/Fenlowe/" + name)},
        {"sys1", root.filePath("sys1/fenlowe/" + name)},
        {"sys2", root.filePath("sys2/fenlowe/" + name)},
    };
    // The program's own folder has to be there even when no firmware folder lies in it, as in the
    // rows without "beside".
    QVERIFY(QDir().mkpath(root.filePath("program")));
    for (const QString &file : files) {
        // For example "sys1/README.txt=plant" gives the place sys1, the name README.txt and the
        // text plant. An entry without "=" becomes a file holding x.
        const QString where = place.value(file.section('/', 0, 0));
        const QString rest = file.section('/', 1);
        QVERIFY(QDir().mkpath(where));
        QVERIFY(writeFile(where + '/' + rest.section('=', 0, 0), rest.contains('=') ? rest.section('=', 1).toUtf8() : "x"));
    }
    // The variables belong to the whole process, so they are put back right after the read. A
    // failing check returns from the function at once and would otherwise leave later tests with
    // the temporary folders.
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    const QByteArray oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath("home")));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(root.filePath("sys1") + ':' + root.filePath("sys2")));
    const FirmwareFolder rule(name, kHex, FirmwareFolder::Order::ByNameIgnoringCase, Qt::CaseSensitive);
    const FirmwareFolder::Contents contents = rule.read(root.filePath("program"));
    qputenv("XDG_DATA_HOME", oldHome);
    qputenv("XDG_DATA_DIRS", oldDirs);

    QStringList got;
    for (const FirmwareFolder::Entry &entry : contents.entries) {
        // key() returns an empty string for an unknown path, so an entry from a real folder of the
        // machine running the test is caught here.
        const QString where = place.key(QFileInfo(entry.path).absolutePath());
        QVERIFY2(!where.isEmpty(), qPrintable(entry.path));
        got << where + '/' + entry.text;
    }
    QCOMPARE(got, entries);

    // FENLOWE_SOURCE_DIR must name the source tree when the test runs, or this open fails.
    // Comparing with the source file avoids a second copy of the text in the test.
    QFile builtIn(qEnvironmentVariable("FENLOWE_SOURCE_DIR") + QStringLiteral("/canopen/folder/README.txt"));
    QVERIFY(builtIn.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString builtInText = QString::fromUtf8(builtIn.readAll());
    QCOMPARE(contents.readme, readme == "builtin" ? builtInText : readme);

    QStringList listed;
    for (const QString &folder : contents.folders)
        listed << place.key(folder);
    QCOMPARE(listed, folders);
    // The tooltip names where files go first.
    QVERIFY2(contents.toolTip.contains(place.value(folders.front())), qPrintable(contents.toolTip));

    // Looks at the disk and not at the returned contents, since the README has to be there for the
    // user afterwards as well as being shown.
    QFile made(place.value("user") + QStringLiteral("/README.txt"));
    if (userReadme == "-") {
        QVERIFY(!made.exists());
    } else {
        QVERIFY(made.open(QIODevice::ReadOnly | QIODevice::Text));
        QCOMPARE(QString::fromUtf8(made.readAll()), userReadme == "builtin" ? builtInText : userReadme);
    }
}

// Without a directory given, the folder is the one beside the program.
void TestFirmwareFolder::folderBesideTheProgram()
{
    const FirmwareFolder rule(QStringLiteral("ECAT Firmware"), kBin, FirmwareFolder::Order::AsListed,
                              Qt::CaseSensitive);
    QCOMPARE(rule.path(QString()), QCoreApplication::applicationDirPath() + QStringLiteral("/ECAT Firmware"));
    // The test creates neither folder: path() only joins the names and does not ask whether the
    // result exists.
    QCOMPARE(rule.path(QStringLiteral("/opt/x")), QStringLiteral("/opt/x/ECAT Firmware"));
}

void TestFirmwareFolder::storedName_data()
{
    QTest::addColumn<int>("sensitivity"); // Qt::CaseSensitivity
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("index");

    // The list holds coupler_v1, Coupler_V2, COUPLER_V2.
    QTest::newRow("exact") << int(Qt::CaseSensitive) << "Coupler_V2" << 1;
    // Differs from coupler_v1 only in the letter case of C and V, so it is refused here and found
    // at index 0 in the next row.
    QTest::newRow("other case, case counts") << int(Qt::CaseSensitive) << "Coupler_V1" << -1;
    QTest::newRow("other case, case ignored") << int(Qt::CaseInsensitive) << "Coupler_V1" << 0;
    // Index 2 has exactly the stored spelling, but with case ignored the first match in list order
    // wins, which is index 1.
    QTest::newRow("case ignored, first of two") << int(Qt::CaseInsensitive) << "COUPLER_V2" << 1;
    // The whole name has to match; the start of one does not select an entry.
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

// A file put into the folder is offered without a restart, one taken out goes,
// and the chosen file stays chosen while it is there.
void TestFirmwareFolder::listFollowsTheFolder()
{
    QTemporaryDir program;
    QVERIFY(program.isValid());
    const QString folder = program.filePath(QStringLiteral("Coupler Firmware"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/b.hex"), "x"));
    const FirmwareFolder rule(QStringLiteral("Coupler Firmware"), kHex, FirmwareFolder::Order::ByNameIgnoringCase,
                              Qt::CaseSensitive);
    QComboBox list;
    int readings = 0;
    // Declared after the list and the counter it refers to, so it is destroyed before them and
    // cannot call into something that is already gone.
    FirmwareListWatch watch(rule, program.path(), &list, [&](const FirmwareFolder::Contents &) { ++readings; },
                            nullptr);
    // The first filling is checked without waiting, so reload() has to finish the list and make
    // its one callback before it returns.
    watch.reload();
    QCOMPARE(list.count(), 1);
    QCOMPARE(readings, 1);

    QVERIFY(writeFile(folder + QStringLiteral("/a.hex"), "x"));
    // The change is noticed only while events are processed, so the check polls for up to ten
    // seconds. The new a sorts first and moves b from index 0 to 1, which shows that the choice is
    // kept by name and not by position.
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 2, 10000);
    QCOMPARE(list.itemText(0), QStringLiteral("a"));
    QCOMPARE(list.currentText(), QStringLiteral("b")); // still the one chosen
    QVERIFY(list.toolTip().contains(folder));

    // Choosing a first means that the file removed next is not the chosen one.
    list.setCurrentIndex(0);
    QVERIFY(QFile::remove(folder + QStringLiteral("/b.hex")));
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 1, 10000);
    QCOMPARE(list.currentText(), QStringLiteral("a"));

    // The chosen file itself taken away: the first one left is chosen.
    QVERIFY(writeFile(folder + QStringLiteral("/c.hex"), "x"));
    // Waiting for both names keeps the two changes apart. If a were removed at once, the count
    // would still be 1 from the old list, and the wait below would end before anything was read
    // again.
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 2, 10000);
    QVERIFY(QFile::remove(folder + QStringLiteral("/a.hex")));
    QTRY_COMPARE_WITH_TIMEOUT(list.count(), 1, 10000);
    QCOMPARE(list.currentText(), QStringLiteral("c"));
}

// QComboBox is a widget and needs the QApplication that this macro creates.
QTEST_MAIN(TestFirmwareFolder)
#include "tst_firmware_folder.moc"
