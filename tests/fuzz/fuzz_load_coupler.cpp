// The package load as the coupler family runs it.
#include "fuzz_load.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::loadPackage(LoadParameters::coupler(), data, size);
}
