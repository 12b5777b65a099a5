#pragma once

// Pauses and reply waits of a coupler update; the defaults are the device's.
struct CouplerTiming
{
    int bootModePauseMs = 5000;  // after ENTER BOOT MODE and after RUN USER MODE
    int burnStartPauseMs = 1500; // before burning, in a local event loop
    int replyRetries = 15;       // receive tries after the first immediate one
    int replyWaitMs = 10;        // longest wait for a datagram on each retry
    // Connecting to the Modbus TCP identity registers and each register reply.
    int identityTimeoutMs = 500;
};
