// Signed packages: the check every family's load goes through, who requires a
// signature, and the signing command's bytes against the openssl command's.

#include "firmware/firmware_image.h"
#include "firmware/package_signature.h"

#include "firmware_fixtures.h"
#include "recording_ui.h"
#include "signing_fixture.h"
#include "warning_capture.h"

#include <QSettings>
#include <QtTest>

namespace {

const char kHeader[] = "702, V1.0.0.0-V1.x.x.x, A=TRUE";
const QString kNotTrusted = QStringLiteral("Package signature does not match any trusted key.");
const QString kNotSigned = QStringLiteral("Package is not signed.");

enum class Damage { None, FlipPackageByte, TruncateSignature, LengthenSignature, SignatureIsFolder };

} // namespace

Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(SignatureCheck::Status)

class TestPackageSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void check_data();
    void check();
    void loadTakesTheBytesThatWereChecked();
    void requirement_data();
    void requirement();
    void signMatchesOpenssl();
    void signRefusesOtherKeys();

private:
    QString key(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".key.pem")); }
    SignaturePolicy policy(bool required) const
    {
        SignaturePolicy p;
        p.required = required;
        p.keyFolders = QStringList{m_userKeys, m_plantKeys};
        return p;
    }

    QTemporaryDir m_dir;
    QString m_userKeys;
    QString m_plantKeys;
};

void TestPackageSignature::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_userKeys = m_dir.filePath(QStringLiteral("user-keys"));
    m_plantKeys = m_dir.filePath(QStringLiteral("plant-keys"));
    QVERIFY(signing::makeKey(key("maker"), m_userKeys, QStringLiteral("maker")));
    QVERIFY(signing::makeKey(key("plant"), m_plantKeys, QStringLiteral("plant")));
    QVERIFY(signing::makeKey(key("stranger"), m_dir.filePath(QStringLiteral("untrusted")), QStringLiteral("stranger")));
    // Files among the good keys that are no Ed25519 public key: skipped, named in a warning.
    QVERIFY(signing::writeBytes(m_userKeys + QStringLiteral("/broken.pem"), "-----BEGIN PUBLIC KEY-----\nxyz\n"));
    QVERIFY(QFile::copy(key("maker"), m_plantKeys + QStringLiteral("/a-private-key.pem")));
    QVERIFY(signing::writeBytes(m_userKeys + QStringLiteral("/notes.txt"), "not a key, not a .pem"));
}

void TestPackageSignature::check_data()
{
    QTest::addColumn<QString>("signer"); // empty: no signature file
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<bool>("required");
    QTest::addColumn<SignatureCheck::Status>("status");
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QString>("refusal"); // empty: the package loads

    using S = SignatureCheck::Status;
    QTest::newRow("valid, the user's key") << "maker" << Damage::None << true << S::Valid << "maker" << "";
    QTest::newRow("valid, the plant's key") << "plant" << Damage::None << false << S::Valid << "plant" << "";
    QTest::newRow("one package byte changed") << "maker" << Damage::FlipPackageByte << false << S::Invalid << ""
                                              << kNotTrusted;
    QTest::newRow("signature cut to 63 bytes") << "maker" << Damage::TruncateSignature << false << S::Invalid << ""
                                               << kNotTrusted;
    QTest::newRow("signature of 65 bytes") << "maker" << Damage::LengthenSignature << false << S::Invalid << ""
                                           << kNotTrusted;
    QTest::newRow("signature file is a folder") << "" << Damage::SignatureIsFolder << false << S::Invalid << ""
                                                << kNotTrusted;
    QTest::newRow("a key nobody trusts") << "stranger" << Damage::None << false << S::Invalid << "" << kNotTrusted;
    QTest::newRow("unsigned, not required") << "" << Damage::None << false << S::Unsigned << "" << "";
    QTest::newRow("unsigned, required") << "" << Damage::None << true << S::Unsigned << "" << kNotSigned;
}

