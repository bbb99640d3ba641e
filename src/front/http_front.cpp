#include "front/http_front.h"

#include "base/log.h"
#include "base/test_fault.h"
#include "front/front_connection.h"
#include "front/front_places.h"

#include <QSet>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <stdexcept>

namespace {

// Connections refused (every place held) get their 503 and a moment to read it; beyond these,
// they are closed unanswered.
constexpr int MAX_REFUSING = 64;
// After a failed accept (no descriptor left), the next try.
constexpr int ACCEPT_RETRY_MS = 100;
constexpr int ACCEPT_BATCH = 64;

}  // namespace

// The listening socket and the connections, on the front's thread. It accepts by itself rather
// than through QTcpServer: Qt 5's socket engine keeps the first error it meets, so after the first
// "nothing waiting" (EAGAIN) a later shortage of descriptors passes for a temporary error, and
// QTcpServer spins on its accept for as long as the shortage lasts.
class FrontServer : public QObject {
public:
    FrontServer(quint16 socks_port, const FrontDeadlines& deadlines)
        : socks_port_(socks_port), deadlines_(deadlines), places_(deadlines.idle_tunnel_ms),
          retry_timer_(new QTimer(this))
    {
        retry_timer_->setSingleShot(true);
        connect(retry_timer_, &QTimer::timeout, this, &FrontServer::resume_accepting);
    }
    ~FrontServer() override { close_all(); }
    FrontServer(const FrontServer&) = delete;
    FrontServer& operator=(const FrontServer&) = delete;

    // Empty when listening on 127.0.0.1:port, else why not.
    QString listen(quint16 port)
    {
        int error = 0;
        listener_ = stream_socket::listen_on_loopback(port, error);
        if (listener_ == stream_socket::NO_DESCRIPTOR)
            return stream_socket::describe(error);
        accept_notifier_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
        connect(accept_notifier_, &QSocketNotifier::activated, this, &FrontServer::accept_waiting);
        return QString();
    }

    // Stops listening and drops every connection, both of its ends.
    void close_all()
    {
        retry_timer_->stop();
        if (listener_ != stream_socket::NO_DESCRIPTOR) {
            accept_notifier_->setEnabled(false);
            stream_socket::close(listener_);
            listener_ = stream_socket::NO_DESCRIPTOR;
        }
        const QList<FrontConnection*> all = places_.connections() + refusing_.values();
        for (FrontConnection* connection : all)
            places_.leave(connection);
        refusing_.clear();
        qDeleteAll(all);
    }

private:
    const quint16 socks_port_;
    const FrontDeadlines deadlines_;
    stream_socket::Descriptor listener_ = stream_socket::NO_DESCRIPTOR;
    QSocketNotifier* accept_notifier_ = nullptr;
    FrontPlaces places_;
    QSet<FrontConnection*> refusing_;
    QTimer* retry_timer_;  // a child, so that it moves to the front's thread with the server
    bool short_of_descriptors_ = false;
    // Each said once in a run of the front, however often it happens.
    bool said_full_ = false;
    bool said_other_users_ = false;
    bool said_owners_unknown_ = false;
    const bool throws_for_tests_ = test_fault::requested("front-throws");

    void accept_waiting()
    {
        // A bounded batch per wake-up: the connections already admitted get their turn too.
        QVector<stream_socket::Descriptor> clients;
        int error = 0;
        while (clients.size() < ACCEPT_BATCH) {
            const stream_socket::Descriptor client = stream_socket::accept(listener_, error);
            if (client == stream_socket::NO_DESCRIPTOR)
                break;
            clients << client;
        }
        admit_all(clients);
        if (error != 0)
            pause_accepting(error);
    }

    void admit_all(const QVector<stream_socket::Descriptor>& clients)
    {
        QVector<FrontPlaces::MaybeOwner> owners(clients.size());
        if (places_.owners_matter(clients.size()))
            tell_owners(clients, owners);
        for (int i = 0; i < clients.size(); ++i)
            admit(clients[i], owners[i]);
    }

