// Placeholder until the module simulator lands.
#include "sim/devsim_support.h"

namespace devsim {

int runModule(QCoreApplication &, const QStringList &)
{
    return usageError(QStringLiteral("the module simulator is not available in this build"));
}

} // namespace devsim
