#pragma once

#include <QByteArray>
#include <QtGlobal>

// Faults that the tests of the guard against sudden death provoke in the real program, named by
// VEXMORA_VPN_TEST_FAULT: "front-throws" (a client of the HTTP front sets off an exception on the
// front's thread), "gui-throws" and "gui-fatal" (a later launch's request sets off an exception or
// a Qt fatal error on the GUI thread). Only a test build has them (CMake's VEXMORA_TEST_FAULTS):
// in the program users get, nothing reads the variable and no fault exists.
namespace test_fault {

#ifdef VEXMORA_TEST_FAULTS
inline bool requested(const char* fault)
{
    return qgetenv("VEXMORA_VPN_TEST_FAULT") == fault;
}
#else
constexpr bool requested(const char* /*fault*/)
{
    return false;
}
#endif

}  // namespace test_fault
