#include "core/app_identity.h"
#include "app/fenlowe_etn.h"
#include "history/history_store.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();

    int status = 0;
    {
        FenloweETN window;
        window.show();
        status = app.exec();
    } // a run the window's end stops is recorded here too
    // A run that ended just before the window closed still gets its record,
    // and the thread that writes it ends before main() does.
    waitForHistoryWrites();
    return status;
}
