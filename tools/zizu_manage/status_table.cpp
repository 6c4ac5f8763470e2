#include "status_table.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <QVector>

#include <algorithm>

namespace {

// Columns padded to their widest cell; numeric columns aligned to the right.
class TextTable
{
public:
    TextTable(const QStringList &header, const QVector<bool> &numeric)
        : header(header), numeric(numeric) { }

    void add(const QStringList &row) { rows.append(row); }

    QString text() const
    {
        QVector<int> widths(header.size());
        for (int c = 0; c < header.size(); ++c) {
            widths[c] = header.at(c).size();
            for (const QStringList &row : rows)
                widths[c] = std::max(widths[c], int(row.value(c).size()));
        }
        QString out = line(header, widths);
        for (const QStringList &row : rows)
            out += line(row, widths);
        return out;
    }

private:
    QString line(const QStringList &cells, const QVector<int> &widths) const
    {
        QString out;
        for (int c = 0; c < widths.size(); ++c) {
            const QString cell = cells.value(c);
            const bool last = c == widths.size() - 1;
            if (numeric.value(c))
                out += cell.rightJustified(widths[c]);
            else
                out += last ? cell : cell.leftJustified(widths[c]);
            if (!last)
                out += QStringLiteral("  ");
        }
        return out.trimmed().isEmpty() ? QStringLiteral("\n") : out + QLatin1Char('\n');
    }

    QStringList header;
    QVector<bool> numeric;
    QList<QStringList> rows;
};

QString yes_no(const QJsonValue &value)
{
    return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
}

QString count(const QJsonValue &value)
{
    return QString::number(qint64(value.toDouble()));
}

QString time_text(const QJsonValue &value)
{
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        return QStringLiteral("never");
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

QString duration_text(qint64 seconds)
{
    const qint64 days = seconds / 86400;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
                              .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return days > 0 ? QStringLiteral("%1 d %2").arg(days).arg(clock) : clock;
}

} // namespace

QString status_table(const QJsonObject &status)
{
    QString out;
    const QJsonObject white_list = status.value(QLatin1String("white_list")).toObject();
    out += QStringLiteral("Version:    %1\n").arg(status.value(QLatin1String("version")).toString());
    out += QStringLiteral("Mode:       %1\n").arg(status.value(QLatin1String("mode")).toString());
    out += QStringLiteral("Started:    %1 (up %2)\n")
               .arg(time_text(status.value(QLatin1String("started_at"))),
                    duration_text(qint64(status.value(QLatin1String("uptime_s")).toDouble())));
    out += QStringLiteral("White list: %1, %2 meters, loaded %3\n")
               .arg(white_list.value(QLatin1String("result")).toString())
               .arg(white_list.value(QLatin1String("size")).toInt())
               .arg(time_text(white_list.value(QLatin1String("loaded_at"))));
    out += QStringLiteral("Uplinks for modems that are not served: %1\n\n")
               .arg(count(status.value(QLatin1String("uplinks_for_unknown_meters"))));

    TextTable connections({QStringLiteral("CONNECTION"), QStringLiteral("METER"),
                           QStringLiteral("BROKER"), QStringLiteral("STATE"),
                           QStringLiteral("QUEUE"), QStringLiteral("CONSUMED")},
                          {});
    const QJsonArray amqp = status.value(QLatin1String("amqp_connections")).toArray();
    for (const QJsonValue &value : amqp) {
        const QJsonObject connection = value.toObject();
        const bool network = connection.contains(QLatin1String("uplink_queue"));
        connections.add({connection.value(QLatin1String("name")).toString(),
                         connection.value(QLatin1String("meter")).toString(),
                         connection.value(QLatin1String("broker")).toString(),
                         connection.value(QLatin1String("state")).toString(),
                         connection.value(network ? QLatin1String("uplink_queue")
                                                  : QLatin1String("queue"))
                             .toString(),
                         yes_no(connection.value(network ? QLatin1String("uplink_queue_consumed")
                                                         : QLatin1String("queue_consumed")))});
    }
    out += connections.text() + QLatin1Char('\n');

    TextTable meters({QStringLiteral("METER"), QStringLiteral("PORT"), QStringLiteral("LISTENING"),
                      QStringLiteral("CLIENT"), QStringLiteral("MSGS IN"), QStringLiteral("BYTES IN"),
                      QStringLiteral("DL SENT"), QStringLiteral("UNSENT"),
                      QStringLiteral("DELIVERED"), QStringLiteral("FAILED"),
                      QStringLiteral("TIMED OUT"), QStringLiteral("UL RELAYED"),
                      QStringLiteral("UL DROPPED")},
                     {false, true, false, false, true, true, true, true, true, true, true, true,
                      true});
    const QJsonArray rows = status.value(QLatin1String("meters")).toArray();
    for (const QJsonValue &value : rows) {
        const QJsonObject meter = value.toObject();
        const QString client = meter.value(QLatin1String("client_connected")).toBool()
            ? meter.value(QLatin1String("client_address")).toString()
            : QStringLiteral("-");
        meters.add({meter.value(QLatin1String("meter")).toString(),
                    QString::number(meter.value(QLatin1String("port")).toInt()),
                    yes_no(meter.value(QLatin1String("listening"))), client,
                    count(meter.value(QLatin1String("messages_from_meter"))),
                    count(meter.value(QLatin1String("bytes_from_meter"))),
                    count(meter.value(QLatin1String("downlinks_sent"))),
                    count(meter.value(QLatin1String("downlinks_unsent"))),
                    count(meter.value(QLatin1String("downlinks_delivered"))),
                    count(meter.value(QLatin1String("downlinks_failed"))),
                    count(meter.value(QLatin1String("downlinks_timed_out"))),
                    count(meter.value(QLatin1String("uplinks_relayed"))),
                    count(meter.value(QLatin1String("uplinks_dropped")))});
    }
    out += meters.text();
    if (rows.isEmpty())
        out += QStringLiteral("(no meters served)\n");
    return out;
}
