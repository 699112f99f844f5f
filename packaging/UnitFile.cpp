// Writes the systemd unit of the service package: the unit that INSTALL would write for the
// program at its installed place, run as the package's account, naming the package's README.

#include "platform/ServiceRunner.h"
#include "service/UnKORVANTISSERVICE.h"

#include <exception>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: " << argv[0] << " <installed program> <account> <unit file to write> <documentation URI>"
                  << std::endl;
        return 2;
    }
    try {
        const std::string text = korvantis::ServiceUnitText(korvantis::kServiceName, argv[1], argv[2], argv[4]);
        std::ofstream unit(argv[3], std::ios::binary | std::ios::trunc);
        unit << text;
        unit.close();
        if (!unit) {
            std::cerr << "Cannot write " << argv[3] << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
