#pragma once

// Pauses and time-outs of the EtherCAT boot and FoE sequence, in microseconds as
// the master takes them. The defaults are the documented ones; tests shrink them.
struct EcatTiming
{
    int quickBootCheckUs = 2000000;   // each quick BOOT check
    int initWaitUs = 8000000;         // wait for INIT
    int finalBootWaitUs = 8000000;    // final wait for BOOT
    int eepromReadUs = 20000;         // each SII EEPROM read
    int syncManagerWriteUs = 20000;   // each sync manager write
    int sdoDownloadUs = 2000000;      // SDO download of the unlock value
    int foeWriteUs = 2000000;         // FoE write, per mailbox answer
    // Not part of the sequence's table: how long one frame may take round the
    // segment before it counts as lost and is sent again, and the pause between
    // two AL status reads while waiting for a state.
    int frameReturnUs = 10000;
    int statePollUs = 1000;
};