// Every hex family loads through here: a refused package leaves nothing to
// write, with one critical box; an accepted one loads as an unsigned one does.
void TestPackageSignature::check()
{
    QFETCH(QString, signer);
    QFETCH(Damage, damage);
    QFETCH(bool, required);
    QFETCH(SignatureCheck::Status, status);
    QFETCH(QString, keyName);
    QFETCH(QString, refusal);

    const QString package = m_dir.filePath(QStringLiteral("%1.hex").arg(QTest::currentDataTag()));
    const QByteArray binary = fixtures::randomBytes(4096, 3);
    QVERIFY(fixtures::writePackage(package, kHeader, binary));
    if (!signer.isEmpty())
        QVERIFY(signing::sign(key(signer), package));
    const QString sig = package + QStringLiteral(".sig");
    switch (damage) {
    case Damage::None:
        break;
    case Damage::FlipPackageByte: {
        QByteArray bytes = signing::readBytes(package);
        bytes[1000] = char(bytes[1000] ^ 0x01);
        QVERIFY(signing::writeBytes(package, bytes));
        break;
    }
    case Damage::TruncateSignature:
        QVERIFY(signing::writeBytes(sig, signing::readBytes(sig).left(63)));
        break;
    case Damage::LengthenSignature:
        QVERIFY(signing::writeBytes(sig, signing::readBytes(sig) + '\0'));
        break;
    case Damage::SignatureIsFolder:
        QVERIFY(QDir().mkpath(sig));
        break;
    }

    const WarningCapture warnings("fenlowe.signature");
    FirmwareImage image(LoadParameters::coupler());
    image.path = QFile::encodeName(package);
    image.signaturePolicy = policy(required);
    RecordingUi ui;
    const bool loaded = loadFirmwareImage(image, ui);

    QCOMPARE(image.signature.status, status);
    QCOMPARE(image.signature.keyName, keyName);
    if (refusal.isEmpty()) {
        QVERIFY(loaded);
        QCOMPARE(image.length, binary.size());
        QVERIFY(ui.messages.isEmpty());
    } else {
        QVERIFY(!loaded);
        QCOMPARE(image.length, 0);
        QCOMPARE(ui.messages.size(), 1);
        QCOMPARE(ui.messages[0].icon, UpdateUi::Icon::Critical);
        QCOMPARE(ui.messages[0].text, refusal);
    }
    // The keys are read whenever there is a well-formed signature to check; the bad files are named.
    if (!signer.isEmpty() && damage != Damage::TruncateSignature && damage != Damage::LengthenSignature) {
        const QString all = warnings.lines().join(QLatin1Char('\n'));
        QVERIFY2(all.contains(QLatin1String("broken.pem skipped")), qPrintable(all));
        QVERIFY2(all.contains(QLatin1String("a-private-key.pem skipped")), qPrintable(all));
        QVERIFY2(!all.contains(QLatin1String("notes.txt")), qPrintable(all));
    }
}

// A file replaced between the check and the load cannot slip through: the
// load decodes the bytes that were checked.
void TestPackageSignature::loadTakesTheBytesThatWereChecked()
{
    const QString package = m_dir.filePath(QStringLiteral("swapped.hex"));
    const QByteArray signedBinary = fixtures::randomBytes(2048, 11);
    QVERIFY(fixtures::writePackage(package, kHeader, signedBinary));
    QVERIFY(signing::sign(key("maker"), package));

    FirmwareImage image(LoadParameters::coupler());
    image.path = QFile::encodeName(package);
    image.signaturePolicy = policy(true);
    RecordingUi ui;
    QVERIFY(vetPackage(image, ui));
    QCOMPARE(image.signature.keyName, QStringLiteral("maker"));
    QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(2048, 12)));

    QVERIFY(loadFirmwareImage(image, ui));
    const QByteArray loaded(reinterpret_cast<const char *>(image.bytes.data()), image.length);
    QCOMPARE(loaded.mid(32), signedBinary.mid(32));
    QVERIFY(!image.vetted);
    // The next load reads the file afresh, and checks it again.
    QVERIFY(!loadFirmwareImage(image, ui));
    QCOMPARE(ui.messages.last().text, kNotTrusted);
}

