// Placeholder until the cop simulator lands.
#include "sim/devsim_support.h"

namespace devsim {

int runCop(QCoreApplication &, const QStringList &)
{
    return usageError(QStringLiteral("the cop simulator is not available in this build"));
}

} // namespace devsim
