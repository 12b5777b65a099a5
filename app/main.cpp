#include "core/app_identity.h"
#include "app/fenlowe_etn.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();

    FenloweETN window;
    window.show();
    return app.exec();
}
