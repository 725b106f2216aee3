#include "Display.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtk/gtk.h>

namespace {
// GTK is started here already, so the toolkit's own start-up call that keeps
// GTK away from the locale comes too late and GTK warns about it: that one
// warning says nothing to the user.
GLogWriterOutput DropLateSetlocaleWarning(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                          gpointer data)
{
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 &&
            std::strstr(static_cast<const char*>(fields[i].value), "gtk_disable_setlocale") != nullptr)
            return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_default(level, fields, n_fields, data);
}
} // namespace

bool OpenDisplay(int* argc, char*** argv)
{
    // The locale is the toolkit's to set up, as in its own start.
    gtk_disable_setlocale();
    // A busy X server can refuse a connection now and then; the toolkit would
    // then fail to start although the display exists, so GTK is started here,
    // with a few tries, and the toolkit finds it running.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (gtk_init_check(argc, argv)) {
            g_log_set_writer_func(DropLateSetlocaleWarning, nullptr, nullptr);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}
