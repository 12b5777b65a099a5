// The batch plan reader: CSV as RFC 4180 writes it, each row checked by its
// family command's own rules and packages, and every error with its line and column.

#include "cli/batch_plan.h"
#include "cli/batch_run.h"
#include "firmware_fixtures.h"

#include <QtTest>

using batch_plan::PlanError;
using batch_plan::PlanRow;

// Table-driven checks of the plan reader: Qt Test calls the slot of the same name once for each
// row its _data slot adds. They share one temporary folder, which initTestCase fills before the
// first table runs and readPlan takes as the base for relative cells. A new row that names a
// package therefore needs that file created in initTestCase.
class TestBatchPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void goodPlans_data();
    void goodPlans();
    void planErrors_data();
    void planErrors();
    void signatureRefusals_data();
    void signatureRefusals();
    void rowTimeouts_data();
    void rowTimeouts();

private:
    // Removed with its contents when the test object is destroyed. The expected texts spell its
    // path as %D, because it differs from run to run.
    QTemporaryDir m_dir;
};

void TestBatchPlan::initTestCase()
{
    // A failed check in initTestCase keeps Qt Test from running the other slots, so no table meets
    // a half-filled folder.
    QVERIFY(m_dir.isValid());
    // No trusted key and no setting of this user's: only the plan asks for signatures.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
    // One payload serves the packages and the raw ecat file; what sets them apart is the header
    // text and the wrapping.
    const QByteArray binary = fixtures::randomBytes(600, 3);
    // The first header field goes with the family: 702 in the packages the coupler and cop rows
    // name, 3101 in the one the module rows name.
    QVERIFY(fixtures::writePackage(m_dir.filePath("coupler.hex"), "702, V1.0.0.0-V1.x.x.x, A=TRUE", binary));
    QVERIFY(fixtures::writePackage(m_dir.filePath("module.hex"), "3101, V1.0.0.0-V1.x.x.x, A=TRUE", binary));
    QVERIFY(fixtures::writePackage(m_dir.filePath("cop.hex"), "702, V1.0.0.0-V1.x.x.x, A=TRUE", binary));
    // Written as plain bytes, without a header or records, since the ecat rows name a bare binary
    // file.
    QVERIFY(fixtures::writeFile(m_dir.filePath("ecat.bin"), binary));
    // A package that is no package: plain bytes where records should be.
    QVERIFY(fixtures::writeFile(m_dir.filePath("garbage.hex"), fixtures::encrypt("no records here\r\n")));
    // Signatures that match no trusted key.
    for (const char *name : {"coupler-badsig.hex", "ecat-badsig.bin"}) {
        // Dropping "-badsig" gives the name of a package written above, for example
        // coupler-badsig.hex from coupler.hex. The copy keeps good contents, so a refusal of it
        // can come from its signature alone. QFile::copy needs the source to exist already, hence
        // the order.
        const QString source = m_dir.filePath(QString::fromLatin1(name).remove("-badsig"));
        QVERIFY(QFile::copy(source, m_dir.filePath(name)));
        // The signature file's name is the whole package name with .sig added, extension included:
        // coupler-badsig.hex.sig.
        QVERIFY(fixtures::writeFile(m_dir.filePath(name) + ".sig", fixtures::randomBytes(64, 9)));
    }
    // The folder has two uses: it holds the file that stands for a serial device, and it is itself
    // named as an ecat file, which must fail because a folder cannot be read as one.
    QVERIFY(QDir(m_dir.path()).mkdir("sub"));
    QVERIFY(fixtures::writeFile(m_dir.filePath("sub/tty"), QByteArray()));
}