    // Whose the newcomers are, and the connections whose owners were not asked yet: one reading
    // of the system's table for all of them.
    void tell_owners(const QVector<stream_socket::Descriptor>& clients, QVector<FrontPlaces::MaybeOwner>& owners)
    {
        const QVector<FrontConnection*> untold = places_.owners_untold();
        std::vector<socket_owner::Socket> sockets;
        for (FrontConnection* connection : untold)
            sockets.push_back(connection->client_socket());
        sockets.insert(sockets.end(), clients.begin(), clients.end());
        const socket_owner::Owners told = socket_owner::of_clients(sockets);
        if (!told.error.empty() && !said_owners_unknown_) {
            said_owners_unknown_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front cannot tell whose its clients are, so other users' "
                                    "programs may take all of its places: ") +
                     QString::fromStdString(told.error));
        }
        for (int i = 0; i < untold.size(); ++i)
            places_.tell_owner(untold[i], told.owners[static_cast<std::size_t>(i)]);
        for (int i = 0; i < clients.size(); ++i)
            owners[i] = told.owners[static_cast<std::size_t>(untold.size() + i)];
    }

    void admit(stream_socket::Descriptor client, const FrontPlaces::MaybeOwner& owner)
    {
        if (throws_for_tests_)
            throw std::runtime_error("a fault for the tests on the HTTP front's thread");
        if (short_of_descriptors_) {
            short_of_descriptors_ = false;
            log_line(QStringLiteral("[DEBUG] HTTP proxy front accepting again"));
        }
        const FrontPlaces::Room room = places_.make_room(owner);
        say_once_how_full(room);
        const bool served = room == FrontPlaces::Room::Free || room == FrontPlaces::Room::Freed;
        if (!served && refusing_.size() >= MAX_REFUSING) {
            stream_socket::close(client);
            return;
        }
        auto* connection = new FrontConnection(
            client, socks_port_, deadlines_, [this](FrontConnection* closed) { connection_closed(closed); }, this);
        if (served) {
            places_.take(connection, owner);
            connection->serve();
        } else {
            refusing_.insert(connection);
            connection->refuse(503, refusal(room));
        }
    }

    static QString refusal(FrontPlaces::Room room)
    {
        if (room == FrontPlaces::Room::OtherUsersShareHeld)
            return QStringLiteral("other users' connections hold %1 of the HTTP proxy front's %2 places, their most; "
                                  "try again when one has ended")
                .arg(FrontPlaces::OTHER_USERS_MOST)
                .arg(FrontPlaces::COUNT);
        return QStringLiteral("the HTTP proxy front's %1 places are all held by connections in use; "
                              "try again when one has ended")
            .arg(FrontPlaces::COUNT);
    }

    void say_once_how_full(FrontPlaces::Room room)
    {
        if (room == FrontPlaces::Room::Freed && !said_full_) {
            said_full_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front full (%1 connections): new clients take the places "
                                    "of closing, silent or idle ones")
                         .arg(FrontPlaces::COUNT));
        } else if (room == FrontPlaces::Room::OtherUsersShareHeld && !said_other_users_) {
            said_other_users_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front: other users' programs hold %1 of its places, "
                                    "their most")
                         .arg(FrontPlaces::OTHER_USERS_MOST));
        }
    }

    // The clients wait in the listen queue until descriptors come free: when a connection ends, or
    // at the next try. A shortage delays new clients; it never ends the front.
    void pause_accepting(int error)
    {
        accept_notifier_->setEnabled(false);
        retry_timer_->start(ACCEPT_RETRY_MS);
        if (stream_socket::is_shortage(error) && !short_of_descriptors_) {
            short_of_descriptors_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front out of descriptors, new connections wait: ") +
                     stream_socket::describe(error));
        }
    }

    void resume_accepting()
    {
        retry_timer_->stop();
        if (listener_ != stream_socket::NO_DESCRIPTOR)
            accept_notifier_->setEnabled(true);
    }

    void connection_closed(FrontConnection* connection)
    {
        places_.leave(connection);
        refusing_.remove(connection);
        connection->deleteLater();
        if (retry_timer_->isActive())
            resume_accepting();  // descriptors were freed
    }
};

HttpFront::HttpFront(quint16 listen_port, quint16 socks_port, const FrontDeadlines& deadlines)
    : listen_port_(listen_port), socks_port_(socks_port), deadlines_(deadlines)
{
}

HttpFront::~HttpFront()
{
    stop();
}

void HttpFront::prepare()
{
    if (thread_)
        return;
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("http-front"));
    thread_->start();
}

bool HttpFront::start()
{
    if (server_)
        return true;
    error_.clear();
    prepare();
    auto* server = new FrontServer(socks_port_, deadlines_);
    server->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, server, &QObject::deleteLater);

    QMetaObject::invokeMethod(
        server, [&] { error_ = server->listen(listen_port_); }, Qt::BlockingQueuedConnection);
    const bool listening = error_.isEmpty();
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
