// Signed packages: the check every family's load goes through, who requires a
// signature, and the signing command's bytes against the openssl command's.

#include "firmware/firmware_image.h"
#include "firmware/package_signature.h"

#include "firmware_fixtures.h"
#include "recording_ui.h"
#include "signing_fixture.h"
#include "warning_capture.h"

#include <QDeadlineTimer>
#include <QSettings>
#include <QtTest>

#include <cerrno>
#include <csignal>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kHeader[] = "702, V1.0.0.0-V1.x.x.x, A=TRUE";
const QString kNotTrusted = QStringLiteral("Package signature does not match any trusted key.");
const QString kNotSigned = QStringLiteral("Package is not signed.");

// What check() does to the package or its .sig once signing is done. SignatureIsFolder is used
// without a signer, since a folder cannot be made where a .sig file already stands.
enum class Damage { None, FlipPackageByte, TruncateSignature, LengthenSignature, SignatureIsFolder };

// What stands where the plant's fenlowe.conf belongs.
enum class PlantFile {
    Absent,         // nothing, in a plant folder
    NoFolder,       // not even the plant folder
    Text,           // a readable file; the user's folder holds a key
    TextNoUserKeys, // the same, with no key in the user's folder
    // The link itself exists, so this must not pass for Absent, which gives a lenient policy
    // without a warning.
    DanglingLink,
    Unreadable,   // a file with mode 0
    Unsearchable, // the file in a plant folder with mode 0
    Folder,
    Fifo,
};

// SignaturePolicy::fromSettings as the user nobody (65534) when this test runs
// as root, who reads any file. In a child, so this process keeps its
// identity: "required" or "not required", "plant keys FOLDER", "user keys
// [FOLDER]", then each warning. A reader that blocks fails the test.
QStringList policyAsAnotherUser(const SignatureLocations &locations, const QString &userFile, bool forThisRun)
{
    // Every failure in this function returns a one-element list, while a good outcome has at least
    // three lines, so the caller can tell them apart by size.
    int fds[2];
    if (::pipe(fds) != 0)
        return {QStringLiteral("no pipe")};
    // The child leaves through _exit on each path, which skips the exit handlers and the flushing
    // of stdio buffers it has inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Groups go before the group id, and that before the user id: once setuid has given up
        // root, the process may no longer change the other two. A plain user skips this and keeps
        // its own identity, which mode 0 already shuts out.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        QStringList lines;
        {
            const WarningCapture warnings("fenlowe.signature");
            const QSettings user(userFile, QSettings::IniFormat);
            const SignaturePolicy policy = SignaturePolicy::fromSettings(locations, user, forThisRun);
            // The parent reads these by position: the verdict, the plant's folder, the user's
            // folder, then the warnings. trimmed() turns the third into a bare "user keys" when
            // the policy leaves the user's folder empty.
            lines << (policy.required ? QStringLiteral("required") : QStringLiteral("not required"))
                  << QStringLiteral("plant keys ") + policy.plantKeyFolder
                  << (QStringLiteral("user keys ") + policy.userKeyFolder).trimmed();
            lines += warnings.lines();
        }
        const QByteArray out = lines.join(QLatin1Char('\n')).toUtf8();
        qint64 written = 0;
        // A pipe may take part of the bytes in one write, so the rest is sent from where it
        // stopped.
        while (written < out.size()) {
            const ssize_t n = ::write(fds[1], out.constData() + written, size_t(out.size() - written));
            if (n <= 0)
                ::_exit(4);
            written += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return {QStringLiteral("no child")};
    }
    QByteArray got;
    bool blocked = false;
    // One limit of 60 seconds for the whole answer. Each pass of the loop waits for what is left
    // of it, so a slow trickle of bytes cannot extend it.
    const QDeadlineTimer deadline(60000);
    // The parent has closed its own copy of the write end by now; with it open, the read would not
    // see the end of the data when the child exits.
    for (;;) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 means that time ran out. A poll error other than an interruption ends up here as well
        // and is reported as a block.
        if (ready <= 0) {
            blocked = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // 0 is the end of the data. A read error stops the loop too, and the child's exit status
        // below then decides.
        if (n <= 0)
            break;
        got.append(buffer, int(n));
    }
    ::close(fds[0]);
    // A child stuck on a pipe would not exit by itself, and waitpid would then wait without end.
    if (blocked)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (blocked)
        return {QStringLiteral("the policy reader blocked")};
    // The number reported is the raw wait status: on Linux an exit code of 3, the failed change of
    // user, appears as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {QStringLiteral("the child failed with status %1").arg(status)};
    return QString::fromUtf8(got).split(QLatin1Char('\n'));
}

} // namespace

Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(PlantFile)
Q_DECLARE_METATYPE(SignatureCheck::Status)

