# The install's last step (run by cmake --install with the variables that
# cmake/install.cmake and cmake/install-start.cmake set): the link in bin, the
# launcher with the program's path at this prefix, and the list of installed
# files and made folders beside the uninstaller.
set(wf_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# bin/wickerfrond, a relative link to the program.
file(MAKE_DIRECTORY "${wf_root}/${WF_BIN_DIR}")
file(RELATIVE_PATH wf_link_target "${wf_root}/${WF_BIN_DIR}" "${wf_root}/${WF_PROGRAM_DIR}/wickerfrond")
file(REMOVE "${wf_root}/${WF_BIN_DIR}/wickerfrond")
file(CREATE_LINK "${wf_link_target}" "${wf_root}/${WF_BIN_DIR}/wickerfrond" SYMBOLIC)
message(STATUS "Installing: ${wf_root}/${WF_BIN_DIR}/wickerfrond -> ${wf_link_target}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${wf_root}/${WF_BIN_DIR}/wickerfrond")

# The launcher: Exec names the program at this prefix, quoted as the desktop
# entry format requires.
set(wf_program "${CMAKE_INSTALL_PREFIX}/${WF_PROGRAM_DIR}/wickerfrond")
if(wf_program MATCHES "[\"`$\\\\%]")
  message(FATAL_ERROR "install: the prefix holds a character a launcher's Exec cannot carry: ${wf_program}")
endif()
set(WF_EXEC "\"${wf_program}\"")
set(wf_launcher "${wf_root}/${WF_DATA_DIR}/applications/com.gromwellcap.sorn.desktop")
configure_file("${WF_LAUNCHER_TEMPLATE}" "${wf_launcher}" @ONLY)
message(STATUS "Installing: ${wf_launcher}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${wf_launcher}")

# The list the uninstaller reads, relative to the prefix, itself included,
# then the folders the install made, each ending in "/".
set(wf_manifest "${wf_root}/${WF_PROGRAM_DIR}/installed-files")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${wf_manifest}")
set(wf_lines "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${file}" "${wf_root}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH relative "${wf_root}" "${file}")
    list(APPEND wf_lines "${relative}")
  endif()
endforeach()
list(REMOVE_DUPLICATES wf_lines)
foreach(folder IN LISTS WF_MADE_FOLDERS)
  list(APPEND wf_lines "${folder}/")
endforeach()
list(JOIN wf_lines "\n" wf_text)
file(WRITE "${wf_manifest}" "${wf_text}\n")
message(STATUS "Installing: ${wf_manifest}")
