#include "open_file_limit.h"
#include "metrics_endpoint.h"
#include "rabbit_api_man.h"
#include "service_status.h"
#include "zizu_ulvo_sender.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

const char app_name[] = "ZIZU Ulvo Divera";
const char app_version[] = "1.2.6";
const char build_date[] = "12.10.2023";
const char build_time[] = "15:36";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvane.com"));
    QCoreApplication::setApplicationName(QString::fromLatin1(app_name));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(app_version));

    std::printf("%s. Version %s. Build: %s %s\n", app_name, app_version, build_date, build_time);
    std::fflush(stdout);

    raise_open_file_limit();

    ZIZU_ULVO_Sender sender;
    // Made before the start, so that it sees the first white-list load.
    ServiceStatus status(sender);
    if (!sender.start())
        return 0;

    // Answers management commands while the event loop runs; destroyed before the
    // orchestrator.
    rabbit_api_man management(QString::fromLatin1(ManagementDefaults::connection_url),
                              QString::fromLatin1(ManagementDefaults::exchange_name),
                              QString::fromLatin1(ManagementDefaults::virtual_host));
    status.set_management_endpoint(&management);
    management.set_status_source([&status] { return status.snapshot(); });
    MetricsEndpoint metrics([&status] { return status.snapshot(); });
    if (const uint16_t metrics_port = sender.get_settings().get_metrics_port())
        metrics.listen(metrics_port);
    return app.exec();
}