// Each row: "LINE FAMILY TARGET | ARGUMENTS" with %D for the plan's folder.
void TestBatchPlan::goodPlans_data()
{
    // Plans are bytes, not QString, so that line ends and quoting reach the reader exactly as
    // written here.
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QStringList>("rows");

    // An empty cell adds no argument. The advance cell is a switch: yes becomes a bare --advance,
    // while no adds nothing. Start 16 and node ID 127 are the highest values accepted, and the
    // last row shows that an absolute package path is taken as it stands.
    QTest::newRow("one row per family, LF")
        << QByteArray("family,ip,package,start,end,advance,modbus-port,listen-port,com,device,node-id,interface\n"
                      "coupler,127.0.0.9,coupler.hex,,,,1502,,,,,\n"
                      "module,127.0.0.9,module.hex,2,5,yes,,,,,,\n"
                      "module,127.0.0.10,module.hex,16,,no,,,,,,\n"
                      "cop,,cop.hex,,,,,,7,,5,\n"
                      "cop,,cop.hex,,,,,,,sub/tty,127,\n"
                      "ecat,,ecat.bin,,,,,,,,,eth7\n"
                      "coupler,10.0.0.1,%D/coupler.hex,,,,,40000,,,,\n")
        << QStringList{
               "2 coupler 127.0.0.9 | --ip=127.0.0.9 --package=%D/coupler.hex --modbus-port=1502",
               "3 module 127.0.0.9 | --ip=127.0.0.9 --package=%D/module.hex --start=2 --end=5 --advance",
               "4 module 127.0.0.10 | --ip=127.0.0.10 --package=%D/module.hex --start=16",
               "5 cop COM7 | --package=%D/cop.hex --com=7 --node-id=5",
               "6 cop %D/sub/tty | --package=%D/cop.hex --device=%D/sub/tty --node-id=127",
               "7 ecat eth7 | --package=%D/ecat.bin --interface=eth7",
               "8 coupler 10.0.0.1 | --ip=10.0.0.1 --package=%D/coupler.hex --listen-port=40000",
           };
    QTest::newRow("CRLF, comments, blank lines, a quoted cell across lines")
        << QByteArray("# plant hall 2\r\n"
                      "\r\n"
                      "family,ip,interface,package,start\r\n"
                      "# the EtherCAT line follows\r\n"
                      "\"module\",127.0.0.3,,\"module.hex\",\"1\"\r\n"
                      "ecat,,\"eth\r\n0\",ecat.bin,\r\n"
                      "module,127.0.0.4,,module.hex,3\r\n")
        << QStringList{"5 module 127.0.0.3 | --ip=127.0.0.3 --package=%D/module.hex --start=1",
                       "6 ecat eth\r\n0 | --interface=eth\r\n0 --package=%D/ecat.bin",
                       "8 module 127.0.0.4 | --ip=127.0.0.4 --package=%D/module.hex --start=3"};
    // A plan without rows is a good plan, read as an empty list and not as an error.
    QTest::newRow("header only") << QByteArray("family,ip,package\n") << QStringList();
    // A comma inside quotes does not split the cell, and a doubled quote inside them stands for
    // one.
    QTest::newRow("quoted cells with commas and quotes")
        << QByteArray("family,interface,package\n"
                      "ecat,\"eth,0\",ecat.bin\n"
                      "ecat,\"say \"\"hi\"\"\",\"ecat.bin\"\n")
        << QStringList{"2 ecat eth,0 | --interface=eth,0 --package=%D/ecat.bin",
                       "3 ecat say \"hi\" | --interface=say \"hi\" --package=%D/ecat.bin"};
    // The argument keeps the name the column has in the header, alias or not. What port means
    // depends on the family: 1502 goes to the module command as its port, while 3 makes the cop
    // target COM3.
    QTest::newRow("aliases") << QByteArray("family,ip,file,package,port,node-id,com,start,interface\n"
                                           "ecat,,ecat.bin,,,,,,eth1\n"
                                           "module,127.0.0.3,,module.hex,1502,,,1,\n"
                                           "cop,,,cop.hex,3,9,,,\n")
                             << QStringList{"2 ecat eth1 | --file=%D/ecat.bin --interface=eth1",
                                            "3 module 127.0.0.3 | --ip=127.0.0.3 --package=%D/module.hex --port=1502 --start=1",
                                            "4 cop COM3 | --package=%D/cop.hex --port=3 --node-id=9"};
}

