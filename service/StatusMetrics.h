#pragma once

// STATUS --prometheus: the figures of STATUS in Prometheus's text exposition format, for a
// scraper of that format or node_exporter's textfile collector. Every figure comes from the
// one status report STATUS reads; this writes nothing to the database.

#include "service/ExchangeStatus.h"

#include <filesystem>
#include <string>

namespace korvantis {

// The report as Prometheus metrics, each with its HELP and TYPE, times as Unix seconds and
// ages in seconds by the clock that stamped them. Figures of the database are left out when it
// could not be read (korvantis_database_readable 0 says so).
std::string StatusPrometheus(const ExchangeStatusReport& report);

// The command: the metrics of the settings file next to the program on standard output, exit
// code as STATUS; or, with `textfile`, written whole to that file (a new file beside it renamed
// over it, so a collector never reads half of it), mode 0644: exit code 0 once written, 1 with
// the reason on standard error when it cannot be.
int RunPrometheusCommand(const std::filesystem::path& textfile);

}  // namespace korvantis
