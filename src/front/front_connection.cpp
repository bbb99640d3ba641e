#include "front/front_connection.h"

#include "front/socks_handshake.h"

#include <QHostAddress>

namespace {

using stream_socket::Transfer;

constexpr int HEAD_LIMIT = 16 * 1024;
constexpr int RELAY_LIMIT = 64 * 1024;  // per direction
constexpr int RESPONSE_HEAD_LIMIT = 32 * 1024;
static_assert(HEAD_LIMIT < RELAY_LIMIT && RESPONSE_HEAD_LIMIT < RELAY_LIMIT, "a head must fit in its buffer");
// A literal, not an object: nothing the front's thread uses is destroyed at exit() while it may run.
constexpr char TUNNEL_ESTABLISHED[] = "HTTP/1.1 200 Connection established\r\n\r\n";

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

}  // namespace

FrontConnection::FrontConnection(Descriptor client, quint16 socks_port, const FrontDeadlines& deadlines,
                                 std::function<void(FrontConnection*)> closed, QObject* parent)
    : QObject(parent), client_(client), socks_port_(socks_port), deadlines_(deadlines), closed_(std::move(closed)),
      to_upstream_(RELAY_LIMIT), to_client_(RELAY_LIMIT)
{
    client_read_ = notifier(client_, QSocketNotifier::Read, &FrontConnection::client_readable);
    client_write_ = notifier(client_, QSocketNotifier::Write, &FrontConnection::client_writable);
    client_write_->setEnabled(false);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
    connect(&timer_, &QTimer::timeout, this, &FrontConnection::deadline_passed);
}

FrontConnection::~FrontConnection()
{
    // Closed by the front while still serving: drop both ends without a word.
    if (stage_ != Stage::Closed) {
        closed_ = nullptr;
        finish();
    }
}

QSocketNotifier* FrontConnection::notifier(Descriptor descriptor, QSocketNotifier::Type type,
                                           void (FrontConnection::*handler)())
{
    auto* created = new QSocketNotifier(descriptor, type, this);
    connect(created, &QSocketNotifier::activated, this, handler);
    return created;
}

void FrontConnection::serve()
{
    timer_.start(deadlines_.head_ms);  // never restarted: the deadline counts from the connect
    read_head();  // a client usually sends its request with its connect: no need to wait for a wake-up
}

void FrontConnection::refuse(int status, const QString& detail)
{
    fail(status, detail);
}

// ---- the client's side

void FrontConnection::client_readable()
{
    switch (stage_) {
    case Stage::ReadingHead: read_head(); return;
    case Stage::Connecting:
    case Stage::Handshaking:
    case Stage::Relaying:
        if (!relay::receive_into(client_, to_upstream_, client_read_, client_ended_)) {
            finish();  // reset: there is no one left to answer
            return;
        }
        flush_to_upstream();
        return;
    case Stage::Lingering: {
        // Whatever still comes is read and dropped, so that closing sends no reset that could
        // destroy the answer before the client has read it.
        const bool received = relay::receive_into(client_, to_upstream_, client_read_, client_ended_);
        to_upstream_.consume(to_upstream_.size());
        if (!received || (client_ended_ && client_shut_))
            finish();
        return;
    }
    case Stage::Closed: return;
    }
}

void FrontConnection::client_writable()
{
    flush_to_client();
}

void FrontConnection::read_head()
{
    if (!relay::receive_into(client_, to_upstream_, client_read_, client_ended_)) {
        finish();
        return;
    }
    const int end = http_message::head_end(to_upstream_.data(), to_upstream_.size());
    if (end > HEAD_LIMIT || (end < 0 && to_upstream_.size() >= HEAD_LIMIT)) {
        fail(400, QStringLiteral("the request head is over %1 KiB").arg(HEAD_LIMIT / 1024));
        return;
    }
    if (end < 0) {
        if (client_ended_)
            finish();  // gone before its request was whole
        return;
    }
    http_message::RequestReading reading = http_message::read_request(QByteArray(to_upstream_.data(), end));
    if (!reading.request) {
        fail(400, reading.error);
        return;
    }
    request_ = std::move(*reading.request);
    // What follows the head (a body, or early bytes for a tunnel) waits behind the head to forward.
    to_upstream_.replace(0, end, request_.forward_head);
    response_head_sent_ = request_.tunnel;
    open_tunnel();
}