void TestBatchPlan::goodPlans()
{
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, rows);
    plan.replace("%D", QFile::encodeName(m_dir.path()));
    QVector<PlanRow> read;
    QVector<PlanError> errors;
    // The result is kept, not checked at once, so that the errors can be joined into the failure
    // message first.
    const bool ok = batch_plan::readPlan(plan, m_dir.path(), read, errors);
    QStringList problems;
    for (const PlanError &error : errors)
        problems << batch_plan::errorText("plan", error);
    QVERIFY2(ok, qPrintable(problems.join('\n')));
    QStringList seen;
    // The three texts go into one arg() call, which fills its places in a single pass. Chained
    // calls would replace a %3 or %4 that happened to stand in an earlier text.
    for (const PlanRow &row : read)
        seen << QStringLiteral("%1 %2 %3 | %4").arg(row.line).arg(row.family, row.target, row.arguments.join(' '));
    for (QString &row : rows)
        row.replace("%D", m_dir.path());
    // Comparing whole lists also catches missing, extra or reordered rows.
    QCOMPARE(seen, rows);
}

void TestBatchPlan::planErrors_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QString>("error"); // the first one, as errorText prints it

    const QByteArray header("family,ip,package,start,end,advance,modbus-port,listen-port,com,device,node-id,interface\n");
    QTest::newRow("unknown column") << QByteArray("# c\nfamily,ip,speed\ncoupler,127.0.0.1,9\n")
                                    << "plan:2: column speed: unknown column";
    QTest::newRow("no family column") << QByteArray("ip,package\n127.0.0.1,coupler.hex\n")
                                      << "plan:1: column family: the header has no column family";
    QTest::newRow("column named twice") << QByteArray("family,ip,ip\n") << "plan:1: column ip: named twice in the header";
    // With no name to print, the column is given by its position counted from 1.
    QTest::newRow("column without a name") << QByteArray("family,,ip\n") << "plan:1: column 2: a column without a name";
    QTest::newRow("reserved column") << QByteArray("family,json\n") << "plan:1: column json: unknown column";
    // There is no row to point at, so the text has neither line nor column.
    QTest::newRow("empty file") << QByteArray("# only a comment\n") << "plan: no header row";
    QTest::newRow("unknown family") << header + "flash,127.0.0.1,coupler.hex,,,,,,,,,\n"
                                    << "plan:2: column family: unknown family 'flash' (coupler, module, cop, ecat)";
    // A filled cell is refused here. The same column left empty passes, and that is how one header
    // serves several families.
    QTest::newRow("option of another family") << header + "coupler,127.0.0.1,coupler.hex,1,,,,,,,,\n"
                                              << "plan:2: column start: not an option of the coupler command";
    QTest::newRow("too few cells") << header + "\n# x\ncoupler,127.0.0.1\n" << "plan:4: 2 cells where the header has 12";
    QTest::newRow("not an IPv4 address") << header + "coupler,127.0.0.256,coupler.hex,,,,,,,,,\n"
                                         << "plan:2: column ip: --ip takes an IPv4 address such as 192.168.0.212, not '127.0.0.256'";
    // The message lists the three required options, while the column names the one that is empty.
    QTest::newRow("missing required option") << header + "module,127.0.0.1,module.hex,,,,,,,,,\n"
                                             << "plan:2: column start: --ip, --package and --start are required";
    QTest::newRow("start out of range") << header + "module,127.0.0.1,module.hex,17,,,,,,,,\n"
                                        << "plan:2: column start: --start takes a module number from 1 to 16";
    QTest::newRow("end before start") << header + "module,127.0.0.1,module.hex,4,3,,,,,,,\n"
                                      << "plan:2: column end: --end takes a module number from the start to 16";
    QTest::newRow("advance neither yes nor no") << header + "module,127.0.0.1,module.hex,1,,true,,,,,,\n"
                                                << "plan:2: column advance: takes yes or no, not 'true'";
    // The cell unquotes to 1"502", which is no number. The error's column uses the header's alias,
    // but the message comes from the module command and uses its own option name.
    QTest::newRow("port out of range, under its alias")
        << QByteArray("family,ip,file,package,port,com,node-id,start\n"
                      "\"module\",127.0.0.3,,\"module.hex\",\"1\"\"502\"\"\",,,1\n")
        << "plan:2: column port: --modbus-port takes a port from 1 to 65535";
    QTest::newRow("node ID out of range") << header + "cop,,cop.hex,,,,,,3,,128,\n"
                                          << "plan:2: column node-id: --node-id takes a node ID from 1 to 127";
    QTest::newRow("both com and device") << header + "cop,,cop.hex,,,,,,3,sub/tty,1,\n"
                                         << "plan:2: column device: give either --com or --device";
    QTest::newRow("missing package") << header + "coupler,127.0.0.1,absent.hex,,,,,,,,,\n"
                                     << "plan:2: column package: Load hex file error: File does not exist.";
    // The expected text stops before the reason, so the loader's wording stays open; line and
    // column are what counts.
    QTest::newRow("package that does not load") << header + "module,127.0.0.1,garbage.hex,1,,,,,,,,\n"
                                                << "plan:2: column package: ";
    QTest::newRow("ecat file unreadable") << QByteArray("family,interface,file\n\n\necat,eth0,sub\n")
                                          << "plan:4: column file: cannot read " + m_dir.path() + "/sub";
    QTest::newRow("error after a quoted line end")
        << QByteArray("family,interface,package\necat,\"eth\n0\",ecat.bin\necat,eth0,none.bin\n")
        << "plan:4: column package: cannot read " + m_dir.path() + "/none.bin";
    // Errors in the quoting name the column by number, not by its header name.
    QTest::newRow("quote inside a cell") << QByteArray("family,ip\ncoupler,12\"7\n")
                                         << "plan:2: column 2: a quote inside a cell that does not start with one";
    QTest::newRow("text after a closing quote") << QByteArray("family,ip\n\"coupler\"x,1\n")
                                                << "plan:2: column 1: text after a quoted cell's closing quote";
    QTest::newRow("quote never closed") << QByteArray("family,ip\r\n\r\ncoupler,\"127.0.0.1\r\n")
                                        << "plan:3: column 2: a quoted cell that never ends";
    // The byte E9 followed by a line end is not valid UTF-8, and a comment line is no exception.
    QTest::newRow("not UTF-8") << QByteArray("family,ip\n# caf\xE9\n") << "plan:2: not UTF-8 text";
}

