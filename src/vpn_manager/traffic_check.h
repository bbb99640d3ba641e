#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// Proves that traffic really passes through the tunnel, which the port probe cannot: a wrong
// password, a wrong cipher or an unreachable server still leave ss-local answering locally. It
// asks for the check address through the local SOCKS5 port (the name resolved on the far side)
// and counts any HTTP answer within TIMEOUT_MS as success. It never blocks: the socket and the
// deadline run on the event loop of the thread that owns it (the GUI thread).
class TrafficCheck : public QObject {
    Q_OBJECT

public:
    static constexpr int TIMEOUT_MS = 5000;

    TrafficCheck(quint16 socks_port, const QUrl& url, QObject* parent = nullptr);

    // Starts a check, ending one still under way without a result.
    void start();
    // Ends a check under way without a result (the tunnel is about to change).
    void abort();
    bool running() const { return stage_ != Stage::Idle; }
    const QUrl& url() const { return url_; }

signals:
    // `detail`: the answer's status line on success, what went wrong otherwise.
    void finished(bool passed, const QString& detail);

private:
    enum class Stage { Idle, Greeting, Connecting, Answer };

    const quint16 socks_port_;
    const QUrl url_;
    QTcpSocket socket_;
    QTimer deadline_;
    QByteArray received_;
    Stage stage_ = Stage::Idle;

    void on_connected();
    void on_ready_read();
    void on_disconnected();
    void on_error();
    QByteArray connect_request() const;
    QByteArray http_request() const;
    // Takes the SOCKS5 reply off the front of what was received; false while it is incomplete.
    bool take_connect_reply(QString* failure);
    void end(bool passed, const QString& detail);
};
