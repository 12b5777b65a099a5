#include "core/app_identity.h"
#include "core/byte_keeping_codec.h"
#include "app/fenlowe_etn.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();
    // The tabs list their folders as the window is built: a file name that is
    // no valid UTF-8 must keep its bytes to be opened again.
    installByteKeepingLocaleCodec();

    FenloweETN window;
    window.show();
    return app.exec();
}
