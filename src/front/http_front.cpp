#include "front/http_front.h"

#include "base/log.h"
#include "base/test_fault.h"
#include "front/front_connection.h"
#include "front/front_places.h"
#include "front/owners_reader.h"

#include <QSet>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <stdexcept>
#include <utility>

namespace {

// Connections refused (every place held) get their 503 and a moment to read it; beyond these,
// they are closed unanswered.
constexpr int MAX_REFUSING = 64;
// After a failed accept (no descriptor left), the next try.
constexpr int ACCEPT_RETRY_MS = 100;
constexpr int ACCEPT_BATCH = 64;
// While newcomers wait for a spared client's moment to pass, they are looked at again this often:
// one whose request has begun to come goes in at once.
constexpr int WAITING_RECHECK_MS = 20;

}  // namespace

// The listening socket and the connections, on the front's thread. It accepts by itself rather
// than through QTcpServer: Qt 5's socket engine keeps the first error it meets, so after the first
// "nothing waiting" (EAGAIN) a later shortage of descriptors passes for a temporary error, and
// QTcpServer spins on its accept for as long as the shortage lasts.
class FrontServer : public QObject {
public:
    FrontServer(quint16 socks_port, const FrontDeadlines& deadlines)
        : socks_port_(socks_port), deadlines_(deadlines), places_(deadlines), retry_timer_(new QTimer(this)),
          room_timer_(new QTimer(this)), owners_(new OwnersReader(this))
    {
        retry_timer_->setSingleShot(true);
        connect(retry_timer_, &QTimer::timeout, this, &FrontServer::resume_accepting);
        room_timer_->setSingleShot(true);
        connect(room_timer_, &QTimer::timeout, this, &FrontServer::admit_newcomers);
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
        room_timer_->stop();
        owners_->stop();
        for (const Newcomer& newcomer : std::exchange(newcomers_, {}))
            stream_socket::close(newcomer.client);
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
    // Accepted, not yet let in: waiting to be told whose it is, or for a spared client's moment to
    // pass. At most a batch: the others wait in the listen queue.
    struct Newcomer {
        stream_socket::Descriptor client;
        FrontPlaces::MaybeOwner owner;
    };

    const quint16 socks_port_;
    const FrontDeadlines deadlines_;
    stream_socket::Descriptor listener_ = stream_socket::NO_DESCRIPTOR;
    QSocketNotifier* accept_notifier_ = nullptr;
    FrontPlaces places_;
    QSet<FrontConnection*> refusing_;
    QVector<Newcomer> newcomers_;
    // Children, so that they move to the front's thread with the server.
    QTimer* retry_timer_;
    QTimer* room_timer_;  // the next try for a newcomer that waits for a spared client's moment
    OwnersReader* owners_;
    bool short_of_descriptors_ = false;
    // Each said once in a run of the front, however often it happens.
    bool said_full_ = false;
    bool said_other_users_ = false;
    bool said_owners_unknown_ = false;
    const bool throws_for_tests_ = test_fault::requested("front-throws");

    void accept_waiting()
    {
        if (!newcomers_.isEmpty()) {
            accept_notifier_->setEnabled(false);  // those accepted before go first
            return;
        }
        // A bounded batch per wake-up: the connections already admitted get their turn too.
        int error = 0;
        while (newcomers_.size() < ACCEPT_BATCH) {
            const stream_socket::Descriptor client = stream_socket::accept(listener_, error);
            if (client == stream_socket::NO_DESCRIPTOR)
                break;
            newcomers_.push_back({client, std::nullopt});
        }
        admit_newcomers();
        if (error != 0)
            pause_accepting(error);
    }

    // Lets the newcomers in, in their order, as far as they can go now; accepting resumes once
    // they all have.
    void admit_newcomers()
    {
        while (!newcomers_.isEmpty()) {
            if (!newcomers_.front().owner && !places_.may_admit_untold()) {
                accept_notifier_->setEnabled(false);
                if (!owners_->reading())
                    read_owners(Reading::WithNewcomers);
                return;  // the reading's answer comes back here
            }
            int next = 0;
            FrontPlaces::Room room = places_.make_room(newcomers_[next].owner, spoken(next));
            if (room == FrontPlaces::Room::Later) {
                // Only clients spared for their first moment hold places: one whose request has
                // begun to come need not wait behind those that have said nothing.
                next = first_spoken_after_front();
                if (next > 0)
                    room = places_.make_room(newcomers_[next].owner, true);
            }
            if (room == FrontPlaces::Room::Later) {
                accept_notifier_->setEnabled(false);
                room_timer_->start(static_cast<int>(qMin<qint64>(places_.later_ms() + 1, WAITING_RECHECK_MS)));
                return;
            }
            admit(newcomers_.takeAt(next), room);
        }
        resume_accepting();
        // Told ahead of need, so that newcomers seldom wait for a reading (one takes a tenth of a
        // second and more on a busy machine), not even while a crowd keeps connecting.
        if (!owners_->reading() && places_.any_untold() &&
            places_.held_by_other_users_or_untold() >= FrontPlaces::OTHER_USERS_MOST / 2)
            read_owners(Reading::HoldersAlone);
    }

    bool spoken(int newcomer) const { return stream_socket::has_bytes_waiting(newcomers_[newcomer].client); }

    // The first newcomer after the first one whose request has begun to come and who may come in
    // as it is (told whose it is, or fit to be let in untold); -1 when none.
    int first_spoken_after_front() const
    {
        for (int i = 1; i < newcomers_.size(); ++i)
            if ((newcomers_[i].owner || places_.may_admit_untold()) && spoken(i))
                return i;
        return -1;
    }

    enum class Reading { WithNewcomers, HoldersAlone };

    // Whose the connections not told yet are (and the waiting newcomers, which accepting waits
    // for): one reading of the system's table for all of them, on a thread of its own.
    void read_owners(Reading reading)
    {
        const QVector<FrontPlaces::Untold> untold = places_.owners_untold();
        std::vector<socket_owner::Connection> connections;
        for (const FrontPlaces::Untold& connection : untold)
            connections.push_back(socket_owner::connection_of(connection.connection->client_socket()));
        const int newcomers = reading == Reading::WithNewcomers ? newcomers_.size() : 0;
        for (int i = 0; i < newcomers; ++i)
            connections.push_back(socket_owner::connection_of(newcomers_[i].client));
        owners_->read(std::move(connections), [this, untold, newcomers](const socket_owner::Owners& told) {
            owners_read(untold, newcomers, told);
        });
    }

    // `newcomers`: how many of the first newcomers were asked about (they have waited since).
    void owners_read(const QVector<FrontPlaces::Untold>& untold, int newcomers, const socket_owner::Owners& told)
    {
        if (!told.error.empty() && !said_owners_unknown_) {
            said_owners_unknown_ = true;
            log_line(QStringLiteral("[WARNING] HTTP proxy front cannot tell whose its clients are, so other users' "
                                    "programs may take all of its places: ") +
                     QString::fromStdString(told.error));
        }
        std::size_t next = 0;
        for (const FrontPlaces::Untold& connection : untold)
            places_.tell_owner(connection, told.owners[next++]);
        for (int i = 0; i < newcomers; ++i)
            newcomers_[i].owner = told.owners[next++];
        admit_newcomers();
    }

    void admit(const Newcomer& newcomer, FrontPlaces::Room room)
    {
        if (throws_for_tests_)
            throw std::runtime_error("a fault for the tests on the HTTP front's thread");
        if (short_of_descriptors_) {
            short_of_descriptors_ = false;
            log_line(QStringLiteral("[DEBUG] HTTP proxy front accepting again"));
        }
        say_once_how_full(room);
        const bool served = room == FrontPlaces::Room::Free || room == FrontPlaces::Room::Freed;
        if (!served && refusing_.size() >= MAX_REFUSING) {
            stream_socket::close(newcomer.client);
            return;
        }
        auto* connection = new FrontConnection(
            newcomer.client, socks_port_, deadlines_, [this](FrontConnection* closed) { connection_closed(closed); },
            this);
        if (served) {
            places_.take(connection, newcomer.owner);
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
                                    "of silent, closing or idle ones")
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
        // Newcomers already accepted go first (they resume it once in).
        if (listener_ != stream_socket::NO_DESCRIPTOR && newcomers_.isEmpty())
            accept_notifier_->setEnabled(true);
    }

    void connection_closed(FrontConnection* connection)
    {
        places_.leave(connection);
        refusing_.remove(connection);
        connection->deleteLater();
        if (room_timer_->isActive())
            room_timer_->start(0);  // a place came free: the waiting newcomer need not wait longer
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
