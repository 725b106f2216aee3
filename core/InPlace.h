// The output of a pass that repairs its input in place; the engine's steps
// that move frames, cover what they leave and mend the index after a stop
// are defined beside it, in InPlace.cpp.
#pragma once

#include <memory>

#include "PassOutput.h"

class KorvaneCore;

// `cut_out`: damaged stretches are cut out, and frames move down in the file.
std::unique_ptr<PassOutput> MakeInPlaceOutput(KorvaneCore& engine, bool cut_out);
