/*
 * Gives Qt the program's names, version and default settings format in one call, so that a
 * QSettings built afterwards without arguments finds the same store everywhere.
 */
#include "core/app_identity.h"

#include "core/settings_format.h"

#include <QCoreApplication>
#include <QString>

namespace app_identity {
const char organizationName[] = "Orvanta";
const char organizationDomain[] = "orvanta.com";
const char applicationName[] = "Fenlowe";
const char version[] = FENLOWE_VERSION;
} // namespace app_identity

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(app_identity::organizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(app_identity::organizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(app_identity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(app_identity::version));
    // Only QSettings objects built after this take the format as their default.
    QSettings::setDefaultFormat(settings_format::format());
}
