#pragma once

#include <QString>

// What a device's own error codes mean, from the standards' published tables.
// Each function gives the standard's text for a code, or an empty string for
// a code the table does not hold.
namespace device_codes {

// Return codes of the LPC In-System-Programming commands (0 CMD_SUCCESS ...).
QString ispReturnName(int code);

// SDO abort codes of CiA 301.
QString sdoAbortText(quint32 code);

// FoE error codes of the EtherCAT standard (0x8000 to 0x800B).
QString foeErrorText(quint32 code);

// AL status codes of the EtherCAT standard (why a slave refused a state).
QString alStatusText(quint16 code);

} // namespace device_codes
