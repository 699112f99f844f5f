// Korvantis_testapp: the operator console. Takes no arguments in normal use; the one tool
// option, --screenshot FILE, saves a picture of the starting window as PNG and exits.
// SIGTERM and Ctrl+C close it, ending first the step under way.

#include "console/FolderOwner.h"
#include "console/StopSignals.h"
#include "console/UnMain.h"

#include <QApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QStringList>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    try {
        // Before Qt makes its threads, so that they leave the signals to the watcher.
        korvantis::TStopSignals::Block();
        QApplication application(argc, argv);
        application.setApplicationName("Korvantis_testapp");
        // Made after the application and ended before it, so that there is one to quit.
        korvantis::TStopSignals stopSignals([&application] {
            QMetaObject::invokeMethod(&application, [] { QApplication::quit(); }, Qt::QueuedConnection);
        });
        // After the display is reached as the user who started the program.
        if (const std::string account = korvantis::RunAsFolderOwner(); !account.empty()) {
            std::fprintf(stderr, "Korvantis_testapp works as %s, the owner of the program's folder\n",
                         account.c_str());
        }

        korvantis::TForm1 form;
        korvantis::Form1 = &form;
        form.show();

        // Qt has taken its own options out; anything else but the tool option is ignored.
        const QStringList arguments = QApplication::arguments();
        if (arguments.size() >= 2 && arguments[1] == "--screenshot") {
            if (arguments.size() != 3) {
                std::fprintf(stderr, "usage: Korvantis_testapp [--screenshot FILE.png]\n");
                return 2;
            }
            if (!form.grab().save(arguments[2], "PNG")) {
                std::fprintf(stderr, "Cannot write the picture to %s\n", qPrintable(arguments[2]));
                return 1;
            }
            return 0;
        }
        return application.exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Korvantis_testapp cannot start: %s\n", error.what());
        return 1;
    }
}
