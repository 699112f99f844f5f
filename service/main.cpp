// KORVANTISVC: the exchange service. Without arguments it runs in the foreground, as systemd
// runs it; INSTALL and UNINSTALL (with SILENT) register or remove its systemd unit; CHECK and
// STATUS are the operator's commands.

#include "service/ExchangeCheck.h"
#include "service/ExchangeStatus.h"
#include "service/UnKORVANTISSERVICE.h"

#include <clocale>
#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    // Only the log's date and time follow the locale; numbers keep the C locale.
    std::setlocale(LC_TIME, "");
    try {
        korvantis::ServiceActions actions;
        actions.CreateService = [] { return std::make_unique<korvantis::TKORVANTISVCService>(); };
        actions.Check = korvantis::RunCheckCommand;
        actions.Status = korvantis::RunStatusCommand;
        return korvantis::RunServiceApplication(argc, argv, korvantis::kServiceName, actions);
    } catch (const std::exception& error) {
        std::cerr << korvantis::kServiceName << ": " << error.what() << std::endl;
        return 1;
    }
}
