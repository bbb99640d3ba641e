#include "app/session_end.h"

// The session manager's commitDataRequest carries the end of the session here (run_gui connects
// it): no native event filter is needed.
class SessionEndWatch::Filter {};

SessionEndWatch::SessionEndWatch(QCoreApplication& /*app*/, const std::function<void()>& /*tear_down*/) {}

SessionEndWatch::~SessionEndWatch() = default;
