/*
 * Supplies the AMQPLAIN login for connection.start-ok: a login and password, changeable through
 * setters, are written by write() as the mechanism name followed by a field table holding LOGIN
 * and PASSWORD.
 */
#include "qamqpauthenticator.h"

#include "qamqpframe_p.h"
#include "qamqptable.h"

QAmqpAuthenticator::~QAmqpAuthenticator() = default;

QAmqpPlainAuthenticator::QAmqpPlainAuthenticator(const QString &login, const QString &password)
    : m_login(login), m_password(password)
{
}

QAmqpPlainAuthenticator::~QAmqpPlainAuthenticator() = default;

QString QAmqpPlainAuthenticator::login() const
{
    return m_login;
}

void QAmqpPlainAuthenticator::setLogin(const QString &login)
{
    m_login = login;
}

QString QAmqpPlainAuthenticator::password() const
{
    return m_password;
}

void QAmqpPlainAuthenticator::setPassword(const QString &password)
{
    m_password = password;
}

QString QAmqpPlainAuthenticator::type() const
{
    return QStringLiteral("AMQPLAIN");
}

void QAmqpPlainAuthenticator::write(QDataStream &out)
{
    // The name comes from type(), the same string the connection looks for among the broker's
    // offered mechanisms before it sends start-ok.
    QAmqpFrame::writeAmqpField(out, QAmqpMetaType::ShortString, type());
    // The table's length and entries are, byte for byte, the long-string response.
    QAmqpTable response;
    response.insert(QStringLiteral("LOGIN"), m_login);
    response.insert(QStringLiteral("PASSWORD"), m_password);
    out << response;
}
