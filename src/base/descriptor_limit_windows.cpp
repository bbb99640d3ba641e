#include "base/descriptor_limit.h"

// Windows sets no per-process limit on sockets that the front could run into.
void raise_descriptor_limit() {}
