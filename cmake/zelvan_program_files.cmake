# What goes beside the two programs: the tray program's picture Zelvan_DoH.bmp (drawn by
# zelvan-doh-main/resources/logo.py), and on Windows the tray program's resources (icon made
# from that picture, manifest) and its GUI subsystem.

function(zelvan_program_files)
  if(NOT TARGET Zelvan_DoH)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(res ${PROJECT_SOURCE_DIR}/zelvan-doh-main/resources)
  set(bmp ${CMAKE_BINARY_DIR}/Zelvan_DoH.bmp)
  add_custom_command(OUTPUT ${bmp}
    COMMAND Python3::Interpreter ${res}/logo.py bmp ${bmp}
    DEPENDS ${res}/logo.py
    COMMENT "Drawing Zelvan_DoH.bmp")
  add_custom_target(zelvan_logo ALL DEPENDS ${bmp})
  add_dependencies(Zelvan_DoH zelvan_logo)
  install(FILES ${bmp} DESTINATION .)
  install(TARGETS Zelvan_DoH RUNTIME DESTINATION .)
  if(TARGET zelvan-doh-server)
    install(TARGETS zelvan-doh-server RUNTIME DESTINATION .)
  endif()

  if(WIN32)
    set(ico ${CMAKE_BINARY_DIR}/generated/Zelvan_DoH.ico)
    add_custom_command(OUTPUT ${ico}
      COMMAND Python3::Interpreter ${res}/logo.py ico ${bmp} ${ico}
      DEPENDS ${res}/logo.py ${bmp}
      COMMENT "Making Zelvan_DoH.ico")
    set(ZELVAN_ICO ${ico})
    set(ZELVAN_MANIFEST ${res}/Zelvan_DoH.exe.manifest)
    set(rc ${CMAKE_BINARY_DIR}/generated/Zelvan_DoH.rc)
    configure_file(${res}/Zelvan_DoH.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ico};${ZELVAN_MANIFEST}")
    target_sources(Zelvan_DoH PRIVATE ${rc})
    # No console window: the tray program is a GUI program.
    set_target_properties(Zelvan_DoH PROPERTIES WIN32_EXECUTABLE TRUE)
  endif()
endfunction()
