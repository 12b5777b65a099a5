#include "modbus/holding_register.h"

#include <modbus.h>

namespace modbus_client {

quint16 readHoldingRegister(modbus_t *context, int address)
{
    uint16_t value = 0;
    // Anything but the one register asked for is a failed read.
    if (modbus_read_registers(context, address, 1, &value) != 1)
        value = 0;
    return value;
}

void setResponseTimeout(modbus_t *context, int ms)
{
    modbus_set_response_timeout(context, uint32_t(ms / 1000), uint32_t(ms % 1000) * 1000);
}

} // namespace modbus_client
