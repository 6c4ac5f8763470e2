// zizu_network_standin: plays the radio network's server API on a RabbitMQ broker.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

#include "network_standin.h"

namespace {

const char *const description = R"(Stand-in for the radio network's server API, on a RabbitMQ broker.

It consumes the requests published to the exchange "velka.api" with the routing
key "cmd.in.hostware" (see --request-binding) on the virtual host "/api",
whatever the URL's path says:
  create_queue  declares the durable queue "guest." + api_key up to its first comma
                + "." + name, with "max_length" as its length limit and "expires"
                (seconds) as its expiry, and binds it to "velka.api" with
                "modem." + "bind": the modem traffic that "bind" selects ("#" every
                modem, "#.M" modem M), and nothing else.
                What a full queue does depends on --overflow:
                drop-head (default) as a real API's queue with a plain RabbitMQ
                  length limit: the oldest message is dropped for the new one.
                  The dropped ones are counted (see the "dropped" command).
                retry  the queue keeps what it holds and refuses new messages;
                  each refused message comes back through our queue
                  <request-queue>.overflow and is offered to it again after 20 ms
                  times the number of its refusals (at most 500 ms), until there
                  is room: nothing is lost while the consumer lags, but a lag
                  that would lose messages with a real API stays hidden.
                With --quorum-queues (a cluster) the uplink queues and our queue of
                requests are quorum queues; in retry mode a full uplink queue then
                passes its oldest message to the overflow queue instead.
  dl            answers with "dl_queued", "dl_inprocess" and "dl_success" reports
                carrying the request's "status_id" and "modem_id", then, after the
                echo delay, with an "ul_app" uplink whose payload is the downlink's.
Everything it publishes about modem M (uplinks, reports, errors) has the routing key
modem.<key>.<msg_type>.M, where <key> is the request's API key up to its first
comma; an uplink queue's binding "modem.#" or "modem.#.M" selects it, while the
requests (routing keys "cmd.in...") never reach an uplink queue. It reconnects by
itself after a broker restart and consumes again.

Fault modes (--fault, or "fault <mode>" at run time):
  none       reports and echo uplink as above
  dl_fault   "dl_queued", then "dl_fault"; no uplink
  error      an "error" message whose "tag" is the downlink's status_id; nothing else
  silent     no answer at all
  duplicate  as none, but the uplink comes twice under two routing keys
             (modem.<key>.ul_app.M and modem.<key>.ul_app.copy.M)
  not_json   a body that is not JSON (modem.<key>.garbage.M) before the normal answer

Commands on standard input, one per line; each is answered by "ok <line>" or
"error <line>" on standard output:
  fault <mode>                     switch the fault mode
  overflow <drop-head|retry>       overflow mode of the uplink queues created from now on
  dropped                          print "dropped <n>": messages that full uplink
                                   queues dropped so far (drop-head mode)
  delay <ms>                       echo delay of the uplink answering a downlink
  expires-ms <ms>                  expiry of the uplink queues created from now on,
                                   in place of the request's "expires" (0: the request's)
  uplinks <m1,m2,...> <rate> [size]  send uplinks for these modems on our own,
                                   <rate> per second per modem (at most 1000),
                                   <size> bytes each, key modem.<api-key>.ul_app.M
  uplinks off                      stop them
  uplink <modem> <hex>             send one "ul_app" uplink for a modem now,
                                   key modem.<api-key>.ul_app.M (see --api-key)
  publish <routing_key> <body>     publish a raw body to "velka.api" under that very
                                   key (modem.<key>.<type>.M reaches uplink queues)
  quit                             exit

Standard output lines (each starts with "network_standin: "):
  connected, connection lost, ready (consuming requests; again after every
  reconnection), request <routing key> <body>, queue <name> bound <bind>,
  dropped <n>, ok/error <command>.)";

QString defaultUrl()
{
    const int port = qEnvironmentVariableIntValue("ZIZU_BROKER_PORT");
    return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(port > 0 ? port : 5672);
}

// Feeds the lines of standard input to the stand-in as commands.
class CommandReader : public QObject
{
public:
    CommandReader(NetworkStandIn *standIn, bool quitOnEof)
        : notifier(STDIN_FILENO, QSocketNotifier::Read), standIn(standIn), quitOnEof(quitOnEof)
    {
        connect(&notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    void readInput()
    {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            notifier.setEnabled(false);
            if (quitOnEof)
                QCoreApplication::quit();
            return;
        }
        pending.append(chunk, int(count));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            standIn->runCommand(line);
        }
    }

