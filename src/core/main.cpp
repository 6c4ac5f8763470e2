#include "core_logging.h"
#include "epoll_event_dispatcher.h"
#include "instance_lock.h"
#include "journal_message_handler.h"
#include "metrics_endpoint.h"
#include "open_file_limit.h"
#include "qulvo.h"
#include "rabbit_api_man.h"
#include "service_status.h"
#include "settings_controller.h"
#include "signal_watcher.h"
#include "systemd_notifier.h"
#include "zizu_logging.h"
#include "zizu_ulvo_sender.h"
#include "zizu_version.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char app_name[] = "ZIZU Ulvo Divera";

// Exit statuses (sysexits.h): a service manager must not restart a daemon whose
// configuration is wrong or whose folder it cannot write; another instance may go away.
enum ExitStatus {
    exit_stopped = 0,
    exit_failure = 1,
    exit_unavailable = 75, // EX_TEMPFAIL: another instance holds the working directory
    exit_cant_create = 73, // EX_CANTCREAT: the working directory is not writable
    exit_config = 78,      // EX_CONFIG: the settings keep the service from running
};

// Enough for every connection.close-ok to come back; the whole stop stays under 5 s.
constexpr int close_wait_ms = 3000;
constexpr int status_interval_ms = 5000;

void print_help()
{
    std::printf("Usage: zizu_ulvo_sender [--help | --version]\n"
                "\n"
                "Relays meter traffic between local TCP ports (one per meter) and the radio\n"
                "network's server API over AMQP. Everything is configured in the working\n"
                "directory: zizu_ulvo_sender.ini (created with defaults on the first start),\n"
                "loaded_meters.ini (the meter cache) and zizu_sender_errors.log.\n"
                "\n"
                "Signals: SIGTERM or SIGINT stop cleanly (exit status 0); SIGHUP reloads the\n"
                "white list at once in automatic mode.\n"
                "Exit statuses: 0 stopped on request; 73 working directory not writable;\n"
                "75 another instance runs in the working directory; 78 settings unusable.\n"
                "\n"
                "  --help     show this text and exit\n"
                "  --version  show the version and exit\n");
}

void print_banner()
{
    std::printf("%s. Version %s. Build: %s %s\n", app_name, ZizuVersion::application_version,
                ZizuVersion::build_date, ZizuVersion::build_time);
    std::fflush(stdout);
}

// TLS checks are process-wide: the default configuration reaches every socket made
// after this, and the sessions stop ignoring certificate errors.
void apply_tls_settings(const SettingsController &settings)
{
    const bool amqps = QUrl(settings.get_connection_path()).scheme() == QLatin1String("amqps");
    if (!settings.is_verify_certificates()) {
        if (amqps)
            qCWarning(lcCore).noquote() << "TLS: connection_path uses amqps without certificate checks "
                                           "(verify_certificates is off): the broker's certificate is not verified";
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!settings.get_ca_file().isEmpty()) {
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates()
                                        + QSslCertificate::fromPath(settings.get_ca_file()));
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
    QUlvo::setPeerVerification(true);
    if (amqps)
        qCInfo(lcCore).noquote() << "TLS: broker certificates are checked";
}

QString service_status(const ZIZU_ULVO_Sender &sender)
{
    return QStringLiteral("Serving %1 meters, %2 clients connected")
        .arg(sender.served_meter_count())
        .arg(sender.connected_client_count());
}

// Pending hand-overs first, then the meter ports and every AMQP connection with
// connection.close; waits (bounded) until the broker has confirmed each close.
void stop_service(ZIZU_ULVO_Sender &sender, rabbit_api_man *management)
{
    if (management)
        management->close();
    QCoreApplication::sendPostedEvents();
    sender.stop();

    // Events are served by hand: after a stop asked for during the start, every event
    // loop would return at once (QCoreApplication::quit() holds until exec() runs).
    QTimer tick;
    tick.start(10);
    const QDeadlineTimer deadline(close_wait_ms);
    while (!(sender.is_network_closed() && (!management || management->isClosed())) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Without TZ the C library checks /etc/localtime on every local-time conversion, that
// is several times per relayed message; naming the same file once lets it load the zone
// a single time. A TZ the operator set (even empty, which means UTC) is kept.
void pin_time_zone()
{
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 1);
}

} // namespace

