#include "front/owners_reader.h"

#include <QCoreApplication>
#include <QEvent>

void OwnersReader::read(std::vector<socket_owner::Connection> connections, Done done)
{
    if (!worker_) {
        worker_ = new QObject;
        worker_->moveToThread(&thread_);
        thread_.setObjectName(QStringLiteral("http-front-owners"));
        thread_.start();
    }
    reading_ = true;
    // The answer comes back as a call queued to this object: one that stop() has removed, or that
    // dies with it, is never made.
    QMetaObject::invokeMethod(
        worker_,
        [this, connections = std::move(connections), done = std::move(done)] {
            const socket_owner::Owners owners = socket_owner::owners_of(connections);
            QMetaObject::invokeMethod(
                this,
                [this, owners, done] {
                    reading_ = false;
                    done(owners);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void OwnersReader::stop()
{
    if (!worker_)
        return;
    thread_.quit();
    thread_.wait();
    delete worker_;
    worker_ = nullptr;
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    reading_ = false;
}