// ---- the tunnel's side: ss-local's SOCKS5 port

void FrontConnection::open_tunnel()
{
    stage_ = Stage::Connecting;
    timer_.start(deadlines_.socks_answer_ms);
    int error = 0;
    upstream_ = stream_socket::connect_to_loopback(socks_port_, error);
    if (upstream_ == stream_socket::NO_DESCRIPTOR) {
        if (stream_socket::is_shortage(error))
            fail(503, QStringLiteral("out of descriptors: ") + stream_socket::describe(error));
        else
            fail(502, QStringLiteral("cannot reach the tunnel's SOCKS5 port %1: %2")
                          .arg(socks_port_)
                          .arg(stream_socket::describe(error)));
        return;
    }
    upstream_read_ = notifier(upstream_, QSocketNotifier::Read, &FrontConnection::upstream_readable);
    upstream_read_->setEnabled(false);
    upstream_write_ = notifier(upstream_, QSocketNotifier::Write, &FrontConnection::upstream_writable);
    handshake_ = socks_handshake(request_.target);
    // A plain-http request goes in the same write: ss-local takes what follows its SOCKS5 request
    // as the first bytes for the far side, and the response comes a round trip sooner. (A tunnel's
    // bytes wait for the 200, which waits for ss-local's reply.)
    if (!request_.tunnel) {
        handshake_.append(to_upstream_.data(), to_upstream_.size());
        to_upstream_.consume(to_upstream_.size());
    }
}

void FrontConnection::upstream_writable()
{
    switch (stage_) {
    case Stage::Connecting:
        if (const int error = stream_socket::connect_result(upstream_); error != 0) {
            fail(502, QStringLiteral("the tunnel's SOCKS5 port %1 refused: %2")
                          .arg(socks_port_)
                          .arg(stream_socket::describe(error)));
            return;
        }
        stage_ = Stage::Handshaking;
        upstream_read_->setEnabled(true);
        send_handshake();
        return;
    case Stage::Handshaking: send_handshake(); return;
    case Stage::Relaying: flush_to_upstream(); return;
    default: return;
    }
}

bool FrontConnection::send_handshake()
{
    if (handshake_.isEmpty())
        return true;
    const Transfer sent = stream_socket::send(upstream_, handshake_.constData(), handshake_.size());
    if (sent.result == Transfer::Result::Failed) {
        if (stage_ == Stage::Relaying)
            upstream_failed();
        else
            fail(502, QStringLiteral("the tunnel's SOCKS5 port dropped the connection: ") +
                          stream_socket::describe(sent.error));
        return false;
    }
    if (sent.result == Transfer::Result::Moved)
        handshake_.remove(0, static_cast<int>(sent.bytes));
    upstream_write_->setEnabled(!handshake_.isEmpty());
    return true;
}

void FrontConnection::upstream_readable()
{
    if (stage_ == Stage::Handshaking) {
        read_handshake();
        return;
    }
    if (stage_ != Stage::Relaying)
        return;
    const int before = to_client_.size();
    if (!relay::receive_into(upstream_, to_client_, upstream_read_, upstream_ended_)) {
        upstream_failed();
        return;
    }
    if (awaiting_answer_ && to_client_.size() > before) {
        awaiting_answer_ = false;
        timer_.stop();
    }
    if (!response_head_sent_) {
        held_back_ += to_client_.size() - before;
        pass_response_heads();
        if (stage_ != Stage::Relaying)
            return;
    }
    flush_to_client();
}

