# Sources of the preferences dialog and the update check.
set(KORVANE_DIALOG_SOURCES
)
