#pragma once

#include <QIntValidator>

// QIntValidator lets "256" through as intermediate input because it has no more
// digits than 255; an address or port field should refuse it while typing.
class StrictIntValidator : public QIntValidator
{
public:
    using QIntValidator::QIntValidator;
    State validate(QString &input, int &pos) const override
    {
        const State state = QIntValidator::validate(input, pos);
        bool ok = false;
        const int value = input.toInt(&ok);
        if (state == Intermediate && ok && value > top())
            return Invalid;
        return state;
    }
};