class TestPackageSignature : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before the tests, so the key folders it fills are ready for
    // them. The tests do not change those folders afterwards.
    void initTestCase();
    void check_data();
    void check();
    void loadTakesTheBytesThatWereChecked();
    void policy_data();
    void policy();
    void signMatchesOpenssl();
    void signRefusesOtherKeys();

private:
    QString key(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".key.pem")); }
    // Builds a policy directly from the two folders initTestCase fills, without settings files. It
    // overloads the policy() test slot and is told apart by its argument.
    SignaturePolicy policy(bool required) const
    {
        SignaturePolicy p;
        p.required = required;
        p.plantKeyFolder = m_plantKeys;
        p.userKeyFolder = m_userKeys;
        return p;
    }

    // Removed with its content when the test object is destroyed. The tests share it, so each
    // needs file names of its own.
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
    // The public key goes to a folder that the policies here do not name, so this key makes a
    // well-formed signature that no trusted key verifies.
    QVERIFY(signing::makeKey(key("stranger"), m_dir.filePath(QStringLiteral("untrusted")), QStringLiteral("stranger")));
    // A different key pair whose public half is user-keys/plant.pem, the same file name as the
    // plant's. It shows that a name alone does not tell whose key signed.
    QVERIFY(signing::makeKey(key("impostor"), m_userKeys, QStringLiteral("plant")));
    // The user trusts the plant's key as well, under a name that sorts first:
    // when both verify, the plant's is the one reported.
    QVERIFY(QFile::copy(m_plantKeys + QStringLiteral("/plant.pem"), m_userKeys + QStringLiteral("/a-copy.pem")));
    // Files among the good keys that are no Ed25519 public key: skipped, named in a warning.
    QVERIFY(signing::writeBytes(m_userKeys + QStringLiteral("/broken.pem"), "-----BEGIN PUBLIC KEY-----\nxyz\n"));
    // It has the right suffix and is a PEM file, but it holds a private key, so it must be skipped
    // and not used to verify.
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
    // The user's a-copy.pem holds the same key, so this row fails if the user's match is the one
    // reported.
    QTest::newRow("valid, the plant's key") << "plant" << Damage::None << false << S::Valid << "plant" << "";
    // The name of a plant's key, on a user's own key: the scope says whose it is.
    QTest::newRow("valid, a user's key named as the plant's") << "impostor" << Damage::None << true << S::Valid
                                                              << "plant" << "";
    // Signatures are not required in this row, yet one that is present and does not verify is
    // refused all the same.
    QTest::newRow("one package byte changed") << "maker" << Damage::FlipPackageByte << false << S::Invalid << ""
                                              << kNotTrusted;
    QTest::newRow("signature cut to 63 bytes") << "maker" << Damage::TruncateSignature << false << S::Invalid << ""
                                               << kNotTrusted;
    QTest::newRow("signature of 65 bytes") << "maker" << Damage::LengthenSignature << false << S::Invalid << ""
                                           << kNotTrusted;
    // Something stands at the .sig path, so the package counts as badly signed and not as
    // unsigned, which would let it load here.
    QTest::newRow("signature file is a folder") << "" << Damage::SignatureIsFolder << false << S::Invalid << ""
                                                << kNotTrusted;
    QTest::newRow("a key nobody trusts") << "stranger" << Damage::None << false << S::Invalid << "" << kNotTrusted;
    // The two unsigned rows differ in required alone: the status is Unsigned in both, and the
    // policy decides whether that refuses the load.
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

    // Named after the row, so no row finds another's .sig beside its package. A row name must
    // therefore work as a file name, without a slash.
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
        // The first 64 bytes are still the genuine signature, so a check that read 64 and ignored
        // the rest would accept this file.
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
    // Whose folder the key that verified lies in, and its fingerprint as openssl gives it.
    if (status == SignatureCheck::Status::Valid) {
        // The signer decides the scope, not the key's name: impostor verifies as "plant" in the
        // user's folder, so its fingerprint is taken from user-keys/plant.pem.
        const bool plant = signer == QLatin1String("plant");
        QCOMPARE(image.signature.scopeName(), plant ? QStringLiteral("plant") : QStringLiteral("user"));
        QCOMPARE(image.signature.fingerprint,
                 signing::fingerprint((plant ? m_plantKeys : m_userKeys) + QLatin1Char('/') + keyName
                                      + QStringLiteral(".pem")));
        QCOMPARE(ui.signers, QStringList{image.signature.scopeName() + QLatin1Char(' ') + keyName + QLatin1Char(' ')
                                         + image.signature.fingerprint});
    } else {
        QVERIFY(image.signature.scopeName().isNull() && image.signature.fingerprint.isNull());
        QVERIFY(ui.signers.isEmpty());
    }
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
        // broken.pem lies in the user's folder and the private key in the plant's, so the two
        // warnings show that both folders were read, whichever of them held the key that verified.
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
    // The package is replaced while the .sig still belongs to the first binary. A load that went
    // back to the file would refuse it or return the other bytes.
    QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(2048, 12)));

    QVERIFY(loadFirmwareImage(image, ui));
    const QByteArray loaded(reinterpret_cast<const char *>(image.bytes.data()), image.length);
    QCOMPARE(loaded.mid(32), signedBinary.mid(32));
    // The load uses up the vetted state, so one check serves one load. The path now holds the
    // second binary beside the first one's signature, which is why the next load fails.
    QVERIFY(!image.vetted);
    // The next load reads the file afresh, and checks it again.
    QVERIFY(!loadFirmwareImage(image, ui));
    QCOMPARE(ui.messages.last().text, kNotTrusted);
}

