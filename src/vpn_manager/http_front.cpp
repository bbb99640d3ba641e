#include "http_front.h"

#include "config/log.h"
#include "front_connection.h"

#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// Each admitted connection holds two descriptors here and two in ss-local.
constexpr int MAX_CONNECTIONS = 256;
// Connections over the cap get their 503 and a moment to read it; beyond these, they are closed
// unanswered.
constexpr int MAX_REFUSING = 64;
// After a failed accept (no descriptor left, a client gone before it was accepted), the next try.
constexpr int ACCEPT_RETRY_MS = 100;

}  // namespace

// The listening socket and the connections, on the front's thread.
class FrontServer : public QTcpServer {
public:
    explicit FrontServer(quint16 socks_port) : socks_port_(socks_port), retry_timer_(new QTimer(this))
    {
        retry_timer_->setSingleShot(true);
        connect(retry_timer_, &QTimer::timeout, this, &QTcpServer::resumeAccepting);
        connect(this, &QTcpServer::acceptError, this, &FrontServer::accept_failed);
    }

    // Stops listening and drops every connection, both of its ends.
    void close_all()
    {
        close();
        retry_timer_->stop();
        const QSet<FrontConnection*> all = serving_ + refusing_;
        serving_.clear();
        refusing_.clear();
        qDeleteAll(all);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (short_of_descriptors_) {
            short_of_descriptors_ = false;
            log_line(QStringLiteral("[DEBUG] HTTP proxy front accepting again"));
        }
        const bool full = serving_.size() >= MAX_CONNECTIONS;
        if (full && refusing_.size() >= MAX_REFUSING) {
            stream_socket::close(descriptor);
            return;
        }
        auto* connection = new FrontConnection(
            descriptor, socks_port_, [this](FrontConnection* closed) { connection_closed(closed); }, this);
        if (full) {
            refusing_.insert(connection);
            connection->refuse(503, QStringLiteral("the HTTP proxy front is serving %1 connections, its most; "
                                                   "try again when one has ended")
                                        .arg(MAX_CONNECTIONS));
        } else {
            serving_.insert(connection);
            connection->serve();
        }
    }

private:
    const quint16 socks_port_;
    QSet<FrontConnection*> serving_;
    QSet<FrontConnection*> refusing_;
    QTimer* retry_timer_;  // a child, so that it moves to the front's thread with the server
    bool short_of_descriptors_ = false;

    void connection_closed(FrontConnection* connection)
    {
        serving_.remove(connection);
        refusing_.remove(connection);
        connection->deleteLater();
        // Descriptors were freed: a paused accept need not wait for its timer.
        if (retry_timer_->isActive()) {
            retry_timer_->stop();
            resumeAccepting();
        }
    }

    // QTcpServer pauses accepting on any failed accept; the front tries again shortly, so that a
    // shortage of descriptors delays new clients but never ends the front.
    void accept_failed(QAbstractSocket::SocketError error)
    {
        if (error == QAbstractSocket::SocketResourceError && !short_of_descriptors_) {
            short_of_descriptors_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front out of descriptors, new connections wait: ") +
                     errorString());
        }
        retry_timer_->start(ACCEPT_RETRY_MS);
    }
};

HttpFront::HttpFront(quint16 listen_port, quint16 socks_port) : listen_port_(listen_port), socks_port_(socks_port) {}

HttpFront::~HttpFront()
{
    stop();
}

bool HttpFront::start()
{
    if (server_)
        return true;
    error_.clear();
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("http-front"));
    auto* server = new FrontServer(socks_port_);
    server->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, server, &QObject::deleteLater);
    thread_->start();

    bool listening = false;
    QMetaObject::invokeMethod(
        server,
        [&] {
            listening = server->listen(QHostAddress(QHostAddress::LocalHost), listen_port_);
            if (!listening)
                error_ = server->errorString();
        },
        Qt::BlockingQueuedConnection);
    if (listening)
        server_ = server;
    else
        stop();
    return listening;
}

void HttpFront::stop()
{
    if (!thread_)
        return;
    if (server_)
        QMetaObject::invokeMethod(
            server_, [server = server_] { server->close_all(); }, Qt::BlockingQueuedConnection);
    server_ = nullptr;
    thread_->quit();
    thread_->wait();
    thread_.reset();
}

void HttpFront::raise_descriptor_limit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}
