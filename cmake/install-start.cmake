# The install's first step (run by cmake --install with the variables that
# cmake/install.cmake sets), before anything is copied: the folders the
# install puts files in that do not exist yet. Those are the install's own,
# listed for the uninstaller, which removes them once they are empty; folders
# that were there before (a user's ~/.local/bin, the system's /usr/local/share)
# are never listed. Sets WF_MADE_FOLDERS, relative to the prefix.
set(wf_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(dir WF_PROGRAM_DIR WF_BIN_DIR WF_DATA_DIR WF_ICON_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "install: ${dir} must be relative to the prefix (${${dir}})")
  endif()
endforeach()

# An install over an earlier one keeps what that one made.
set(WF_MADE_FOLDERS "")
set(wf_earlier "${wf_root}/${WF_PROGRAM_DIR}/installed-files")
if(EXISTS "${wf_earlier}")
  file(STRINGS "${wf_earlier}" wf_earlier_lines)
  foreach(line IN LISTS wf_earlier_lines)
    if(line MATCHES "^(.+)/$" AND IS_DIRECTORY "${wf_root}/${CMAKE_MATCH_1}")
      list(APPEND WF_MADE_FOLDERS "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(wf_folders "")
if("$ENV{DESTDIR}" STREQUAL "")
  foreach(folder IN ITEMS "${WF_PROGRAM_DIR}" "${WF_BIN_DIR}" "${WF_DATA_DIR}/applications" "${WF_ICON_DIR}")
    while(NOT folder STREQUAL "" AND NOT folder STREQUAL ".")
      list(APPEND wf_folders "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
else()
  # A staged install cannot see which folders the system it is meant for
  # has: only the program's own folder counts as the install's.
  set(wf_folders "${WF_PROGRAM_DIR}")
endif()
foreach(folder IN LISTS wf_folders)
  if(NOT EXISTS "${wf_root}/${folder}" AND NOT IS_SYMLINK "${wf_root}/${folder}")
    list(APPEND WF_MADE_FOLDERS "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES WF_MADE_FOLDERS)
