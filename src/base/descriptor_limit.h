#pragma once

// Raises this process's soft limit on open descriptors to its hard limit, so that a server in it and
// the children started afterwards (which inherit the limit) have room for every connection they
// admit. Does nothing where the system has no such limit (Windows).
void raise_descriptor_limit();
