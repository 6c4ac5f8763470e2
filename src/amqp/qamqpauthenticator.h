#ifndef QAMQPAUTHENTICATOR_H
#define QAMQPAUTHENTICATOR_H

#include <QDataStream>
#include <QString>

// A SASL mechanism for connection.start-ok: its name and its response.
class QAmqpAuthenticator
{
public:
    virtual ~QAmqpAuthenticator();
    virtual QString type() const = 0;
    // Writes the mechanism and the response into the start-ok arguments.
    virtual void write(QDataStream &out) = 0;
};

// RabbitMQ's "AMQPLAIN": login and password as a field table.
class QAmqpPlainAuthenticator : public QAmqpAuthenticator
{
public:
    explicit QAmqpPlainAuthenticator(const QString &login = QString(),
                                     const QString &password = QString());
    ~QAmqpPlainAuthenticator() override;

    QString login() const;
    void setLogin(const QString &login);

    QString password() const;
    void setPassword(const QString &password);

    QString type() const override;
    void write(QDataStream &out) override;

private:
    QString m_login;
    QString m_password;
};

#endif // QAMQPAUTHENTICATOR_H
