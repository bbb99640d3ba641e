// Brings the tunnel up, says which ss-local it started, and then waits to be killed: the test
// of what happens to ss-local when this program dies without cleaning up.
#include "vpn_manager/vpn_manager.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    VPNManager manager;
    if (!manager.connect())
        return 1;
    std::printf("TUNNEL_UP PID=%lld\n", static_cast<long long>(manager.process_id()));
    std::fflush(stdout);
    for (;;)
        pause();
}