int main(int argc, char *argv[])
{
    pin_time_zone();
    // The loop waits through epoll, so that ten thousand idle meter ports cost nothing per pass.
    EpollEventDispatcher::installForMainThread();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvane.com"));
    QCoreApplication::setApplicationName(QString::fromLatin1(app_name));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ZizuVersion::application_version));

    // Answered before anything else, without touching a file.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        print_help();
        return exit_stopped;
    }
    if (arguments.contains(QLatin1String("--version"))) {
        print_banner();
        return exit_stopped;
    }

    install_journal_message_handler();
    ZizuLogging::installPlainLines();
    print_banner();
    for (const QString &argument : arguments)
        qCWarning(lcCore).noquote() << QStringLiteral("Unknown argument \"%1\" ignored (see --help)").arg(argument);

    raise_open_file_limit();

    InstanceLock lock;
    switch (lock.acquire()) {
    case InstanceLock::Acquired:
        break;
    case InstanceLock::HeldByOther:
        qCCritical(lcCore).noquote() << QStringLiteral("Another zizu_ulvo_sender (PID %1) runs in \"%2\" (lock "
                                                       "file %3). Exit")
                                            .arg(lock.holder_pid())
                                            .arg(QDir::currentPath(), InstanceLock::file_name());
        return exit_unavailable;
    case InstanceLock::NotWritable:
        qCCritical(lcCore).noquote() << QStringLiteral("Working directory \"%1\" is not writable: %2. Exit")
                                            .arg(QDir::currentPath(), lock.error_text());
        return exit_cant_create;
    }

    // Installed before the start, which may take long: a stop asked for meanwhile cuts
    // the start short, and the service stops without running.
    SignalWatcher signal_watcher;
    bool stop_requested = false;
    bool running = false;
    QObject::connect(&signal_watcher, &SignalWatcher::termination_requested, &app, [&](int signal_number) {
        if (stop_requested)
            return;
        stop_requested = true;
        qCInfo(lcCore).noquote() << QStringLiteral("%1 received: stopping").arg(QLatin1String(SignalWatcher::signal_name(signal_number)));
        // During the start this also ends every wait of the start (the white-list load,
        // the network bring-ups) as if it had timed out, so the stop comes soon.
        QCoreApplication::quit();
    });

    SystemdNotifier notifier;
    notifier.starting();

    ZIZU_ULVO_Sender sender;
    // Made before the start, so that it sees the first white-list load.
    ServiceStatus status(sender);
    const SettingsController &settings = sender.get_settings();
    const QStringList problems = settings.start_problems();
    for (const QString &problem : problems)
        qCCritical(lcCore).noquote() << QStringLiteral("Settings: %1. Exit").arg(problem);
    if (!problems.isEmpty())
        return exit_config;
    apply_tls_settings(settings);
    QUlvo::setFailoverAddresses(settings.get_failover_addresses());

    QObject::connect(&signal_watcher, &SignalWatcher::reload_requested, &sender, [&] {
        if (running)
            sender.reload_white_list();
        else
            qCInfo(lcCore) << "SIGHUP received while the service does not run: nothing to reload";
    });

    if (!sender.start()) {
        const QStringList missing = settings.missing_network_keys();
        for (const QString &key : missing)
            qCCritical(lcCore).noquote() << QStringLiteral("Settings: %1 is empty in %2").arg(key, settings.file_path());
        return missing.isEmpty() ? exit_failure : exit_config;
    }

    // Answers management commands while the event loop runs; destroyed before the
    // orchestrator.
    std::unique_ptr<rabbit_api_man> management;
    std::unique_ptr<MetricsEndpoint> metrics;
    if (!stop_requested) {
        management = std::make_unique<rabbit_api_man>(QString::fromLatin1(ManagementDefaults::connection_url),
                                                      QString::fromLatin1(ManagementDefaults::exchange_name),
                                                      QString::fromLatin1(ManagementDefaults::virtual_host));
        status.set_management_endpoint(management.get());
        management->set_status_source([&status] { return status.snapshot(); });
        if (const uint16_t metrics_port = settings.get_metrics_port()) {
            metrics = std::make_unique<MetricsEndpoint>([&status] { return status.snapshot(); });
            metrics->listen(metrics_port);
        }
        notifier.ready(service_status(sender));
        QTimer status_timer;
        if (notifier.is_active()) {
            QObject::connect(&status_timer, &QTimer::timeout, &sender,
                             [&] { notifier.status(service_status(sender)); });
            status_timer.start(status_interval_ms);
        }
        running = true;
        QCoreApplication::exec();
        running = false;
    }

    notifier.stopping();
    metrics.reset();
    stop_service(sender, management.get());
    management.reset();
    qCInfo(lcCore) << "ZIZU Ulvo Divera stopped";
    return exit_stopped;
}
