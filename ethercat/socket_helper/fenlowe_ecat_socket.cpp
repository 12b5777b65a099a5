// Opens a raw packet socket for EtherCAT frames on one card and hands it to
// the parent process. Placeholder until the hand-over is written.
#include <cstdio>

int main()
{
    std::fputs("fenlowe-ecat-socket: not built yet\n", stderr);
    return 2;
}
