#pragma once

#include <QtGlobal>

typedef struct _modbus modbus_t;

// Modbus TCP client calls the coupler and module families share.
namespace modbus_client {

// Reads one holding register (function 0x03) at the protocol address `address`
// through a connected context, with the context's response timeout. A failed
// read gives 0, which the identity checks then compare like any value.
quint16 readHoldingRegister(modbus_t *context, int address);

// The bound of a connect and of each reply on `context`, in milliseconds.
void setResponseTimeout(modbus_t *context, int ms);

} // namespace modbus_client
