# `cmake --install <build> --prefix <dir>`: the program, its input guard and
# its uninstaller in libexec/wickerfrond, a link to the program in bin, the launcher and the icon
# under share, and the list of everything installed, which the uninstaller
# reads. cmake/install-start.cmake notes, before anything is copied, which
# folders the install makes; cmake/install-finish.cmake writes the parts that
# name the prefix and the list.
if(WF_FUZZ OR NOT TARGET wickerfrond OR NOT TARGET uninstall)
  return()
endif()
include(GNUInstallDirs)
set(wf_program_dir ${CMAKE_INSTALL_LIBEXECDIR}/wickerfrond)
set(wf_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
install(CODE "
  set(WF_PROGRAM_DIR \"${wf_program_dir}\")
  set(WF_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(WF_DATA_DIR \"${CMAKE_INSTALL_DATADIR}\")
  set(WF_ICON_DIR \"${wf_icon_dir}\")
  set(WF_LAUNCHER_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/com.gromwellcap.sorn.desktop.in\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-start.cmake)
install(TARGETS wickerfrond wf-input-guard uninstall RUNTIME DESTINATION ${wf_program_dir})
install(FILES ${PROJECT_SOURCE_DIR}/data/com.gromwellcap.sorn.png DESTINATION ${wf_icon_dir})
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-finish.cmake)
