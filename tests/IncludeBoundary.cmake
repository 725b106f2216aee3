# Fails when a source of a base-only folder includes a header of the window
# toolkit: the engine (core/) and the command line without a display (app/)
# link wx's base library alone.
#   cmake -DSOURCE_DIR=... -DFOLDERS="core;app" -P IncludeBoundary.cmake
# The wx headers of the base library that these folders use; a new one is
# added here once it is known to be base-only.
set(allowed
  app.h arrstr.h chartype.h cmdline.h config.h datetime.h dir.h dynarray.h dynlib.h ffile.h file.h fileconf.h filefn.h
  filename.h init.h intl.h log.h longlong.h msgout.h stdpaths.h strconv.h string.h thread.h time.h
  tokenzr.h translation.h uilocale.h utils.h wfstream.h)
set(bad)
foreach(folder ${FOLDERS})
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.in)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      if(line MATCHES "[<\"](gtk|gdk|glib|X11)/")
        list(APPEND bad "${source}: ${line}")
      elseif(line MATCHES "[<\"]wx/([^>\"]+)[>\"]")
        list(FIND allowed ${CMAKE_MATCH_1} at)
        if(at EQUAL -1)
          list(APPEND bad "${source}: ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "window headers in base-only code:\n${text}")
endif()
