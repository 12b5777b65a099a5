/*
 * Turns numeric error codes from four protocols into text through constant tables, one per
 * protocol. Each public function passes its table to one shared template, which walks the entries
 * until a code matches and gives an empty QString when none does. Nothing is kept between calls
 * and the tables are never written, so the functions need no set-up or order of calls.
 */
#include "core/device_codes.h"

#include <algorithm>
#include <iterator>

namespace device_codes {

namespace {

// One row of a table. The text is read as Latin-1, so a character outside that set would come out
// wrong.
template <typename Code>
struct Entry
{
    Code code;
    const char *text;
};

// Code is deduced from both the table and the argument, so the two types must agree exactly or the
// call does not compile: a quint16 table needs a quint16 code.
template <typename Code, size_t N>
QString lookUp(const Entry<Code> (&table)[N], Code code)
{
    // A linear search from the top: rows may stand in any order or leave gaps, and of two rows
    // with the same code only the first is ever found.
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [code](const Entry<Code> &entry) { return entry.code == code; });
    return found == std::end(table) ? QString() : QString::fromLatin1(found->text);
}

// Decimal codes without gaps from 0 to 19, yet looked up by value and not by index, so -1 or 20
// gives an empty string instead of reading past the array.
const Entry<int> kIspReturn[] = {
    {0, "CMD_SUCCESS"},
    {1, "INVALID_COMMAND"},
    {2, "SRC_ADDR_ERROR"},
    {3, "DST_ADDR_ERROR"},
    {4, "SRC_ADDR_NOT_MAPPED"},
    {5, "DST_ADDR_NOT_MAPPED"},
    {6, "COUNT_ERROR"},
    {7, "INVALID_SECTOR"},
    {8, "SECTOR_NOT_BLANK"},
    {9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
    {10, "COMPARE_ERROR"},
    {11, "BUSY"},
    {12, "PARAM_ERROR"},
    {13, "ADDR_ERROR"},
    {14, "ADDR_NOT_MAPPED"},
    {15, "CMD_LOCKED"},
    {16, "INVALID_CODE"},
    {17, "INVALID_BAUD_RATE"},
    {18, "INVALID_STOP_BIT"},
    {19, "CODE_READ_PROTECTION_ENABLED"},
};

// Compared as whole 32-bit values: 0x06090033 is not taken for its neighbour 0x06090032 and gives
// an empty string. There is no row for 0, so that has no text either.
const Entry<quint32> kSdoAbort[] = {
    {0x05030000, "Toggle bit not alternated"},
    {0x05040000, "SDO protocol timed out"},
    {0x05040001, "Client/server command specifier not valid or unknown"},
    {0x05040002, "Invalid block size"},
    {0x05040003, "Invalid sequence number"},
    {0x05040004, "CRC error"},
    {0x05040005, "Out of memory"},
    {0x06010000, "Unsupported access to an object"},
    {0x06010001, "Attempt to read a write only object"},
    {0x06010002, "Attempt to write a read only object"},
    {0x06020000, "Object does not exist in the object dictionary"},
    {0x06040041, "Object cannot be mapped to the PDO"},
    {0x06040042, "The number and length of the objects to be mapped would exceed PDO length"},
    {0x06040043, "General parameter incompatibility reason"},
    {0x06040047, "General internal incompatibility in the device"},
    {0x06060000, "Access failed due to a hardware error"},
    {0x06070010, "Data type does not match, length of service parameter does not match"},
    {0x06070012, "Data type does not match, length of service parameter too high"},
    {0x06070013, "Data type does not match, length of service parameter too low"},
    {0x06090011, "Sub-index does not exist"},
    {0x06090030, "Invalid value for parameter"},
    {0x06090031, "Value of parameter written too high"},
    {0x06090032, "Value of parameter written too low"},
    {0x06090036, "Maximum value is less than minimum value"},
    {0x060A0023, "Resource not available: SDO connection"},
    {0x08000000, "General error"},
    {0x08000020, "Data cannot be transferred or stored to the application"},
    {0x08000021, "Data cannot be transferred or stored to the application because of local control"},
    {0x08000022, "Data cannot be transferred or stored to the application because of the present device state"},
    {0x08000023, "Object dictionary dynamic generation fails or no object dictionary is present"},
    {0x08000024, "No data available"},
};

// Holds the full codes with the 0x8000 bit set: a bare 3 finds nothing, while 0x8003 gives "Disk
// full".
const Entry<quint32> kFoeError[] = {
    {0x8000, "Not defined"},
    {0x8001, "Not found"},
    {0x8002, "Access denied"},
    {0x8003, "Disk full"},
    {0x8004, "Illegal"},
    {0x8005, "Packet number wrong"},
    {0x8006, "Already exists"},
    {0x8007, "No user"},
    {0x8008, "Bootstrap only"},
    {0x8009, "Not Bootstrap"},
    {0x800A, "No rights"},
    {0x800B, "Program Error"},
};

// Has gaps, for example between 0x0002 and 0x0011, and codes there give an empty string. Code 0
// does have a row and gives "No error", so a text that is not empty is no proof of a failure.
const Entry<quint16> kAlStatus[] = {
    {0x0000, "No error"},
    {0x0001, "Unspecified error"},
    {0x0002, "No memory"},
    {0x0011, "Invalid requested state change"},
    {0x0012, "Unknown requested state"},
    {0x0013, "Bootstrap not supported"},
    {0x0014, "No valid firmware"},
    {0x0015, "Invalid mailbox configuration (BOOT)"},
    {0x0016, "Invalid mailbox configuration (PRE-OP)"},
    {0x0017, "Invalid sync manager configuration"},
    {0x0018, "No valid inputs available"},
    {0x0019, "No valid outputs"},
    {0x001A, "Synchronization error"},
    {0x001B, "Sync manager watchdog"},
    {0x001C, "Invalid sync manager types"},
    {0x001D, "Invalid output configuration"},
    {0x001E, "Invalid input configuration"},
    {0x001F, "Invalid watchdog configuration"},
    {0x0020, "Slave needs cold start"},
    {0x0021, "Slave needs INIT"},
    {0x0022, "Slave needs PREOP"},
    {0x0023, "Slave needs SAFEOP"},
    {0x0024, "Invalid input mapping"},
    {0x0025, "Invalid output mapping"},
    {0x0026, "Inconsistent settings"},
    {0x0027, "Freerun not supported"},
    {0x0028, "Synchronization not supported"},
    {0x0029, "Freerun needs 3 buffer mode"},
    {0x002A, "Background watchdog"},
    {0x002B, "No valid inputs and outputs"},
    {0x002C, "Fatal sync error"},
    {0x002D, "No sync error"},
    {0x0030, "Invalid DC SYNC configuration"},
    {0x0031, "Invalid DC latch configuration"},
    {0x0032, "PLL error"},
    {0x0033, "DC sync IO error"},
    {0x0034, "DC sync timeout error"},
    {0x0035, "DC invalid sync cycle time"},
    {0x0036, "DC sync0 cycle time"},
    {0x0037, "DC sync1 cycle time"},
    {0x0041, "MBX_AOE"},
    {0x0042, "MBX_EOE"},
    {0x0043, "MBX_COE"},
    {0x0044, "MBX_FOE"},
    {0x0045, "MBX_SOE"},
    {0x004F, "MBX_VOE"},
    {0x0050, "EEPROM no access"},
    {0x0051, "EEPROM error"},
    {0x0060, "Slave restarted locally"},
    {0x0061, "Device identification value updated"},
};

} // namespace

// 0 also gives a name, "CMD_SUCCESS"; ask the code, not the text, whether the command worked.
QString ispReturnName(int code)
{
    return lookUp(kIspReturn, code);
}

QString sdoAbortText(quint32 code)
{
    return lookUp(kSdoAbort, code);
}

QString foeErrorText(quint32 code)
{
    return lookUp(kFoeError, code);
}

QString alStatusText(quint16 code)
{
    return lookUp(kAlStatus, code);
}

} // namespace device_codes
