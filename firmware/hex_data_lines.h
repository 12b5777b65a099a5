#pragma once

// The line almost every package consists of is a 16-byte data record: 43
// characters, CR and one more byte (LF). Runs of such lines are decoded many at
// a time here, with the widest vector unit the processor has; every other line
// goes through the general record path, which also reports the errors.

#include <QtGlobal>

namespace hex_data_lines {

constexpr int kLineBytes = 45; // the record's 43 characters, CR and the byte after

// Takes consecutive lines from `at` while each is such a record with a right
// checksum, at most `maxLines` and only while a whole line (kLineBytes) lies
// before `end`; copies each record's 16 data bytes to `out`, one after the
// other. Returns the number of lines taken.
using TakeRecords = int (*)(const char *at, const char *end, quint8 *out, int maxLines);

int takeRecordsBaseline(const char *at, const char *end, quint8 *out, int maxLines);
// Only where the processor has AVX2; null where it is not built in.
extern const TakeRecords takeRecordsAvx2;

// The best of the above for this processor.
TakeRecords bestTakeRecords();

} // namespace hex_data_lines
