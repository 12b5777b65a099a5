/*
 * Defines the identity strings and copies them into QCoreApplication's application-wide
 * properties, which a QSettings built without explicit names reads; FENLOWE_VERSION has to expand
 * to a string literal, since it initializes a char array.
 */
#include "app/app_identity.h"

#include <QCoreApplication>
#include <QString>

namespace appIdentity {
const char organizationName[] = "Orvanta";
const char organizationDomain[] = "orvanta.com";
const char applicationName[] = "Fenlowe";
const char version[] = FENLOWE_VERSION;
} // namespace appIdentity

void applyApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(appIdentity::organizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(appIdentity::organizationDomain));
    QCoreApplication::setApplicationName(QString::fromLatin1(appIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(appIdentity::version));
}
