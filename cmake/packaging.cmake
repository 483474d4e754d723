# What `cmake --install` puts under the prefix, and the packages CPack makes
# of it: a Debian package of the native build, a zip of the 32-bit Windows
# build.
include(GNUInstallDirs)

if(WIN32)
  # The archive a Windows user unpacks: the DLL for the simulator's model
  # folder, the checker that loads it, and a short README, side by side.
  install(TARGETS quorvel RUNTIME DESTINATION . LIBRARY DESTINATION .)
  if(TARGET quorvel-check)
    install(TARGETS quorvel-check RUNTIME DESTINATION .)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows_readme.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # Installed programs find the libraries of their own tree: quorvel-sim the
  # plug-in and the global-memory stand-in beside it, wherever the tree was
  # unpacked.
  file(RELATIVE_PATH quorvel_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set(quorvel_install_targets quorvel quorvel_globalmem)
  set_target_properties(quorvel quorvel_globalmem PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(program quorvel-sim quorvel-check)
    if(TARGET ${program})
      list(APPEND quorvel_install_targets ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${quorvel_bin_to_lib}")
    endif()
  endforeach()
  if(TARGET quorvel_sim_core)
    target_compile_definitions(quorvel_sim_core PRIVATE QUORVEL_PLUGIN_FROM_BIN="${quorvel_bin_to_lib}")
  endif()
  install(TARGETS ${quorvel_install_targets}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET foc_controller)
    install(TARGETS foc_controller LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quorvel)
  endif()
  # What a controller or a host of the interface is built against: the
  # controllers' C header at the top, the interface's records (and the
  # global-memory declarations they include) under quorvel/.
  install(FILES include/quorvel_controller.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES abi/host_interface.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel/abi)
  install(FILES platform/global_memory.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel/platform)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel developers")
endif()

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Permanent-magnet synchronous machine plug-in, its circuit simulator quorvel-sim and checker quorvel-check")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
include(CPack)
