#ifndef PERIODIC_WHITE_LIST_REQUESTER_H
#define PERIODIC_WHITE_LIST_REQUESTER_H

#include "white_list_meter_controller.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class QTimer;

// Reloads the white list at a fixed period and reports the meters that came and went,
// so the orchestrator can open and close their TCP servers.
class PeriodicWhiteListRequester : public QObject
{
    Q_OBJECT
public:
    static constexpr int default_period_ms = 600000;

    explicit PeriodicWhiteListRequester(QObject *parent = nullptr);
    ~PeriodicWhiteListRequester() override;

    void set_white_list_meter_controller(std::shared_ptr<WhiteListMeterController> controller);
    void check_changes(const QMap<QString, uint16_t> &new_meters, WhiteMeterListTypeChanges ch);

    QMap<QString, uint16_t> get_current_meters() const;
    int get_period_ms() const;
    bool is_timer_active() const;

signals:
    void new_meters_in_white_list(QMap<QString, uint16_t> wlst, WhiteMeterListTypeChanges ch);
    void need_to_remove_from_white_list(QMap<QString, uint16_t> remove_from_wlst,
                                        WhiteMeterListTypeChanges ch);

public slots:
    void start_periodic_requests();
    void stop_periodic_requests();
    void init_connections(QMap<QString, uint16_t> conns);
    void set_period_request_white_list_meters(int period_sec);
    void tmr_request_timeout();
    // Sub-second periods, for tests.
    void set_period_request_white_list_meters_ms(int period);

private:
    static QMap<QString, uint16_t> missing_from(const QMap<QString, uint16_t> &meters,
                                                const QMap<QString, uint16_t> &other);

    int period_ms = default_period_ms;
    QTimer *request_timer;
    std::shared_ptr<WhiteListMeterController> white_list_controller;
    QMap<QString, uint16_t> current_meters;
    // Whether the owner wants reloads; a stop during a pending reload must hold.
    bool requests_wanted = false;
};

#endif // PERIODIC_WHITE_LIST_REQUESTER_H