void TestPackageSignature::policy_data()
{
    QTest::addColumn<PlantFile>("form");
    QTest::addColumn<QByteArray>("plantText"); // what the plant's file holds, where it is a file
    // An invalid QVariant leaves the key out of the user's file, which differs from writing false.
    QTest::addColumn<QVariant>("userSetting"); // invalid: not set
    QTest::addColumn<bool>("forThisRun");
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("userKeys");
    QTest::addColumn<QString>("warning"); // "file", "user folder" or "" (no warning)

    const QByteArray off("[Security]\nrequireSignature=false\n");
    const QByteArray on("[Security]\nrequireSignature=true\n");
    const QByteArray plantKeysOnly("[Security]\nuserKeys=false\n");
    const QVariant unset;
    using F = PlantFile;
    QTest::newRow("no plant file") << F::Absent << QByteArray() << unset << false << false << true << "";
    QTest::newRow("no plant folder") << F::NoFolder << QByteArray() << unset << false << false << true << "";
    // Signatures are required if the plant, the user or this run asks for them; a false from one
    // does not cancel a true from another.
    QTest::newRow("plant true, user false: the user cannot lower it") << F::Text << on << QVariant(false) << false
                                                                      << true << true << "";
    QTest::newRow("plant false, user true") << F::Text << off << QVariant(true) << false << true << true << "";
    QTest::newRow("plant's key in another group") << F::Text << QByteArray("[General]\nrequireSignature=true\n")
                                                  << unset << false << false << true << "";
    QTest::newRow("for this run only") << F::Text << off << QVariant(false) << true << true << true << "";
    QTest::newRow("spaces, quotes, comments")
        << F::Text << QByteArray("; the plant's\n[Security]\n  requireSignature = \"yes\"\n# none else\nuserKeys=on\n")
        << unset << false << true << true << "";
    // Only the plant's keys count; the user's folder holds one, which is named.
    QTest::newRow("userKeys=false") << F::Text << plantKeysOnly << unset << false << false << false
                                    << "user folder";
    QTest::newRow("userKeys=false, no user key") << F::TextNoUserKeys << plantKeysOnly << unset << false << false
                                                 << false << "";
    // Forms that cannot be read: the strictest policy, and a warning naming the file.
    QTest::newRow("a link to nothing") << F::DanglingLink << off << unset << false << true << false << "file";
    // The text in the file says false, so a policy that requires signatures shows that its content
    // had no say.
    QTest::newRow("a file it may not read") << F::Unreadable << off << unset << false << true << false << "file";
    QTest::newRow("a folder it may not search") << F::Unsearchable << off << unset << false << true << false
                                                << "file";
    QTest::newRow("a folder in place of the file") << F::Folder << off << unset << false << true << false << "file";
    // Opening a pipe for reading normally blocks until somebody opens it for writing, so a reader
    // that does this runs into the 60-second limit of policyAsAnotherUser.
    QTest::newRow("a pipe in place of the file") << F::Fifo << off << unset << false << true << false << "file";
    QTest::newRow("a line that is no setting") << F::Text << QByteArray("[Security]\nrequireSignature\n") << unset
                                               << false << true << false << "file";
    // The bad value is that of userKeys, yet signatures become required as well: one bad value
    // makes the whole file count as one that cannot be read.
    QTest::newRow("a value that is no boolean") << F::Text << QByteArray("[Security]\nuserKeys=maybe\n") << unset
                                                << false << true << false << "file";
}

