// Korvantis_testapp: the operator console. Takes no arguments in normal use; the one tool
// option, --screenshot FILE, saves a picture of the starting window as PNG and exits.

#include "console/UnMain.h"

#include <QApplication>
#include <QPixmap>
#include <QStringList>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setApplicationName("Korvantis_testapp");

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
}
