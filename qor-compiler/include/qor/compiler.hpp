// The schedule compiler library in one include.
#pragma once

#include <qor/compiler/error.hpp>
#include <qor/compiler/exchange_lowering.hpp>
#include <qor/compiler/memory.hpp>
#include <qor/compiler/model.hpp>
#include <qor/compiler/schedule.hpp>
#include <qor/compiler/tile_program.hpp>
