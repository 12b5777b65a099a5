#pragma once

// Pauses and the read time-out of one CANopen update. The defaults are the
// coupler's; tests shrink them.
struct CanopenTiming
{
    int bootEntryPauseMs = 500;  // between the two boot-entry commands
    int userModePauseMs = 5000;  // after the restart command, before the boot-up frame
    int readTimeoutMs = 4000;    // one read call on the serial port
};