    QSocketNotifier notifier;
    NetworkStandIn *standIn;
    bool quitOnEof;
    QByteArray pending;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zizu_network_standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    parser.addHelpOption();
    const QCommandLineOption url({QStringLiteral("u"), QStringLiteral("url")},
                                 QStringLiteral("Broker URL (default: amqp://guest:guest@127.0.0.1:$ZIZU_BROKER_PORT/, "
                                                "port 5672 without the variable). The virtual host is always \"/api\"."),
                                 QStringLiteral("url"), defaultUrl());
    const QCommandLineOption delay({QStringLiteral("d"), QStringLiteral("echo-delay")},
                                   QStringLiteral("Milliseconds between a downlink and its echo uplink (default 100)."),
                                   QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption fault({QStringLiteral("f"), QStringLiteral("fault")},
                                   QStringLiteral("Fault mode: none, dl_fault, error, silent, duplicate, not_json."),
                                   QStringLiteral("mode"), QStringLiteral("none"));
    const QCommandLineOption overflow(QStringLiteral("overflow"),
                                      QStringLiteral("What a full uplink queue does: drop-head (default; drops its oldest "
                                                     "message, as a real API's queue) or retry (refuses, and we offer the "
                                                     "message again until there is room)."),
                                      QStringLiteral("mode"), QStringLiteral("drop-head"));
    const QCommandLineOption modems(QStringLiteral("uplink-modems"),
                                    QStringLiteral("Comma-separated modem ids to send uplinks for on our own."),
                                    QStringLiteral("list"));
    const QCommandLineOption rate(QStringLiteral("uplink-rate"),
                                  QStringLiteral("Uplinks per second per modem of --uplink-modems (default 1)."),
                                  QStringLiteral("rate"), QStringLiteral("1"));
    const QCommandLineOption size(QStringLiteral("uplink-size"),
                                  QStringLiteral("Payload bytes of those uplinks (default 16)."), QStringLiteral("bytes"),
                                  QStringLiteral("16"));
    const QCommandLineOption apiKey(QStringLiteral("api-key"),
                                    QStringLiteral("First word of the routing keys of uplinks sent on our own "
                                                   "(default standin)."),
                                    QStringLiteral("key"), QStringLiteral("standin"));
    const QCommandLineOption queue(QStringLiteral("request-queue"),
                                   QStringLiteral("Name of our queue of requests (default network_standin.requests)."),
                                   QStringLiteral("name"), QStringLiteral("network_standin.requests"));
    const QCommandLineOption binding(QStringLiteral("request-binding"),
                                     QStringLiteral("Binding key of our queue of requests (default cmd.in.hostware; "
                                                    "\"cmd.in.#\" also takes the secondary-instance keys)."),
                                     QStringLiteral("key"), QStringLiteral("cmd.in.hostware"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect-interval"),
                                       QStringLiteral("Milliseconds between reconnection attempts (default 1000)."),
                                       QStringLiteral("ms"), QStringLiteral("1000"));
    const QCommandLineOption failoverNodes(QStringLiteral("failover-nodes"),
                                           QStringLiteral("Further nodes of the broker's cluster (host:port,...), reconnected to in "
                                                          "turn when the URL's node is gone."),
                                           QStringLiteral("list"));
    const QCommandLineOption quorum(QStringLiteral("quorum-queues"),
                                    QStringLiteral("Create the uplink queues and our queue of requests as quorum queues "
                                                   "(a cluster: they outlive the loss of a node)."));
    const QCommandLineOption quiet(QStringLiteral("quiet"),
                                   QStringLiteral("Do not print every request (for benchmarks)."));
    const QCommandLineOption quitOnEof(QStringLiteral("quit-on-eof"),
                                       QStringLiteral("Exit when standard input closes (for test harnesses)."));
    parser.addOptions({url, delay, fault, overflow, modems, rate, size, apiKey, queue, binding, reconnect, quiet,
                       quitOnEof, failoverNodes, quorum});
    parser.process(app);

    NetworkStandIn::Options options;
    options.url = parser.value(url);
    options.requestQueue = parser.value(queue);
    options.requestBinding = parser.value(binding);
    options.apiKey = parser.value(apiKey);
    options.quiet = parser.isSet(quiet);
    options.failoverNodes = parser.value(failoverNodes).split(QLatin1Char(','), Qt::SkipEmptyParts);
    options.quorumQueues = parser.isSet(quorum);
    bool ok = true;
    bool valid = true;
    options.echoDelayMs = parser.value(delay).toInt(&ok);
    valid = valid && ok && options.echoDelayMs >= 0;
    options.reconnectMs = parser.value(reconnect).toInt(&ok);
    valid = valid && ok && options.reconnectMs > 0;
    options.uplinkRate = parser.value(rate).toDouble(&ok);
    valid = valid && ok;
    options.uplinkSize = parser.value(size).toInt(&ok);
    valid = valid && ok && options.uplinkSize >= 0;
    valid = valid && NetworkStandIn::parseFault(parser.value(fault), &options.fault);
    valid = valid && NetworkStandIn::parseOverflow(parser.value(overflow), &options.overflow);
    if (parser.isSet(modems))
        valid = valid && NetworkStandIn::parseModems(parser.value(modems), &options.uplinkModems);
    if (!valid) {
        std::fprintf(stderr, "zizu_network_standin: invalid option value; see --help\n");
        return 2;
    }

    NetworkStandIn standIn(options);
    CommandReader reader(&standIn, parser.isSet(quitOnEof));
    standIn.start();
    return app.exec();
}
