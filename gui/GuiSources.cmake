# Sources of the main window (layout, behaviour, drop target, About box).
set(KORVANE_GUI_SOURCES
  gui/Korvane_Gui.cpp
  gui/Korvane.cpp
  gui/DnDFile.cpp
  gui/WindowReport.cpp
)
