#include "app/signal_bridge.h"

#include <QCoreApplication>

#include <csignal>

namespace {
SignalBridge* bridge = nullptr;

// On Windows the C runtime calls the handler on a thread of its own; a queued call hands the
// signal to the GUI thread.
void forward_signal(int signal_number)
{
    std::signal(signal_number, forward_signal);
    if (bridge)
        QMetaObject::invokeMethod(
            bridge, [signal_number] { emit bridge->received(signal_number); }, Qt::QueuedConnection);
}
}  // namespace

SignalBridge::SignalBridge(QObject* parent) : QObject(parent)
{
    bridge = this;
}

SignalBridge::~SignalBridge()
{
    bridge = nullptr;
}

void SignalBridge::install()
{
    std::signal(SIGTERM, forward_signal);
    std::signal(SIGINT, forward_signal);
}

QString SignalBridge::handled_signal_names()
{
    return QStringLiteral("SIGTERM, SIGINT");
}
