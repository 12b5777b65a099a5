#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

class QIODevice;

// Values of a package's header line. The defaults are the Ethernet coupler's;
// other families start from their own (see LoadParameters).
struct PackageHeader
{
    quint32 productCode = 0x702;
    quint32 lowestVersion = 0x1000;
    quint32 highestVersion = 0x1FFF;
    bool patchVectorChecksum = true;
    QVector<quint32> extraProductCodes;

    bool operator==(const PackageHeader &o) const
    {
        return productCode == o.productCode && lowestVersion == o.lowestVersion
            && highestVersion == o.highestVersion && patchVectorChecksum == o.patchVectorChecksum
            && extraProductCodes == o.extraProductCodes;
    }
};

// Reads the whole already opened stream, decrypts it and appends its lines to
// `lines`. False (lines untouched) when decryption fails; true otherwise, even
// when no line was found.
bool readPackageLines(QIODevice &in, QList<QByteArray> &lines);

// Decrypts a whole package with the deployment's package key and trims the
// zero padding (and the byte before it). False for a length of 0 or not a
// multiple of 16, or a cipher failure; `out` is untouched then.
bool decryptPackage(const QByteArray &cipher, QByteArray &out);

// Trims decrypted package text as the package format requires: the last
// nonzero byte and every zero after it go; an all-zero text stays whole.
void trimPlaintext(QByteArray &plain);

// Cuts plaintext into lines at CR, skipping the byte after each CR.
QList<QByteArray> splitPackageLines(const QByteArray &plain);

bool isHeaderLine(const QByteArray &line);
// Fills `header` (which holds the defaults) from fields 1 to 3 and, when
// `readExtraCodes`, the extra product codes of fields 4 onward.
void parseHeaderLine(const QByteArray &line, PackageHeader &header, bool readExtraCodes = true);
quint32 parseLowestVersion(const QByteArray &text);
quint32 parseHighestVersion(const QByteArray &text);

// The CANopen coupler's own reading of a header line: only the vector checksum
// switch, taken from what follows the second ", " and the first "=", without
// removing white space. Returns the new switch value.
bool parseChecksumSwitch(const QByteArray &line);