void TestBatchPlan::planErrors()
{
    QFETCH(QByteArray, plan);
    QFETCH(QString, error);
    QVector<PlanRow> rows;
    QVector<PlanError> errors;
    QVERIFY(!batch_plan::readPlan(plan, m_dir.path(), rows, errors));
    QVERIFY(!errors.isEmpty());
    const QString first = batch_plan::errorText("plan", errors.first());
    // A prefix match, since some rows give just the start of the message. Later errors in the same
    // plan are not looked at.
    QVERIFY2(first.startsWith(error), qPrintable(first));
}

// Plans that --dry-run refuses because the rows' own runs would refuse their
// packages' signatures before reaching a device.
void TestBatchPlan::signatureRefusals_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<bool>("requireSignature"); // the batch's --require-signature
    QTest::addColumn<QString>("where");         // the first error's start, as errorText prints it
    QTest::addColumn<QString>("refusal");       // and its end: the run's own refusal

    const QString unsignedPackage("Package is not signed.");
    const QString matchesNoKey("Package signature does not match any trusted key.");
    QTest::newRow("coupler, unsigned") << QByteArray("family,ip,package\ncoupler,127.0.0.1,coupler.hex\n") << true
                                       << "plan:2: column package: " << unsignedPackage;
    QTest::newRow("module, unsigned") << QByteArray("family,ip,package,start\nmodule,127.0.0.1,module.hex,1\n")
                                      << true << "plan:2: column package: " << unsignedPackage;
    QTest::newRow("cop, unsigned") << QByteArray("family,com,node-id,package\ncop,3,5,cop.hex\n") << true
                                   << "plan:2: column package: " << unsignedPackage;
    QTest::newRow("ecat, unsigned") << QByteArray("family,interface,package\necat,eth0,ecat.bin\n") << true
                                    << "plan:2: column package: " << unsignedPackage;
    // The batch makes no demand here; the row's own require-signature column does.
    QTest::newRow("ecat, unsigned, the row's own column, under --file")
        << QByteArray("family,interface,file,require-signature\necat,eth0,ecat.bin,yes\n") << false
        << "plan:2: column file: " << unsignedPackage;
    QTest::newRow("second row, unsigned, after a good one")
        << QByteArray("family,ip,interface,package,require-signature\n"
                      "ecat,,eth0,ecat.bin,no\n"
                      "coupler,127.0.0.1,,coupler.hex,yes\n")
        << false << "plan:3: column package: " << unsignedPackage;
    // Nobody demands a signature here. One that is present but matches no key is refused all the
    // same.
    QTest::newRow("ecat, signature of no trusted key")
        << QByteArray("family,interface,package\necat,eth0,ecat-badsig.bin\n") << false
        << "plan:2: column package: " << matchesNoKey;
    QTest::newRow("coupler, signature of no trusted key")
        << QByteArray("family,ip,package\ncoupler,127.0.0.1,coupler-badsig.hex\n") << false
        << "plan:2: column package: " << matchesNoKey;
}