// The policy is read by an unprivileged user (root reads any file), in a child
// so the test process keeps its own.
void TestPackageSignature::policy()
{
    QFETCH(PlantFile, form);
    QFETCH(QByteArray, plantText);
    QFETCH(QVariant, userSetting);
    QFETCH(bool, forThisRun);
    QFETCH(bool, required);
    QFETCH(bool, userKeys);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    // QTemporaryDir makes a folder for its owner alone; read and search rights for others let user
    // 65534 reach the files inside.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                                  | QFile::ExeGroup));
    const QString plant = dir.filePath(form == PlantFile::NoFolder ? QStringLiteral("no-plant")
                                                                   : QStringLiteral("plant"));
    SignatureLocations locations;
    locations.userKeyFolder = dir.filePath(QStringLiteral("user"));
    // This folder is not created for any row. The policy must still name it, as the check of the
    // "plant keys" line expects.
    locations.systemKeyFolder = plant + QStringLiteral("/trusted-keys");
    locations.systemConfigFile = plant + QStringLiteral("/fenlowe.conf");
    QVERIFY(QDir().mkpath(locations.userKeyFolder));
    if (form != PlantFile::TextNoUserKeys)
        QVERIFY(QFile::copy(m_userKeys + QStringLiteral("/maker.pem"), locations.userKeyFolder + "/maker.pem"));
    if (form != PlantFile::NoFolder)
        QVERIFY(QDir().mkpath(plant));
    const QByteArray file = QFile::encodeName(locations.systemConfigFile);
    switch (form) {
    case PlantFile::Absent:
    case PlantFile::NoFolder:
        break;
    case PlantFile::Text:
    case PlantFile::TextNoUserKeys:
    case PlantFile::Unreadable:
    case PlantFile::Unsearchable:
        QVERIFY(signing::writeBytes(locations.systemConfigFile, plantText));
        break;
    case PlantFile::DanglingLink:
        QCOMPARE(::symlink(QFile::encodeName(dir.filePath(QStringLiteral("gone.conf"))).constData(), file.constData()),
                 0);
        break;
    case PlantFile::Folder:
        QVERIFY(QDir().mkpath(locations.systemConfigFile));
        break;
    case PlantFile::Fifo:
        QCOMPARE(::mkfifo(file.constData(), 0644), 0);
        break;
    }
    if (form == PlantFile::Unreadable)
        QCOMPARE(::chmod(file.constData(), 0), 0);
    // Rights are taken away after the file is written, since a plain user could not create it in a
    // folder of mode 0.
    if (form == PlantFile::Unsearchable)
        QCOMPARE(::chmod(QFile::encodeName(plant).constData(), 0), 0);
    const QString userFile = dir.filePath(QStringLiteral("user.conf"));
    {
        // The inner scope ends before the child starts: the destructor of QSettings writes the
        // value to disk, where the child reads it.
        QSettings user(userFile, QSettings::IniFormat);
        if (userSetting.isValid())
            user.setValue(QStringLiteral("Security/requireSignature"), userSetting);
    }

    // The two chmod calls after this come before the checks, because a failed check returns at
    // once and would leave a plain user with a mode-0 folder that QTemporaryDir could not clear.
    // Their results are ignored, as some forms have no file or folder to change.
    const QStringList outcome = policyAsAnotherUser(locations, userFile, forThisRun);
    ::chmod(file.constData(), 0644);
    ::chmod(QFile::encodeName(plant).constData(), 0755);
    QVERIFY2(outcome.size() >= 2, qPrintable(outcome.join(QLatin1Char('\n'))));
    QCOMPARE(outcome[0], required ? QStringLiteral("required") : QStringLiteral("not required"));
    QCOMPARE(outcome[1], QStringLiteral("plant keys ") + locations.systemKeyFolder);
    QCOMPARE(outcome[2], userKeys ? QStringLiteral("user keys ") + locations.userKeyFolder : QStringLiteral("user keys"));
    const QStringList warnings = outcome.mid(3);
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    } else if (warning == QLatin1String("user folder")) {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(QStringLiteral("the keys in %1 are ignored").arg(locations.userKeyFolder)),
                 qPrintable(warnings[0]));
    } else {
        // The file named first; then the user's keys, left out, are named too.
        QCOMPARE(warnings.size(), 2);
        QVERIFY2(warnings[0].startsWith(locations.systemConfigFile + QStringLiteral(" cannot be read (")),
                 qPrintable(warnings[0]));
        QVERIFY2(warnings[0].endsWith(QLatin1String("signatures are required, and only the plant's keys count")),
                 qPrintable(warnings[0]));
        QVERIFY2(warnings[1].contains(locations.userKeyFolder), qPrintable(warnings[1]));
    }
}

