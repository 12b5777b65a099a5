#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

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

// The header test of the load: the first line is a header unless it starts with ':'.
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
