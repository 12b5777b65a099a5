#pragma once

// Pauses and time-outs of the EtherCAT boot and FoE sequence, in milliseconds.
// The defaults are the device's; tests shrink them. The run, the master and
// the link take every bound from here.
struct EthercatTiming
{
    int quickBootCheckMs = 2000;  // each quick BOOT check
    int initWaitMs = 8000;        // wait for INIT
    int finalBootWaitMs = 8000;   // final wait for BOOT
    int eepromReadMs = 20;        // each SII EEPROM read
    int syncManagerWriteMs = 20;  // each sync manager write
    int sdoDownloadMs = 2000;     // SDO download of the unlock value
    int foeWriteMs = 2000;        // FoE write, per mailbox answer; also how long BUSY is put up with
    // Not part of the sequence's table: how long one frame may take round the
    // segment before it counts as lost and is sent again, and the pause between
    // two AL status reads while waiting for a state.
    int frameReturnMs = 10;
    int statePollMs = 1;
    // Each datagram of the slave discovery and each AL control write: a lost
    // frame is sent again within it, so a busy PC or a slave that is late
    // once does not end the run with "No slaves found!".
    int datagramMs = 1000;
    // The socket helper: how long it may take to say the card is open, and
    // to end once its relay is closed before it is killed.
    int helperReadyMs = 10000;
    int helperEndMs = 2000;
};