void FrontConnection::read_handshake()
{
    if (!relay::receive_into(upstream_, to_client_, upstream_read_, upstream_ended_)) {
        fail(502, QStringLiteral("the tunnel's SOCKS5 port reset the connection"));
        return;
    }
    const SocksReply reply = read_socks_reply(to_client_.view());
    if (!reply.error.isEmpty()) {
        fail(502, reply.error);
        return;
    }
    if (reply.length == 0) {
        if (upstream_ended_)
            fail(502, QStringLiteral("the tunnel's SOCKS5 port closed the connection without a reply"));
        return;
    }
    // Bytes after the reply are the far side's first.
    to_client_.replace(0, reply.length, request_.tunnel ? QByteArray(TUNNEL_ESTABLISHED) : QByteArray());
    held_back_ = request_.tunnel ? 0 : to_client_.size();
    start_relay();
}

void FrontConnection::start_relay()
{
    stage_ = Stage::Relaying;
    awaiting_answer_ = !request_.tunnel && to_client_.empty();
    if (awaiting_answer_)
        timer_.start(deadlines_.first_byte_ms);
    else
        timer_.stop();
    upstream_write_->setEnabled(false);
    if (!request_.tunnel) {
        pass_response_heads();
        if (stage_ != Stage::Relaying)
            return;
    }
    flush_to_client();
    if (stage_ == Stage::Relaying)
        flush_to_upstream();
}

// Absolute-URI requests: each response head is held back until it is whole, then passed on
// rewritten; the body after the final one goes as it comes. Nothing reaches the client before
// that head, so a tunnel that fails before it still gets its 502.
void FrontConnection::pass_response_heads()
{
    while (!response_head_sent_ && held_back_ > 0) {
        const int start = to_client_.size() - held_back_;
        const int end = http_message::head_end(to_client_.data() + start, held_back_);
        if (end < 0)
            break;
        const http_message::ResponseReading response =
            http_message::read_response(QByteArray(to_client_.data() + start, end));
        if (!response.valid) {
            fail(502, response.error);
            return;
        }
        to_client_.replace(start, end, response.forward_head);
        held_back_ -= end;
        if (!response.interim) {
            response_head_sent_ = true;
            held_back_ = 0;  // the body goes as it comes
        }
    }
    if (response_head_sent_)
        return;
    if (held_back_ >= RESPONSE_HEAD_LIMIT)
        fail(502, QStringLiteral("the far side's response head is over %1 KiB").arg(RESPONSE_HEAD_LIMIT / 1024));
    else if (upstream_ended_)
        fail(502, held_back_ == 0 ? QStringLiteral("the tunnel closed before any response byte")
                                  : QStringLiteral("the tunnel closed within the response head"));
}

// ---- the relay

void FrontConnection::flush_to_client()
{
    if (!relay::flush(client_, to_client_, held_back_, client_write_)) {
        finish();  // the client is gone
        return;
    }
    if (stage_ == Stage::Relaying && !upstream_ended_)
        upstream_read_->setEnabled(!to_client_.full());
    if (to_client_.size() > held_back_)
        return;
    if (stage_ == Stage::Lingering) {
        if (!client_shut_) {
            stream_socket::shutdown_sending(client_);
            client_shut_ = true;
            // Time for the client to read the end and close first, within what is left of the stage.
            timer_.start(static_cast<int>(qMin<qint64>(deadlines_.linger_ms, lingering_ends_.remainingTime())));
        }
        if (client_ended_)
            finish();
    } else if (stage_ == Stage::Relaying && upstream_ended_) {
        client_side_done();
    }
}

