// The exchange encoding and topology library in one include.
#pragma once

#include <qor/exchange/error.hpp>
#include <qor/exchange/exchange_row.hpp>
#include <qor/exchange/host_packets.hpp>
#include <qor/exchange/host_programs.hpp>
#include <qor/exchange/instructions.hpp>
#include <qor/exchange/program_builder.hpp>
#include <qor/exchange/timing.hpp>
#include <qor/exchange/topology.hpp>
