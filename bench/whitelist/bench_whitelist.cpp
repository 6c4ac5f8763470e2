// Times one white-list load (HTTP GET from the stand-in, JSON parsing, port assignment
// and the cache file) for large lists whose identifiers share their last four digits.
// Prints a table; run it from any folder, it works in a temporary one.

#include "white_list_meter_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Each setting is timed this many times and the median is printed.
constexpr int runs = 7;

// Every last-four value is shared by `sharing` meters; with all meters sharing one
// value the collision walk has the most to do.
QByteArray ids_file(int count, int sharing)
{
    // Example: count 1000 with sharing 10 gives 100 distinct values. Numbers 0..99 become
    // 100000000..100000099, numbers 100..199 become 100010000..100010099, and so on, so each
    // last-four value has 10 identifiers. With sharing equal to count, every identifier ends in
    // 0000.
    const int distinct = std::max(1, count / sharing);
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        const qint64 id = 100000000LL + qint64(i / distinct) * 10000 + i % distinct;
        lines += QByteArray::number(id) + '\n';
    }
    return lines;
}

// Sorts a copy and takes the upper middle; for 7 runs that is index 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    // The current folder becomes the temporary one, so files the controller writes with relative
    // paths land there.
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    const QString ids_path = work.filePath(QStringLiteral("ids.txt"));
    QProcess service;
    service.start(QStringLiteral(ZIZU_DEVICE_SERVICE_PATH),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ids-file"), ids_path});
    QByteArray banner;
    // Reads until a full line has arrived or 10 s pass without data.
    while (!banner.contains('\n') && service.waitForReadyRead(10000))
        banner += service.readAll();
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral(":(\\d+)")).match(QString::fromUtf8(banner));
    if (!match.hasMatch()) {
        std::fprintf(stderr, "stand-in did not start\n");
        return 1;
    }

    WhiteListMeterController controller;
    controller.set_white_list_url(QUrl(QStringLiteral("http://127.0.0.1:%1/telecom/api/device?limit=0&list=1")
                                           .arg(match.captured(1))));

    std::printf("%-8s %-14s %-22s %-16s %s\n", "ids", "last four", "load+assign+save ms",
                "save alone ms", "meters");
    for (const int count : {1000, 10000, 50000}) {
        for (const int sharing : {10, count}) {
            QFile file(ids_path);
            // The ids file is rewritten for each setting before its timed runs.
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(ids_file(count, sharing));
            file.close();

            std::vector<double> load_ms;
            std::vector<double> save_ms;
            for (int run = 0; run < runs; ++run) {
                // A fresh loop is used on each run; its connection to white_list_loaded ends when
                // the loop is destroyed.
                QEventLoop wait_loop;
                QObject::connect(&controller, &WhiteListMeterController::white_list_loaded,
                                 &wait_loop, &QEventLoop::quit);
                QElapsedTimer timer;
                timer.start();
                controller.load_white_list_meters();
                wait_loop.exec();
                // A failed load ends the program with 1, leaving the table unfinished.
                if (!controller.is_last_load_successful())
                    return 1;
                load_ms.push_back(timer.nsecsElapsed() / 1e6);

                // Saving is timed on its own, after a load's time already included one save.
                timer.restart();
                controller.save_to_file();
                save_ms.push_back(timer.nsecsElapsed() / 1e6);
            }
            const QString pattern = sharing == count ? QStringLiteral("all shared")
                                                     : QStringLiteral("%1 share").arg(sharing);
            // The last column is the number of meters the last load produced.
            std::printf("%-8d %-14s %-22.1f %-16.1f %d\n", count, qPrintable(pattern),
                        median(load_ms), median(save_ms), controller.get_white_list_meters().size());
        }
    }
    std::printf("median of %d runs\n", runs);
    service.kill();
    service.waitForFinished();
    return 0;
}
