#include "core/app_identity.h"
#include "app/fenlowe_etn.h"
#include "history/history_store.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();

    FenloweETN window;
    window.show();
    const int status = app.exec();
    // A run that ended just before the window closed still gets its record.
    waitForHistoryWrites();
    return status;
}
