// The program. The GUI toolkit and its libraries are many (loading them took
// 40 ms, a tenth of a whole repair of a 1 GB file), so the window part is a
// module loaded only when a display is named; the command line without a
// display runs without it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "Console.h"
#include "WindowEntry.h"

#ifndef KORVANE_WINDOW_MODULE_DIR
#define KORVANE_WINDOW_MODULE_DIR "."
#endif

namespace {

// Beside the program (the build folder), else where it is installed relative
// to the program's folder. Opened locally: its symbols (the toolkit's GUI and
// GTK) stay out of the program's scope, and it finds the engine in the program.
void* OpenWindowModule(std::string* error)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *error = "the program's own path is unknown";
        return nullptr;
    }
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    for (const std::string& candidate :
         {dir + "/" + kWindowModule, dir + "/" KORVANE_WINDOW_MODULE_DIR "/" + kWindowModule}) {
        if (::access(candidate.c_str(), R_OK) != 0)
            continue;
        if (void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
            return module;
        *error = ::dlerror();
        return nullptr;
    }
    *error = std::string(kWindowModule) + " not found beside " + self;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    Console::UseUtf8ForPlainCLocale();
    // The one place that decides: without a display the command line runs
    // here, and so it does when the display named cannot be opened.
    if (argc > 1 && !Console::DisplayNamed())
        return Console::RunWithoutDisplay(argc, argv);

    std::string error;
    void* module = OpenWindowModule(&error);
    WindowMain* entry = module != nullptr ? reinterpret_cast<WindowMain*>(::dlsym(module, kWindowEntry)) : nullptr;
    if (entry == nullptr) {
        if (module != nullptr)
            error = ::dlerror();
        std::fprintf(stderr, "korvane: cannot load the window part: %s\n", error.c_str());
        // The command line can do without it.
        return argc > 1 ? Console::RunWithoutDisplay(argc, argv) : 1;
    }
    const int status = entry(&argc, argv);
    return status == kNoDisplay ? Console::RunWithoutDisplay(argc, argv) : status;
}
