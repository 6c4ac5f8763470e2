#ifndef QAMQPEXCHANGE_P_H
#define QAMQPEXCHANGE_P_H

#include <QVector>

#include "qamqpchannel_p.h"
#include "qamqpexchange.h"

// Publishes awaiting their confirm, in publishing order. Confirms mostly take the
// oldest, so those are passed over by an index rather than moved out one by one.
class QAmqpUnconfirmedTags
{
public:
    void append(qlonglong tag)
    {
        // Numbering starts again only on a new channel, where no confirm of the old
        // one can come: keeps the tags sorted for the search.
        if (!isEmpty() && tag <= tags.last())
            clear();
        tags.append(tag);
    }
    bool isEmpty() const { return head == tags.size(); }
    void clear()
    {
        tags.clear();
        head = 0;
    }
    // Removes `tag` (with `multiple`, every earlier one too); false when it is not here.
    bool confirm(qlonglong tag, bool multiple);

private:
    QVector<qlonglong> tags;
    int head = 0;
};

class QAmqpExchangePrivate : public QAmqpChannelPrivate
{
public:
    // exchange class (40)
    enum ExchangeMethod {
        miDeclare = 10,
        miDeclareOk = 11,
        miDelete = 20,
        miDeleteOk = 21
    };

    // confirm class (85)
    enum ConfirmMethod {
        cmConfirm = 10,
        cmConfirmOk = 11
    };

    static QString typeToString(QAmqpExchange::ExchangeType type);

    explicit QAmqpExchangePrivate(QAmqpExchange *q);

    bool _q_method(const QAmqpMethodFrame &frame) override;
    void resetInternalState() override;
    void _q_disconnected() override;
    void brokerClosed(int classId, int methodId) override;
    void afterOpenSent(bool restoring) override;

    void sendConfirmSelect();

    void declare();
    void declareOk(const QAmqpMethodFrame &frame);
    void deleteOk(const QAmqpMethodFrame &frame);
    void basicReturn(const QAmqpMethodFrame &frame);
    void handleAckOrNack(const QAmqpMethodFrame &frame);

    QString type;
    QAmqpExchange::ExchangeOptions options;
    bool declarePending = false;
    bool declareDone = false;
    qlonglong nextDeliveryTag = 0; // 0: confirm mode is off
    QAmqpUnconfirmedTags unconfirmedDeliveryTags;
    bool confirmNoWait = false;
    // confirm.select asked for while the channel was not open: sent with the open-ok.
    bool confirmSelectPending = false;

    Q_DECLARE_PUBLIC(QAmqpExchange)
};

#endif // QAMQPEXCHANGE_P_H
