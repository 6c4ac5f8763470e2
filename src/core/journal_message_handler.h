#ifndef JOURNAL_MESSAGE_HANDLER_H
#define JOURNAL_MESSAGE_HANDLER_H

// Under systemd (JOURNAL_STREAM names our standard error) every line of Qt's message
// output gets the syslog priority prefix the journal understands, so `journalctl -p`
// can filter by level; the line itself stays as it was:
//   qDebug "<7>", qInfo "<6>", qWarning "<4>", qCritical and qFatal "<3>".
// Returns whether the prefixes were switched on.
bool install_journal_message_handler();

#endif // JOURNAL_MESSAGE_HANDLER_H