void FrontConnection::flush_to_upstream()
{
    // The rest of the handshake first (ss-local may answer before it has all of a long request).
    if (stage_ != Stage::Relaying || !send_handshake() || !handshake_.isEmpty())
        return;
    const int unsent = to_upstream_.size();
    if (!relay::flush(upstream_, to_upstream_, 0, upstream_write_)) {
        upstream_failed();
        return;
    }
    // A far side may answer only once it has the whole request: its wait counts from our last byte.
    if (awaiting_answer_ && to_upstream_.size() < unsent)
        timer_.start(deadlines_.first_byte_ms);
    if (!client_ended_)
        client_read_->setEnabled(!to_upstream_.full());
    // A tunnel's FIN goes on once everything before it has. Not so for a plain-http request: its
    // end is in its head and body, the far side was asked to close, and ss-local would drop the
    // whole connection, response and all, on a FIN.
    if (to_upstream_.empty() && client_ended_ && request_.tunnel && !upstream_shut_) {
        stream_socket::shutdown_sending(upstream_);
        upstream_shut_ = true;
        if (upstream_ended_ && client_shut_)
            finish();
    }
}

// The tunnel has ended and the client has all of it.
void FrontConnection::client_side_done()
{
    if (!request_.tunnel) {
        linger();  // the response is complete
        return;
    }
    if (!client_shut_) {
        stream_socket::shutdown_sending(client_);
        client_shut_ = true;
    }
    if (client_ended_ && upstream_shut_)
        finish();
}

void FrontConnection::upstream_failed()
{
    if (!response_head_sent_)
        fail(502, QStringLiteral("the tunnel reset the connection before any response byte"));
    else
        linger();  // the client still gets what came before
}

// ---- the end

void FrontConnection::deadline_passed()
{
    switch (stage_) {
    case Stage::ReadingHead:
        if (to_upstream_.empty())
            finish();  // it asked nothing: there is nothing to answer
        else
            fail(400,
                 QStringLiteral("the request head did not come whole within %1 s").arg(seconds(deadlines_.head_ms)));
        return;
    case Stage::Connecting:
    case Stage::Handshaking:
        fail(
            504,
            QStringLiteral("no answer from the tunnel's SOCKS5 port in %1 s").arg(seconds(deadlines_.socks_answer_ms)));
        return;
    case Stage::Relaying:  // the timer runs there only while a plain-http request awaits its answer
        fail(504, QStringLiteral("no answer from the far side in %1 s").arg(seconds(deadlines_.first_byte_ms)));
        return;
    case Stage::Lingering: finish(); return;
    case Stage::Closed: return;
    }
}

void FrontConnection::fail(int status, const QString& detail)
{
    to_client_.replace(0, to_client_.size(), http_message::answer(status, detail));
    held_back_ = 0;
    response_head_sent_ = true;
    linger();
}

void FrontConnection::linger()
{
    close_upstream();
    stage_ = Stage::Lingering;
    awaiting_answer_ = false;
    // The whole stage is bounded: a client that never reads would otherwise keep it for good.
    lingering_ends_ = QDeadlineTimer(deadlines_.linger_limit_ms, Qt::PreciseTimer);
    timer_.start(deadlines_.linger_limit_ms);
    to_upstream_.consume(to_upstream_.size());  // from now on the client's bytes are dropped
    client_read_->setEnabled(!client_ended_);
    flush_to_client();
}

void FrontConnection::close_upstream()
{
    if (upstream_ == stream_socket::NO_DESCRIPTOR)
        return;
    upstream_read_->setEnabled(false);
    upstream_write_->setEnabled(false);
    reset_ ? stream_socket::reset(upstream_) : stream_socket::close(upstream_);
    upstream_ = stream_socket::NO_DESCRIPTOR;
}

void FrontConnection::finish()
{
    if (stage_ == Stage::Closed)
        return;
    stage_ = Stage::Closed;
    timer_.stop();
    close_upstream();
    client_read_->setEnabled(false);
    client_write_->setEnabled(false);
    reset_ ? stream_socket::reset(client_) : stream_socket::close(client_);
    client_ = stream_socket::NO_DESCRIPTOR;
    if (closed_)
        closed_(this);
}
