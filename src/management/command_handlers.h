#ifndef COMMAND_HANDLERS_H
#define COMMAND_HANDLERS_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// One management command. The endpoint makes a fresh handler per request, so handlers keep
// no state between calls; exec returns a document holding a JSON object.
class ICommandHandler
{
public:
    virtual ~ICommandHandler() = default;
    virtual QJsonDocument exec(const QJsonObject &params) = 0;
};

// "version": the application version with its build stamp, as in the start-up banner.
class VerCommandHandler : public ICommandHandler
{
public:
    static constexpr const char *command_name = "version";
    QJsonDocument exec(const QJsonObject &params) override;
};

// "zizu_meters": the meters of the white-list cache file, i.e. the last saved white list,
// which is not necessarily the set of TCP servers open right now.
class ZIZU_MetersCommandHandler : public ICommandHandler
{
public:
    static constexpr const char *command_name = "zizu_meters";
    QJsonDocument exec(const QJsonObject &params) override;
};

// "status": the live state of the service (connections, white list, meters and their
// traffic), as the source given by the daemon builds it.
class StatusCommandHandler : public ICommandHandler
{
public:
    static constexpr const char *command_name = "status";
    explicit StatusCommandHandler(std::function<QJsonObject()> source)
        : source(std::move(source)) { }
    QJsonDocument exec(const QJsonObject &params) override;

private:
    std::function<QJsonObject()> source;
};

// Makes the handler whose command_name equals the requested name, from the handler types it
// is instantiated with. A name that none of them knows raises std::runtime_error with the
// text "<name> does not registered"; the management endpoint catches it and answers with
// an error, so the exception never leaves the management code.
template<typename... Handlers>
class CommandHandlersFactoryImpl
{
public:
    std::shared_ptr<ICommandHandler> create(const QString &name) const
    {
        std::shared_ptr<ICommandHandler> handler;
        (void)((name == QLatin1String(Handlers::command_name)
                && (handler = std::make_shared<Handlers>(), true))
               || ...);
        if (!handler)
            throw std::runtime_error((name + QLatin1String(" does not registered")).toStdString());
        return handler;
    }
};

// The endpoint picks "version", "zizu_meters" and "status" itself; its factory knows no further
// command, so every other name is refused.
using CommandHandlersFactory = CommandHandlersFactoryImpl<>;

#endif // COMMAND_HANDLERS_H