void TestPackageSignature::signMatchesOpenssl()
{
    const QString file = m_dir.filePath(QStringLiteral("to-sign.bin"));
    QVERIFY(signing::writeBytes(file, fixtures::randomBytes(100000, 5)));
    QVERIFY(signing::sign(key("maker"), file));
    const QByteArray theirs = signing::readBytes(file + QStringLiteral(".sig"));
    QCOMPARE(theirs.size(), 64);
    // Removed so that the bytes read below must come from signPackageFile.
    QVERIFY(QFile::remove(file + QStringLiteral(".sig")));

    QString error;
    QVERIFY2(signPackageFile(key("maker"), QFile::encodeName(file), error), qPrintable(error));
    // Ed25519 signatures are deterministic: the same key and the same content give the same 64
    // bytes, so the two files can be compared directly.
    QCOMPARE(signing::readBytes(file + QStringLiteral(".sig")), theirs);
}

void TestPackageSignature::signRefusesOtherKeys()
{
    const QString file = m_dir.filePath(QStringLiteral("not-signed.bin"));
    QVERIFY(signing::writeBytes(file, "firmware"));
    const QString rsa = m_dir.filePath(QStringLiteral("rsa.key.pem"));
    QVERIFY(signing::openssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsa}));
    for (const QString &wrong : {rsa, m_userKeys + QStringLiteral("/maker.pem"), m_dir.filePath("missing.pem")}) {
        // Declared inside the loop, so a text left by one wrong key cannot pass for the next
        // one's.
        QString error;
        QVERIFY(!signPackageFile(wrong, QFile::encodeName(file), error));
        QVERIFY(!error.isEmpty());
        // A refused key must not leave a signature file behind, not even an empty one.
        QVERIFY(!QFile::exists(file + QStringLiteral(".sig")));
    }
}

QTEST_GUILESS_MAIN(TestPackageSignature)
#include "tst_package_signature.moc"
