#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Dotted IPv4 addresses as the tabs store them and the command line takes them.
// One pattern serves both: four octets of 0 to 255, each written with at most
// three digits.
namespace ipv4_address {

// The four octet texts, as written, of the first address found anywhere in
// `text`, or an empty list. Text around the address is ignored, and an octet
// out of range is read from its last digits ("300.1.1.1" yields 00, 1, 1, 1):
// this is how the tabs read back a stored address.
QStringList findOctets(const QString &text);

// Whether `text` is exactly one address and nothing else, each octet in plain
// decimal (no leading zero, which some readers take as octal).
bool isAddress(const QString &text);

// Reads `text` as exactly one address into `address` (host byte order). Unlike
// isAddress, an octet may carry leading zeros and is still decimal ("010" is
// 10): the four fields of a tab are read this way, whatever zeros they hold.
bool parse(const QString &text, quint32 &address);

// "192.168.0.212"
QString text(quint32 address);

} // namespace ipv4_address
