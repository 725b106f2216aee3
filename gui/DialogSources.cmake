# Sources of the preferences dialog and the update check.
set(KORVANE_DIALOG_SOURCES
  gui/PreferencesDialog_Gui.cpp
  gui/PreferencesDialog.cpp
  gui/UpdateDialog_Gui.cpp
  gui/VersionChecker.cpp
)