void TestBatchPlan::signatureRefusals()
{
    QFETCH(QByteArray, plan);
    QFETCH(bool, requireSignature);
    QFETCH(QString, where);
    QFETCH(QString, refusal);
    QVector<PlanRow> rows;
    QVector<PlanError> errors;
    QVERIFY(!batch_plan::readPlan(plan, m_dir.path(), rows, errors, requireSignature));
    QVERIFY(!errors.isEmpty());
    const QString first = batch_plan::errorText("plan", errors.first());
    // Start and end are compared separately, which leaves room for a family's own words between
    // them.
    QVERIFY2(first.startsWith(where) && first.endsWith(refusal), qPrintable(first));
    // The refusal is the signature's alone: the same plan without the demand passes.
    if (requireSignature)
        QVERIFY(batch_plan::readPlan(plan, m_dir.path(), rows, errors, false));
}

void TestBatchPlan::rowTimeouts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("milliseconds"); // -1: refused
    QTest::newRow("bare seconds") << "90" << qint64(90000);
    QTest::newRow("seconds") << "45s" << qint64(45000);
    QTest::newRow("minutes") << "30m" << qint64(1800000);
    QTest::newRow("hours") << "2h" << qint64(7200000);
    // Zero, a sign, a fraction, an inner space, an unknown unit and a unit without a number are
    // refused. The last value would still fit a qint64 as milliseconds, so its refusal comes from
    // a limit, not from overflow.
    for (const char *bad : {"", "0", "0s", "1.5m", "5x", "-3", "m", "10 m", "9999999999"})
        QTest::newRow(qPrintable(QStringLiteral("refused: '%1'").arg(QLatin1String(bad)))) << bad << qint64(-1);
}

void TestBatchPlan::rowTimeouts()
{
    QFETCH(QString, text);
    QFETCH(qint64, milliseconds);
    qint64 value = -1;
    // A refusal counts as -1 whatever parseDuration left in value.
    QCOMPARE(parseDuration(text, value) ? value : qint64(-1), milliseconds);
}

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBatchPlan)
#include "tst_batch_plan.moc"
