#ifndef ECHORESPONDER_H
#define ECHORESPONDER_H

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

// The network API reduced to what a relay round trip needs, on rabbitmq-c in a thread of
// its own: "create_queue" declares and binds the uplink queue as asked, and every "dl" is
// answered at once with "dl_queued", "dl_inprocess", "dl_success" and the "ul_app" echo of
// its payload, under the keys <api key>.<msg_type>.<modem>. The same responder serves the
// daemon and the relay-pattern floor, so neither side is charged for a slower one.
class EchoResponder
{
public:
    EchoResponder(int port, const QString &vhost);
    ~EchoResponder();

    // Declares and binds the request queue, then serves it until stop().
    bool start();
    void stop();
    QString lastError() const;
    // Waits until a queue of this name was created on request.
    bool waitForQueue(const QByteArray &name, int timeoutMs);

private:
    void run();

    const int port;
    const QString vhost;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable queueCreated;
    std::set<QByteArray> queues;
    QString error;
    bool ready = false;
    std::condition_variable readyChanged;
};

#endif // ECHORESPONDER_H
