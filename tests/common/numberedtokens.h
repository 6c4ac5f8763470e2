#ifndef NUMBEREDTOKENS_H
#define NUMBEREDTOKENS_H

#include <QByteArray>
#include <QList>

// Meter traffic of numbered messages. Each is three bytes, 0xA5 and its number in base
// 100, so a number never holds 0xA5 (nor the 0xD3 marker) and messages are told apart
// however the TCP stream and the daemon cut and join them.
namespace NumberedTokens {

constexpr char token_start = char(0xA5);
constexpr int max_tokens = 100 * 100;

inline QByteArray token(int number)
{
    QByteArray bytes(1, token_start);
    bytes += char(number / 100);
    bytes += char(number % 100);
    return bytes;
}

// The numbers of the whole tokens in `bytes`; an unfinished token at the end goes to `rest`.
inline QList<int> numbersIn(const QByteArray &bytes, QByteArray *rest = nullptr)
{
    QList<int> numbers;
    int i = 0;
    for (; i < bytes.size(); ++i) {
        if (bytes.at(i) != token_start)
            continue;
        if (i + 2 >= bytes.size())
            break;
        const int high = uchar(bytes.at(i + 1));
        const int low = uchar(bytes.at(i + 2));
        if (high < 100 && low < 100)
            numbers.append(high * 100 + low);
        i += 2;
    }
    if (rest)
        *rest = bytes.mid(i);
    return numbers;
}

} // namespace NumberedTokens

#endif // NUMBEREDTOKENS_H
