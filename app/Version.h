#pragma once

// The version shown in titles and the About box, and compared by the update check.
constexpr const char* kKorvaneVersion = "0.34";
