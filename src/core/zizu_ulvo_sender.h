#ifndef ZIZU_ULVO_SENDER_H
#define ZIZU_ULVO_SENDER_H

#include "settings_controller.h"
#include "tcp_connector.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>

// The orchestrator: owns every long-lived component and joins the meter-side TCP ports
// with the network side, translating between meter numbers and ports.
class ZIZU_ULVO_Sender : public QObject
{
    Q_OBJECT

public:
    explicit ZIZU_ULVO_Sender(QObject *parent = nullptr);
    ~ZIZU_ULVO_Sender() override;

    // False means the service cannot run; the process then ends.
    bool start();
    void stop();
    void create_tcp_servers();
    const SettingsController &get_settings() const;

private:
    // Declaration order is construction order; the network and white-list members
    // take their places around these.
    SettingsController settings;
    TCP_Connector tcp_connector;
    QMap<QString, uint16_t> meter_ports;
};

#endif // ZIZU_ULVO_SENDER_H
