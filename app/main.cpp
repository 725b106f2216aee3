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

#ifndef KORVANE_WINDOW_MODULE_DIR
#define KORVANE_WINDOW_MODULE_DIR "."
#endif

namespace {

const char* const kWindowModule = "korvane-window.so";

// Beside the program (the build folder), else where it is installed relative
// to the program's folder.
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
        if (void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL))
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
    if (argc > 1 && !Console::DisplayNamed())
        return Console::RunWithoutDisplay(argc, argv);

    std::string error;
    void* module = OpenWindowModule(&error);
    using Entry = int (*)(int, char**);
    Entry entry =
        module != nullptr ? reinterpret_cast<Entry>(::dlsym(module, "korvane_window_main")) : nullptr;
    if (entry == nullptr) {
        if (module != nullptr)
            error = ::dlerror();
        std::fprintf(stderr, "korvane: cannot load the window part: %s\n", error.c_str());
        // The command line can do without it.
        return argc > 1 ? Console::RunWithoutDisplay(argc, argv) : 1;
    }
    return entry(argc, argv);
}
