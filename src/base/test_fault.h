#pragma once

#include <QByteArray>
#include <QtGlobal>

// Faults that the tests of the guard against sudden death provoke in the real program, named by
// VEXMORA_VPN_TEST_FAULT: "front-throws" (a client of the HTTP front sets off an exception on the
// front's thread), "gui-throws" and "gui-fatal" (a later launch's request sets off an exception or
// a Qt fatal error on the GUI thread). Nothing but those tests sets the variable.
namespace test_fault {

inline constexpr char VARIABLE[] = "VEXMORA_VPN_TEST_FAULT";

inline bool requested(const char* fault)
{
    return qgetenv(VARIABLE) == fault;
}

}  // namespace test_fault
