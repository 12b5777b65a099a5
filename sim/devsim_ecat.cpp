// Placeholder until the ecat simulator lands.
#include "sim/devsim_support.h"

namespace devsim {

int runEcat(QCoreApplication &, const QStringList &)
{
    return usageError(QStringLiteral("the ecat simulator is not available in this build"));
}

} // namespace devsim