void TestPackageSignature::requirement_data()
{
    QTest::addColumn<QByteArray>("plantFile"); // null: no file; "/": a folder in its place
    QTest::addColumn<QVariant>("userSetting"); // invalid: not set
    QTest::addColumn<bool>("forThisRun");
    QTest::addColumn<bool>("required");

    QTest::newRow("nothing says so") << QByteArray() << QVariant() << false << false;
    QTest::newRow("plant true, user false: the user cannot lower it")
        << QByteArray("[Security]\nrequireSignature=true\n") << QVariant(false) << false << true;
    QTest::newRow("plant false, user true") << QByteArray("[Security]\nrequireSignature=false\n") << QVariant(true)
                                            << false << true;
    QTest::newRow("plant's key in another group") << QByteArray("[General]\nrequireSignature=true\n") << QVariant()
                                                  << false << false;
    QTest::newRow("plant's file unreadable: required") << QByteArray("/") << QVariant(false) << false << true;
    QTest::newRow("for this run only") << QByteArray("[Security]\nrequireSignature=false\n") << QVariant(false)
                                       << true << true;
}

void TestPackageSignature::requirement()
{
    QFETCH(QByteArray, plantFile);
    QFETCH(QVariant, userSetting);
    QFETCH(bool, forThisRun);
    QFETCH(bool, required);

    QTemporaryDir dir;
    SignatureLocations locations;
    locations.userKeyFolder = dir.filePath(QStringLiteral("user"));
    locations.systemKeyFolder = dir.filePath(QStringLiteral("plant"));
    locations.systemConfigFile = dir.filePath(QStringLiteral("fenlowe.conf"));
    if (plantFile == "/")
        QVERIFY(QDir().mkpath(locations.systemConfigFile));
    else if (!plantFile.isNull())
        QVERIFY(signing::writeBytes(locations.systemConfigFile, plantFile));
    QSettings user(dir.filePath(QStringLiteral("user.conf")), QSettings::IniFormat);
    if (userSetting.isValid())
        user.setValue(QStringLiteral("Security/requireSignature"), userSetting);

    const SignaturePolicy policy = SignaturePolicy::fromSettings(locations, user, forThisRun);
    QCOMPARE(policy.required, required);
    QCOMPARE(policy.keyFolders, (QStringList{locations.userKeyFolder, locations.systemKeyFolder}));
    QVERIFY(!policy.reportOnly);
}

void TestPackageSignature::signMatchesOpenssl()
{
    const QString file = m_dir.filePath(QStringLiteral("to-sign.bin"));
    QVERIFY(signing::writeBytes(file, fixtures::randomBytes(100000, 5)));
    QVERIFY(signing::sign(key("maker"), file));
    const QByteArray theirs = signing::readBytes(file + QStringLiteral(".sig"));
    QCOMPARE(theirs.size(), 64);
    QVERIFY(QFile::remove(file + QStringLiteral(".sig")));

    QString error;
    QVERIFY2(signPackageFile(key("maker"), QFile::encodeName(file), error), qPrintable(error));
    QCOMPARE(signing::readBytes(file + QStringLiteral(".sig")), theirs);
}

void TestPackageSignature::signRefusesOtherKeys()
{
    const QString file = m_dir.filePath(QStringLiteral("not-signed.bin"));
    QVERIFY(signing::writeBytes(file, "firmware"));
    const QString rsa = m_dir.filePath(QStringLiteral("rsa.key.pem"));
    QVERIFY(signing::openssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa}));
    for (const QString &wrong : {rsa, m_userKeys + QStringLiteral("/maker.pem"), m_dir.filePath("missing.pem")}) {
        QString error;
        QVERIFY(!signPackageFile(wrong, QFile::encodeName(file), error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(file + QStringLiteral(".sig")));
    }
}

QTEST_GUILESS_MAIN(TestPackageSignature)
#include "tst_package_signature.moc"
