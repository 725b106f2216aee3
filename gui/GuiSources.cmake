# Sources of the main window (layout, behaviour, drop target, About box), the
# application object and the command line's progress dialog.
set(KORVANE_GUI_SOURCES
  gui/KorvaneApp.cpp
  gui/Display.cpp
  gui/CommandLineDialog.cpp
  gui/Korvane_Gui.cpp
  gui/Korvane.cpp
  gui/ConfirmDialog_Gui.cpp
  gui/ConfirmDialog.cpp
  gui/DnDFile.cpp
  gui/Instance.cpp
  gui/Pictures.cpp
  gui/WindowReport.cpp
)
