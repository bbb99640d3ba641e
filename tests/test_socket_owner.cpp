// Whose the client of a connection accepted on loopback is, as the system's table of TCP sockets
// says: clients of this user and, run through setpriv, of another (support/front_crowd.py).
#include "front/socket_owner.h"
#include "front_clients.h"
#include "test_support.h"

#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;
using socket_owner::Owner;

namespace {

// A listening socket on 127.0.0.1 that accepts on request, and closes what it accepted.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // The port stays 0, so the system picks a free one; port() asks for it afterwards.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
    }
    // The listener owns the descriptors that accept() hands out: callers must not close them, nor
    // use them after it is gone.
    ~Listener()
    {
        for (const int accepted : accepted_)
            ::close(accepted);
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    quint16 port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // The next `count` clients, as they come (up to WAIT_MS for each).
    std::vector<socket_owner::Socket> accept(int count)
    {
        // The receive timeout also bounds accept4() on Linux. It is set in whole seconds, so a
        // fraction of a second in WAIT_MS is dropped.
        const timeval timeout{WAIT_MS / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<socket_owner::Socket> taken;
        for (int i = 0; i < count; ++i) {
            // Close-on-exec keeps these connections out of programs started later, such as the
            // second crowd of the last test.
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A timeout or an error ends the loop with a shorter list, so callers compare its size
            // with what they asked for.
            if (client < 0)
                break;
            accepted_ << client;
            taken.push_back(client);
        }
        return taken;
    }

private:
    int fd_;
    QVector<int> accepted_;
};

// Builds the script's arguments: port 40000, 3 clients and IPv6 give "40000 --silent 3 --ipv6".
QStringList silent_clients(quint16 port, int count, bool ipv6)
{
    QStringList arguments{QString::number(port), QStringLiteral("--silent"), QString::number(count)};
    if (ipv6)
        arguments << QStringLiteral("--ipv6");
    return arguments;
}

}  // namespace

// Qt Test carries these enums through its data columns as metatypes.
Q_DECLARE_METATYPE(FrontCrowd::User)
Q_DECLARE_METATYPE(socket_owner::Owner)

class TestSocketOwner : public QObject {
    Q_OBJECT

private slots:
    void tells_whose_each_client_is_data();
    void tells_whose_each_client_is();
    void one_reading_tells_many_in_their_order();
};

void TestSocketOwner::tells_whose_each_client_is_data()
{
    QTest::addColumn<FrontCrowd::User>("user");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<Owner>("owner");
    QTest::newRow("this user's client") << FrontCrowd::User::This << false << Owner::ThisUser;
    // Listed in /proc/net/tcp6 alone, as ::ffff:127.0.0.1.
    QTest::newRow("this user's client on an IPv6 socket") << FrontCrowd::User::This << true << Owner::ThisUser;
    QTest::newRow("another user's client") << FrontCrowd::User::Other << false << Owner::OtherUser;
    QTest::newRow("another user's client on an IPv6 socket") << FrontCrowd::User::Other << true << Owner::OtherUser;
}

void TestSocketOwner::tells_whose_each_client_is()
{
    QFETCH(FrontCrowd::User, user);
    QFETCH(bool, ipv6);
    QFETCH(Owner, owner);
    // Acting as another user may be impossible on this machine; such rows are skipped with the
    // reason, while this user's rows still run.
    if (user == FrontCrowd::User::Other && !other_user_problem().isEmpty())
        QSKIP(qPrintable(other_user_problem()));
    Listener listener;
    FrontCrowd crowd;
    // The socket is already listening, so clients that connect before accept() is called wait in
    // its backlog.
    const QString error = crowd.start(user, silent_clients(listener.port(), 3, ipv6));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const std::vector<socket_owner::Socket> accepted = listener.accept(3);
    QCOMPARE(accepted.size(), std::size_t(3));

    const socket_owner::Owners told = socket_owner::of_clients(accepted);
    // The error is looked at first, so a failed reading of the table is reported as such and not
    // as a wrong owner.
    QVERIFY2(told.error.empty(), told.error.c_str());
    QCOMPARE(told.owners, std::vector<Owner>(3, owner));
}

// The front asks for a batch of newcomers and its earlier clients at once: each answer in its place.
// A descriptor that is no connection (its client cannot be found) counts as another user's.
void TestSocketOwner::one_reading_tells_many_in_their_order()
{
    const bool other_user = other_user_problem().isEmpty();
    Listener listener;
    FrontCrowd ours;
    QVERIFY(ours.start(FrontCrowd::User::This, silent_clients(listener.port(), 2, false)).isEmpty());
    const std::vector<socket_owner::Socket> own = listener.accept(2);
    QCOMPARE(own.size(), std::size_t(2));
    // Declared outside the branch, so that these clients still live when of_clients() is asked
    // about them.
    FrontCrowd theirs;
    std::vector<socket_owner::Socket> foreign;
    if (other_user) {
        // These clients use IPv6 sockets and the first two IPv4, so one call has to find clients
        // in both tables.
        QVERIFY(theirs.start(FrontCrowd::User::Other, silent_clients(listener.port(), 2, true)).isEmpty());
        foreign = listener.accept(2);
        QCOMPARE(foreign.size(), std::size_t(2));
    }
    const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // With another user at hand the list becomes own, foreign, unconnected, own, foreign. Owners
    // are mixed on purpose: answers grouped by user or by table would not match.
    std::vector<socket_owner::Socket> asked{own[0], unconnected, own[1]};
    std::vector<Owner> expected{Owner::ThisUser, Owner::OtherUser, Owner::ThisUser};
    if (other_user) {
        asked.insert(asked.begin() + 1, foreign[0]);
        asked.push_back(foreign[1]);
        // Each change to `asked` is repeated here at the same position; the two lists must stay
        // parallel.
        expected.insert(expected.begin() + 1, Owner::OtherUser);
        expected.push_back(Owner::OtherUser);
    }
    const socket_owner::Owners told = socket_owner::of_clients(asked);
    ::close(unconnected);
    QVERIFY2(told.error.empty(), told.error.c_str());
    QCOMPARE(told.owners, expected);
    // Skips only after the checks above have passed for this user's clients, so the report shows
    // that the run was partial.
    if (!other_user)
        QSKIP(qPrintable("another user's clients left out: " + other_user_problem()));
}

QTEST_GUILESS_MAIN(TestSocketOwner)
#include "test_socket_owner.moc"
