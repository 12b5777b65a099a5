#pragma once

// Pauses and reply bounds of a module update. The defaults are the device's;
// tests and benchmarks shrink them.
struct ModuleTiming
{
    // Response timeout set on the Modbus context before the first tunnel request;
    // every reply wait lasts at least this long.
    int responseTimeoutMs = 500;
    // Between control 0/AA and control n/AA.
    int selectPauseMs = 100;
    // After control n/AA, before the first ISP line.
    int ispEntryPauseMs = 1000;
    // After the start program has been written, before unlock and go.
    int startProgramPauseMs = 500;

    // Overall bound of one reply wait, by command. A "?" that brings nothing
    // must not hold the 15 synchronisation tries for much more than 15 s.
    int syncReplyBoundMs = 1000;
    // Every line but "?" and the erase: a module answers these at once; the
    // rest is the coupler's serial forwarding of at most 206 bytes.
    int replyBoundMs = 2000;
    // The erase of all 64 sectors of the large layout, with room to spare.
    int eraseReplyBoundMs = 20000;

    // A coupler or module that stops answering altogether (a pulled cable, no
    // reset ever arrives) ends the run this long after its last answer, however
    // many exchanges are left: each wait is cut short at this bound.
    int silenceBoundMs = 30000;
};
