/*
 * Reads both limits first and changes nothing when that fails or the soft limit already equals the
 * hard one.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
