#pragma once

// The connection's own settings (DefaultConnectionSettings), which WinHTTP reads for Chrome and
// Edge: switched through WinINet's per-connection options beside the plain values, and put back.
void connection_tests();
